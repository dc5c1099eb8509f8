// A host program drives the library's caller-side jobs against the simulated
// motor: defaults written and read back in both record layouts, flash read
// into a file, the bootloader replaced, a custom bootloader command, and the
// error path of each job with the worker still at the host's service after it.
//
// The library is loaded from a copy in a scratch folder, which is then its
// own folder: the booter images it looks for there belong to the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loader/shared/Defaultsrecord.h"
#include "tests/host/HostBench.h"

namespace {

using hosttest::Bytes;
using hosttest::ClockScale;
using hosttest::Library;
using hosttest::Motor;
using hosttest::Payload;
using hosttest::Scratch;

constexpr int kPort = 48;

// The values of one defaults call: a1 to a12 and the two texts.
struct Values {
  int a[12] = {};
  std::string s13, s14;
};

void PutWord(Bytes& b, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutText(Bytes& b, std::size_t offset, const Bytes& field) {
  std::copy(field.begin(), field.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes Chars(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return out.good();
}

// A type-2 bootloader waiting at 19200 baud with a defaults record; the
// firmware the start command wakes answers its status there too.
sim::Scenario Booter(int version) {
  sim::Scenario sc = hosttest::BooterWithFirmware(version);
  sc.defaultsRecord = version >= 50 ? sim::DefaultsRecordKind::Current : sim::DefaultsRecordKind::Legacy;
  sc.motorType = 7;
  return sc;
}

// The library in a folder of its own, connected to the motor.
class JobBench {
 public:
  explicit JobBench(const sim::Scenario& sc) : motor_(sc, kPort) {
    if (!dir_.Ok()) return;
    const std::string copy = dir_.File(platform::LibraryFileName("Paramvault"));
    std::error_code ec;
    std::filesystem::copy_file(hosttest::BuiltLibraryPath(), copy, ec);
    if (ec) return;
    lib_ = std::make_unique<Library>(copy);
  }

  bool Connect() {
    if (!motor_.Ok() || !lib_ || !lib_->Bound()) return false;
    if ((*lib_)->Configure(kPort) != 1 || (*lib_)->OpenPort() != 1) return false;
    return hosttest::WaitConnected(*lib_, 10000);
  }

  const Library& lib() const { return *lib_; }
  sim::SimMotor& motor() { return *motor_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  bool Put(const std::string& name, const Bytes& data) const { return WriteFile(dir_.File(name), data); }

  int Write(const Values& v) {
    return lib()->WriteDefaults(v.a[0], v.a[1], v.a[2], v.a[3], v.a[4], v.a[5], v.a[6], v.a[7], v.a[8], v.a[9],
                                v.a[10], v.a[11], v.s13.c_str(), v.s14.c_str());
  }
  int WriteString(const Values& v) {
    return lib()->WriteDefaultsString(v.a[0], v.a[1], v.a[2], v.a[3], v.a[4], v.a[5], v.a[6], v.a[7], v.a[8],
                                      v.a[9], v.a[10], v.a[11], v.s13, v.s14);
  }
  int Read(Values& v) {
    char b13[21] = {};
    char b14[21] = {};
    const int r = lib()->GetDefaults(&v.a[0], &v.a[1], &v.a[2], &v.a[3], &v.a[4], &v.a[5], &v.a[6], &v.a[7],
                                     &v.a[8], &v.a[9], &v.a[10], &v.a[11], b13, b14);
    v.s13 = b13;
    v.s14 = b14;
    return r;
  }
  int ReadString(Values& v) {
    return lib()->GetDefaultsString(&v.a[0], &v.a[1], &v.a[2], &v.a[3], &v.a[4], &v.a[5], &v.a[6], &v.a[7],
                                    &v.a[8], &v.a[9], &v.a[10], &v.a[11], &v.s13, &v.s14);
  }
  std::size_t EraseFrames() {
    std::size_t n = 0;
    for (const auto& f : motor_->Frames()) n += f.first == 0xA2 ? 1 : 0;
    return n;
  }

 private:
  Scratch dir_;
  Motor motor_;
  std::unique_ptr<Library> lib_;
};

std::vector<int> Ints(const Values& v) { return std::vector<int>(std::begin(v.a), std::end(v.a)); }

// ---------------------------------------------------------------------------

TEST(LibraryHostJobs, DefaultsWrittenAndReadBackInBothLayouts) {
  ClockScale clock(4);
  const std::string text25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const std::string text20 = "abcdefghijklmnopqrst";
  const Bytes cut19 = [] {
    Bytes b = Chars("ABCDEFGHIJKLMNOPQRS");
    b.push_back(0);
    return b;
  }();
  const Bytes abc = [] {
    Bytes b = Chars("abc");
    b.resize(20, 0);
    return b;
  }();

  struct Row {
    const char* name;
    int version;
    std::uint32_t address;
    std::size_t size;
    Values first;      // written with the char variant
    Values readFirst;  // as read back
    Bytes record;      // the record in flash after the first write
    Bytes erases;      // the erase frames on the line
  };
  Row rows[2];
  {
    Row& r = rows[0];
    r.name = "record of bootloaders from version 50";
    r.version = 50;
    r.address = 0x8000;
    r.size = 84;
    r.first = Values{{7, -2, 3, 4, 0, 2, 7, 8, 9, 5, 0x00012345, -12}, text25, text20};
    // a5 = 0 of a motor type of the packing group is stored as 1.
    r.readFirst = Values{{7, -2, 3, 4, 1, 2, 7, 8, 9, 5, 0x0001228A, -12}, "ABCDEFGHIJKLMNOPQRS", text20};
    r.record = Bytes(84, 0);
    PutWord(r.record, 0, 0x55AA55AA);
    PutWord(r.record, 8, 0xFFFFFFFE);
    PutWord(r.record, 12, 0x10000007);
    PutWord(r.record, 16, 3);
    PutWord(r.record, 20, 4);
    PutWord(r.record, 24, 7);
    PutWord(r.record, 28, 8);
    PutWord(r.record, 32, 9);
    PutWord(r.record, 36, 0x0001228A);
    PutText(r.record, 40, cut19);
    PutText(r.record, 60, Chars(text20));
    PutWord(r.record, 80, 0xFFFFFFF4);
    r.erases = {0xA2, 0x02, 0x00, 0x02, 0x5A};
  }
  {
    Row& r = rows[1];
    r.name = "record of older bootloaders";
    r.version = 30;
    r.address = 0x3000;
    r.size = 120;
    r.first = Values{{20, -2, 3, 4, 1, 1, 7, 8, 9, 3, 0x00012345, -12}, text25, text20};
    r.readFirst = Values{{20, -2, 3, 4, 1, 1, 7, 8, 9, 3, 0x0001218D, -12}, "ABCDEFGHIJKLMNOPQRS", text20};
    r.record = Bytes(120, 0);
    PutText(r.record, 0, Chars("PMVL"));
    PutWord(r.record, 4, 9);
    PutWord(r.record, 8, 0xFFFFFFFE);
    PutWord(r.record, 12, 20);
    PutWord(r.record, 16, 3);
    PutWord(r.record, 20, 4);
    PutWord(r.record, 24, 7);
    PutWord(r.record, 28, 8);
    PutWord(r.record, 32, 9);
    PutWord(r.record, 36, 0x0001218D);
    PutText(r.record, 40, cut19);
    PutText(r.record, 60, Chars(text20));
    for (std::size_t i = 80; i < 116; ++i) r.record[i] = static_cast<std::uint8_t>(0x40 + i);
    PutWord(r.record, 116, 0xFFFFFFF4);
    r.erases = {0xA2, 0x01, 0x02, 0x5B, 0xA2, 0x01, 0x01, 0x5C};
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Scenario sc = Booter(row.version);
    if (row.version < 50) {
      // An older record of layout version 7 whose reserved bytes the write keeps.
      Bytes old(120, 0);
      PutText(old, 0, Chars("PMVL"));
      PutWord(old, 4, 7);
      for (std::size_t i = 80; i < 116; ++i) old[i] = static_cast<std::uint8_t>(0x40 + i);
      sc.memory.push_back({0x3000, old});
    }
    JobBench bench(sc);
    const Bytes image = Payload(3000, 1);
    ASSERT_TRUE(bench.Put("bl_vexmid.bin", image));
    ASSERT_TRUE(bench.Connect());

    EXPECT_EQ(bench.Write(row.first), 1);
    EXPECT_EQ(bench.motor().ReadMemory(row.address, static_cast<std::uint32_t>(row.size)), row.record);
    EXPECT_TRUE(Contains(bench.motor().ProgramBytes(false), row.erases));
    if (row.version < 50) {
      EXPECT_EQ(bench.motor().ReadMemory(0, static_cast<std::uint32_t>(image.size())), image)
          << "the booter image goes first";
    } else {
      EXPECT_EQ(bench.EraseFrames(), 1u);
    }
    Values back;
    EXPECT_EQ(bench.ReadString(back), 1);
    EXPECT_EQ(Ints(back), Ints(row.readFirst));
    EXPECT_EQ(back.s13, row.readFirst.s13);
    EXPECT_EQ(back.s14, row.readFirst.s14);

    // The string variants the other way round; a short text is followed by zeros.
    Values second{{row.first.a[0], 11, 12, 13, 0, 0, 17, 18, 19, 0, 0, 22}, "abc", ""};
    EXPECT_EQ(bench.WriteString(second), 1);
    const Bytes now = bench.motor().ReadMemory(row.address, static_cast<std::uint32_t>(row.size));
    EXPECT_EQ(Bytes(now.begin() + 40, now.begin() + 60), abc);
    EXPECT_EQ(Bytes(now.begin() + 60, now.begin() + 80), Bytes(20, 0));
    Values again;
    EXPECT_EQ(bench.Read(again), 1);
    EXPECT_EQ(again.a[1], 11);
    EXPECT_EQ(again.a[8], 19);
    EXPECT_EQ(again.a[11], 22);
    EXPECT_EQ(again.s13, "abc");
    EXPECT_EQ(again.s14, "");
    // The worker is back at the host's service.
    EXPECT_EQ(bench.lib()->StartFmw(), 1);
  }
}

TEST(LibraryHostJobs, OlderRecordOfAnRm4MotorGoesTo0x8000BehindItsOwnImage) {
  ClockScale clock(4);
  JobBench bench(Booter(30));
  const Bytes rm4 = Payload(2500, 2);
  ASSERT_TRUE(bench.Put("bl_rm4.bin", rm4));
  ASSERT_TRUE(bench.Connect());
  const Values v{{44, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 7}, "rm4", "x"};
  EXPECT_EQ(bench.Write(v), 1);
  EXPECT_EQ(bench.motor().ReadMemory(0, static_cast<std::uint32_t>(rm4.size())), rm4);
  const Bytes record = bench.motor().ReadMemory(0x8000, 16);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), Chars("PMVL"));
  EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 16), (Bytes{44, 0, 0, 0}));
  // Nothing of the new record went to 0x3000 (the erase of the bootloader's
  // own areas cleared the older record there).
  EXPECT_EQ(bench.motor().ReadMemory(0x3000, 16), Bytes(16, 0xFF));
}

TEST(LibraryHostJobs, FlashDataOfARangeEqualsTheMotorsFlash) {
  ClockScale clock(4);
  sim::Scenario sc = Booter(50);
  sc.memory.push_back({0x10000, Payload(4096, 3)});
  sc.memory.push_back({0x1F4002 - 512, Payload(512, 4)});
  JobBench bench(sc);
  ASSERT_TRUE(bench.Connect());
  const std::string out = bench.File("flash.bin");

  // Three whole blocks of 1636 bytes; the counter goes on from where the host set it.
  int start = 0x10100, length = 1636, done = 7;
  EXPECT_EQ(bench.lib()->GetFlashData(out, &start, &length, &done), 1);
  EXPECT_EQ(ReadFile(out), bench.motor().ReadMemory(0x10100, 1536));
  EXPECT_EQ(done, 7 + 1536);
  // Read at 115200 baud, then back to 19200.
  EXPECT_TRUE(Contains(bench.motor().ProgramBytes(false), Bytes{0xAB, 0x01, 0x05, 0x4F}));
  EXPECT_TRUE(Contains(bench.motor().ProgramBytes(false), Bytes{0xAB, 0x01, 0x02, 0x52}));
  EXPECT_EQ(bench.motor().ListenBaud(), 19200);

  // Less than a block reads nothing and is still done.
  length = 511;
  done = 0;
  EXPECT_EQ(bench.lib()->GetFlashData(out, &start, &length, &done), 1);
  EXPECT_TRUE(ReadFile(out).empty());
  EXPECT_EQ(done, 0);

  // The last block of the flash is in range; one byte more is not.
  start = 0x1F4002 - 512;
  length = 512;
  EXPECT_EQ(bench.lib()->GetFlashData(out, &start, &length, &done), 1);
  EXPECT_EQ(ReadFile(out), Payload(512, 4));
  length = 513;
  EXPECT_EQ(bench.lib()->GetFlashData(out, &start, &length, &done), -666);
  length = 0;
  EXPECT_EQ(bench.lib()->GetFlashData(out, &start, &length, &done), -1);
  EXPECT_EQ(bench.lib()->StartFmw(), 1);
}

TEST(LibraryHostJobs, BooterUpdateLeavesTheImageInTheMotor) {
  ClockScale clock(4);
  struct Row {
    int version;
    Bytes erases;
  } rows[] = {
      {50, {0xA2, 0x02, 0x00, 0x00, 0x5C}},
      {30, {0xA2, 0x01, 0x02, 0x5B, 0xA2, 0x01, 0x01, 0x5C}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    sim::Scenario sc = Booter(row.version);
    sc.memory.push_back({0, Payload(4000, 9)});
    JobBench bench(sc);
    const Bytes image = Payload(2000, 5);
    ASSERT_TRUE(bench.Put("new_booter.bin", image));
    ASSERT_TRUE(bench.Connect());
    EXPECT_EQ(bench.lib()->UpdateBooter(bench.File("new_booter.bin")), 1);
    EXPECT_EQ(bench.motor().ReadMemory(0, 2000), image);
    EXPECT_TRUE(Contains(bench.motor().ProgramBytes(false), row.erases));
    EXPECT_EQ(bench.lib()->UpdateBooter(bench.File("missing.bin")), -1);
    EXPECT_EQ(bench.lib()->StartFmw(), 1);
  }
}

TEST(LibraryHostJobs, CustomCommandGoesOutWithItsFirstByteAndItsReplyIsRead) {
  ClockScale clock(4);
  JobBench bench(Booter(50));
  ASSERT_TRUE(bench.Connect());
  const std::uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(bench.lib()->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, data, 3), 1);
  EXPECT_TRUE(Contains(bench.motor().ProgramBytes(false), Bytes{0xAD, 0x03, 0x01, 0x02, 0x03, 0x4A}));
  EXPECT_EQ(bench.lib()->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, nullptr, 0), 1);
  // A frame no length byte can carry is refused before anything is sent.
  std::vector<std::uint8_t> tooLong(256, 1);
  const std::size_t heard = bench.motor().Frames().size();
  EXPECT_EQ(bench.lib()->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, tooLong.data(), 256), 0);
  EXPECT_EQ(bench.lib()->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, nullptr, 2), 0);
  const std::vector<sim::FrameRecord> frames = bench.motor().Frames();
  for (std::size_t i = heard; i < frames.size(); ++i) EXPECT_NE(frames[i].first, 0xAD);
  EXPECT_EQ(bench.lib()->StartFmw(), 1);
}

// Each job's error path by a fault of the motor, and the worker at the
// host's service after it: a read job parks it again, and the start of the
// firmware runs at the end.
TEST(LibraryHostJobs, EveryErrorPathHandsTheWorkerBack) {
  ClockScale clock(4);
  sim::Scenario sc = Booter(50);
  sc.memory.push_back({0x10000, Payload(2048, 6)});
  JobBench bench(sc);
  const Bytes image = Payload(1500, 7);
  ASSERT_TRUE(bench.Put("booter.bin", image));
  ASSERT_TRUE(bench.Connect());
  const Values good{{7, 1, 2, 3, 4, 1, 5, 6, 7, 2, 0, 8}, "good", "values"};
  const std::string out = bench.File("flash.bin");
  const std::uint8_t data[2] = {9, 8};

  struct Row {
    const char* name;
    sim::Fault fault;
    int count;
    int skip;
    std::function<int()> job;
    int expected;
    bool erases;  // the job gets as far as an erase
  } rows[] = {
      // One spoiled read is read again; a record that never comes through stops the write before its erase.
      {"defaults write, old record unreadable", sim::Fault::CorruptCheckWord, -1, 0, [&] { return bench.Write(good); },
       -2, false},
      {"defaults write, erase refused", sim::Fault::RefuseErase, -1, 0, [&] { return bench.Write(good); }, -5, true},
      {"defaults write, erase fails", sim::Fault::EraseFails, -1, 0, [&] { return bench.Write(good); }, -5, true},
      {"defaults write, record not programmed", sim::Fault::FlashWriteError, -1, 0,
       [&] { return bench.Write(good); }, -911, true},
      {"defaults write, record stored wrong", sim::Fault::CorruptStore, -1, 0, [&] { return bench.Write(good); },
       -112, true},
      {"defaults read, block unreadable", sim::Fault::CorruptCheckWord, -1, 0,
       [&] {
         Values v;
         return bench.Read(v);
       },
       -2, false},
      {"flash read, second block unreadable", sim::Fault::CorruptCheckWord, -1, 1,
       [&] {
         int start = 0x10000, length = 2048, done = 0;
         return bench.lib()->GetFlashData(out, &start, &length, &done);
       },
       -2, false},
      {"booter update, erase refused", sim::Fault::RefuseErase, -1, 0,
       [&] { return bench.lib()->UpdateBooter(bench.File("booter.bin")); }, -5, true},
      {"booter update, image not programmed", sim::Fault::FlashWriteError, -1, 0,
       [&] { return bench.lib()->UpdateBooter(bench.File("booter.bin")); }, -911, true},
      {"booter update, image stored wrong", sim::Fault::CorruptStore, -1, 0,
       [&] { return bench.lib()->UpdateBooter(bench.File("booter.bin")); }, -912, true},
      {"custom command unanswered", sim::Fault::CustomSilent, -1, 0,
       [&] { return bench.lib()->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, data, 2); }, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t erasesBefore = bench.EraseFrames();
    bench.motor().SetFault(row.fault, row.count, row.skip);
    EXPECT_EQ(row.job(), row.expected);
    bench.motor().ClearFaults();
    EXPECT_EQ(bench.EraseFrames() > erasesBefore, row.erases);
    // Parked for good, the worker would keep this read waiting until its limit.
    EXPECT_EQ(bench.Write(good), 1);
    Values v;
    EXPECT_EQ(bench.Read(v), 1);
    EXPECT_EQ(v.s14, "values");
  }
  // The flash read that failed kept its first block and left the motor at 19200 baud.
  EXPECT_EQ(ReadFile(out), bench.motor().ReadMemory(0x10000, 512));
  EXPECT_EQ(bench.motor().ListenBaud(), 19200);
  EXPECT_EQ(bench.lib()->StartFmw(), 1);
}

// ---------------------------------------------------------------------------
// One reply that the line spoils on its way (late past its wait, doubled,
// a noise byte before it, a bad checksum): the job still ends right, the
// motor holds what the job was to leave there, and the next jobs work.

// Which reply is spoiled: the fault counts the replies with that first byte
// and lets `skip` of them pass first.
struct SpoiltReply {
  sim::Fault fault;
  std::uint8_t first;
  int skip;
  std::uint32_t lateMs = 0;  // how late (ReplyLate), or how far behind the copy comes (ReplyDoubled)
};

void Spoil(sim::SimMotor& m, const SpoiltReply& r) {
  m.Configure([&](sim::Scenario& sc) {
    sc.faultReplyFirst = r.first;
    if (r.fault == sim::Fault::ReplyLate) sc.replyLateMs = r.lateMs;
    if (r.fault == sim::Fault::ReplyDoubled) sc.replyDoubledGapMs = r.lateMs;
  });
  m.SetFault(r.fault, 1, r.skip);
}

// What the job did to the motor's flash: erases carried out, blocks stored.
struct FlashWork {
  std::size_t erases;
  std::size_t writes;
};

FlashWork WorkDone(const sim::SimMotor& m) {
  std::size_t stored = 0;
  for (const auto& w : m.Writes()) stored += w.stored ? 1 : 0;
  return {m.Erases().size(), stored};
}

FlashWork Since(const FlashWork& now, const FlashWork& before) {
  return {now.erases - before.erases, now.writes - before.writes};
}

// Not checked: how often the job had to ask depends on when the spoilt
// reply's copy meets the next request.
constexpr std::size_t kAny = 99;

void ExpectWork(const FlashWork& done, const FlashWork& expected) {
  if (expected.erases != kAny) {
    EXPECT_EQ(done.erases, expected.erases) << "erases";
  }
  if (expected.writes != kAny) {
    EXPECT_EQ(done.writes, expected.writes) << "blocks stored";
  }
}

constexpr std::uint32_t kFlashAt = 0x10000;
constexpr int kFlashBytes = 2048;
constexpr std::uint32_t kFlashBlock = 512;

// Four blocks that differ, and a bootloader that does not fall back by
// itself after a baud change: its new rate holds until the next change.
sim::Scenario SpoiltBooter(int version) {
  sim::Scenario sc = Booter(version);
  sc.memory.push_back({kFlashAt, Payload(kFlashBytes, 21)});
  sc.baudFallbackMs = 0;
  return sc;
}

// The library connected to a motor of the scenario, with the images the
// jobs write in its folder: booter.bin, and bl_vexmid.bin for the defaults
// write of older bootloaders.
std::unique_ptr<JobBench> BenchWithImages(const sim::Scenario& sc) {
  auto bench = std::make_unique<JobBench>(sc);
  if (!bench->Put("booter.bin", Payload(1500, 22)) || !bench->Put("bl_vexmid.bin", Payload(1800, 23)) ||
      !bench->Connect()) {
    return nullptr;
  }
  return bench;
}

// The rows of a table share one library and motor per bootloader version;
// before each row the motor's flash is put back as it was (bootloader, both
// records, the four blocks), so that a row shows only what its own job did.
class SpoiltBenches {
 public:
  JobBench* For(int version) {
    std::unique_ptr<JobBench>& bench = benches_[version];
    if (!bench) {
      bench = BenchWithImages(SpoiltBooter(version));
      if (!bench) return nullptr;
      pristine_[version] = bench->motor().ReadMemory(0, kKeptBytes);
    }
    bench->motor().ClearFaults();
    bench->motor().WriteMemory(0, pristine_[version]);
    return bench.get();
  }

 private:
  static constexpr std::uint32_t kKeptBytes = 0x30000;
  std::map<int, std::unique_ptr<JobBench>> benches_;
  std::map<int, Bytes> pristine_;
};

// A flash read of the four blocks: 1 and a file equal to the motor's flash.
testing::AssertionResult FlashReadWhole(JobBench& bench, const std::string& name) {
  const std::string out = bench.File(name);
  int start = static_cast<int>(kFlashAt), length = kFlashBytes, done = 0;
  const int r = bench.lib()->GetFlashData(out, &start, &length, &done);
  if (r != 1) return testing::AssertionFailure() << "flash read returned " << r;
  if (ReadFile(out) != bench.motor().ReadMemory(kFlashAt, kFlashBytes)) {
    return testing::AssertionFailure() << "the file is not the motor's flash";
  }
  if (done != kFlashBytes) return testing::AssertionFailure() << "done " << done;
  return testing::AssertionSuccess();
}

// Whether the motor's flash holds the defaults record of its bootloader's
// layout: an older bootloader's booter update erases the record with the
// bootloader's own code.
bool HoldsRecord(const sim::SimMotor& m) {
  if (m.CurrentScenario().booterVersion >= 50) {
    return m.ReadMemory(DefaultsRecord::ADDRESS, 4) == Bytes{0xAA, 0x55, 0xAA, 0x55};
  }
  return m.ReadMemory(LegacyDefaultsRecord::READ_ADDRESS, 4) == Chars("PMVL");
}

// The worker at the host's service after a job: a flash read comes back
// whole, a defaults read finds what the motor holds, and the motor listens at
// 19200 again.
void ExpectNextJobsWork(JobBench& bench) {
  EXPECT_TRUE(FlashReadWhole(bench, "next.bin"));
  Values v;
  if (HoldsRecord(bench.motor())) {
    EXPECT_EQ(bench.ReadString(v), 1);
    EXPECT_EQ(v.a[0], 7);
  } else {
    EXPECT_EQ(bench.ReadString(v), -3) << "no record, no values";
  }
  EXPECT_EQ(bench.motor().ListenBaud(), 19200);
}

TEST(LibraryHostJobs, FlashReadWithOneSpoiltReplyGivesTheMotorsFlash) {
  ClockScale clock(4);
  struct Row {
    const char* name;
    SpoiltReply spoil;
  } rows[] = {
      {"a block reply doubled", {sim::Fault::ReplyDoubled, 0xA3, 1}},
      // The copy comes when the next block has been asked for, and answers it.
      {"a block reply doubled, its copy 200 ms behind", {sim::Fault::ReplyDoubled, 0xA3, 1, 200}},
      {"a block reply 1.5 s late", {sim::Fault::ReplyLate, 0xA3, 1, 1500}},
      {"the baud command's reply with a bad checksum", {sim::Fault::ReplyBadChecksum, 0xAB, 0}},
      {"noise before the baud command's reply", {sim::Fault::NoiseBeforeReply, 0xAB, 0}},
      {"noise before the reply to the switch back", {sim::Fault::NoiseBeforeReply, 0xAB, 1}},
      {"the reply to the switch back doubled", {sim::Fault::ReplyDoubled, 0xAB, 1}},
  };
  SpoiltBenches benches;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobBench* b = benches.For(50);
    ASSERT_NE(b, nullptr);
    JobBench& bench = *b;
    Spoil(bench.motor(), row.spoil);
    EXPECT_TRUE(FlashReadWhole(bench, "flash.bin"));
    EXPECT_EQ(bench.motor().ListenBaud(), 19200);
    ExpectNextJobsWork(bench);
  }
}

TEST(LibraryHostJobs, BooterUpdateWithOneSpoiltReplyLeavesTheImageInTheMotor) {
  ClockScale clock(4);
  // An erase whose reply failed is not asked for again when its end comes,
  // late or behind a spoiled acceptance: the end is waited for. The image
  // is written once.
  struct Row {
    const char* name;
    int version;
    SpoiltReply spoil;
    FlashWork work;
  } rows[] = {
      {"noise before the erase acceptance", 50, {sim::Fault::NoiseBeforeReply, 0xA2, 0}, {1, 1}},
      {"the end of the erase after its wait is over", 50, {sim::Fault::ReplyLate, 0xA4, 0, 11500}, {1, 1}},
      {"the programming's end reply doubled", 50, {sim::Fault::ReplyDoubled, 0xA4, 2}, {1, 1}},
      {"older bootloader, noise before the second erase acceptance", 30, {sim::Fault::NoiseBeforeReply, 0xA2, 1},
       {2, 1}},
  };
  const Bytes image = Payload(1500, 22);
  SpoiltBenches benches;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobBench* b = benches.For(row.version);
    ASSERT_NE(b, nullptr);
    JobBench& bench = *b;
    ASSERT_NE(bench.motor().ReadMemory(0, static_cast<std::uint32_t>(image.size())), image);
    const FlashWork before = WorkDone(bench.motor());
    Spoil(bench.motor(), row.spoil);
    EXPECT_EQ(bench.lib()->UpdateBooter(bench.File("booter.bin")), 1);
    EXPECT_EQ(bench.motor().ReadMemory(0, static_cast<std::uint32_t>(image.size())), image);
    ExpectWork(Since(WorkDone(bench.motor()), before), row.work);
    ExpectNextJobsWork(bench);
  }
}

TEST(LibraryHostJobs, DefaultsJobsWithOneSpoiltReplyLeaveTheRecordInTheMotor) {
  ClockScale clock(4);
  const Values values{{7, 31, 32, 33, 3, 2, 37, 38, 39, 4, 0, 42}, "spoilt", "reply"};
  struct Row {
    const char* name;
    int version;
    bool write;
    SpoiltReply spoil;
    FlashWork work;
  } rows[] = {
      {"write, noise before the erase acceptance", 50, true, {sim::Fault::NoiseBeforeReply, 0xA2, 0}, {1, 1}},
      {"write, the old record's reply doubled", 50, true, {sim::Fault::ReplyDoubled, 0xA3, 0}, {kAny, 1}},
      {"write, the old record's reply doubled, its copy 200 ms behind", 50, true,
       {sim::Fault::ReplyDoubled, 0xA3, 0, 200}, {kAny, 1}},
      {"write, the programming's end reply doubled", 50, true, {sim::Fault::ReplyDoubled, 0xA4, 2}, {1, 1}},
      {"write, the read-back reply doubled", 50, true, {sim::Fault::ReplyDoubled, 0xA3, 1}, {1, 1}},
      {"write, the old record's reply late past its wait", 50, true, {sim::Fault::ReplyLate, 0xA3, 0, 1500},
       {1, 1}},
      {"write on an older bootloader, noise before the second erase acceptance", 30, true,
       {sim::Fault::NoiseBeforeReply, 0xA2, 1}, {2, 2}},
      {"write on an older bootloader, the image's programming end reply doubled", 30, true,
       {sim::Fault::ReplyDoubled, 0xA4, 3}, {2, 2}},
      {"read, its reply late past its wait", 50, false, {sim::Fault::ReplyLate, 0xA3, 0, 1500}, {0, 0}},
      {"read, its reply doubled", 50, false, {sim::Fault::ReplyDoubled, 0xA3, 0}, {0, 0}},
  };
  const Bytes vexmid = Payload(1800, 23);
  SpoiltBenches benches;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobBench* b = benches.For(row.version);
    ASSERT_NE(b, nullptr);
    JobBench& bench = *b;
    const std::uint32_t address = row.version >= 50 ? 0x8000 : 0x3000;
    const Bytes before = bench.motor().ReadMemory(address, 120);
    const FlashWork workBefore = WorkDone(bench.motor());
    Spoil(bench.motor(), row.spoil);
    Values back;
    if (row.write) {
      EXPECT_EQ(bench.Write(values), 1);
      if (row.version < 50) {
        EXPECT_EQ(bench.motor().ReadMemory(0, static_cast<std::uint32_t>(vexmid.size())), vexmid)
            << "the bootloader image is not in the motor";
      }
      EXPECT_EQ(bench.ReadString(back), 1);
      EXPECT_EQ(Ints(back)[1], 31);
      EXPECT_EQ(Ints(back)[11], 42);
      EXPECT_EQ(back.s13, "spoilt");
    } else {
      EXPECT_EQ(bench.ReadString(back), 1);
      EXPECT_EQ(back.a[0], 7);
      EXPECT_EQ(bench.motor().ReadMemory(address, 120), before) << "a read changed the record";
    }
    ExpectWork(Since(WorkDone(bench.motor()), workBefore), row.work);
    ExpectNextJobsWork(bench);
  }
}

// Where the bootloader stops answering after its erase, the write cannot
// follow: the job says so, within its bounds.
TEST(LibraryHostJobs, ABooterUpdateWhoseWriteCannotFollowSaysSo) {
  // Mostly waiting for replies that do not come: the clock can run faster.
  ClockScale clock(10);
  sim::Scenario sc = SpoiltBooter(50);
  sc.memory.push_back({0, Payload(3000, 24)});
  JobBench bench(sc);
  const Bytes image = Payload(1500, 25);
  ASSERT_TRUE(bench.Put("booter.bin", image));
  ASSERT_TRUE(bench.Connect());
  // The acceptance of the erase comes only after everything has given up,
  // and every later reply waits behind it.
  Spoil(bench.motor(), {sim::Fault::ReplyLate, 0xA2, 0, 600000});
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(bench.lib()->UpdateBooter(bench.File("booter.bin")), -911);
  EXPECT_LT(platform::GetTickCount() - start, 30000u);
  EXPECT_EQ(bench.motor().ReadMemory(0, 16), Bytes(16, 0xFF)) << "the sector was erased";
  EXPECT_EQ(bench.motor().Writes().size(), 0u);
}

// ---------------------------------------------------------------------------
// A reply of a block write that the line spoils, or payload bytes it loses:
// the bootloader may have taken the header and still wait for the payload.
// The job brings it back to its frames before it greets it, erases and
// writes again within its rounds, and returns 1 once the image or record
// reads back equal; the motor holds it, and the next jobs reach the motor.

struct WriteFault {
  const char* name;
  sim::Fault fault;
  std::uint8_t first;  // the replies the fault counts (0: its own occasions)
  int count;
  int skip;
  std::uint32_t lateMs = 0;
  std::uint32_t eraseMs = 0;  // a slower erase than the bench's (0: as it is)
  int result = 1;
  // Erases carried out and blocks stored by the call (-1: not checked).
  int erases = -1;
  int stored = -1;
  // How much longer than the clean call after it the call may take (clock
  // ms; 0: not checked beyond the general bound).
  std::uint32_t extraMs = 0;
};

// The end of the last erase before a write comes 8.3 s after its due time,
// which is 3 s after the erase: past the job's 10 s wait, and well before a
// second erase of 3 s would end. Meanwhile the bootloader answers on time.
constexpr std::uint32_t kSlowEraseMs = 3000;
constexpr std::uint32_t kEndOutOfTurnMs = 8300;
// An erase of 6 s whose end comes 25.2 s after it: past the job's 10 s wait
// and its 12 s wait for the late end, 3 s into a second erase of 6 s.
constexpr std::uint32_t kSlowerEraseMs = 6000;
constexpr std::uint32_t kEndDuringNextEraseMs = 19200;

void SpoilWrite(sim::SimMotor& m, const WriteFault& f) {
  m.Configure([&](sim::Scenario& sc) {
    sc.faultReplyFirst = f.first;
    sc.replyLateMs = f.lateMs;
    if (f.eraseMs != 0) sc.eraseMs = f.eraseMs;
  });
  m.SetFault(f.fault, f.count, f.skip);
}

// Rows shared by both jobs and both bootloader versions; skipOfLastErase
// selects the end of the erase right before the write.
std::vector<WriteFault> WriteFaults(int skipOfLastErase) {
  return {
      {"write acceptance with a wrong checksum", sim::Fault::ReplyBadChecksum, 0xA1, 1, 0},
      {"one noise byte before the write acceptance", sim::Fault::NoiseBeforeReply, 0xA1, 1, 0},
      {"payload bytes lost on the line", sim::Fault::PayloadBytesLost, 0, 1, 0},
      {"the last erase's end comes during the next exchange", sim::Fault::EraseEndOutOfTurn, 0, 1, skipOfLastErase,
       kEndOutOfTurnMs, kSlowEraseMs},
      {"every write acceptance with a wrong checksum", sim::Fault::ReplyBadChecksum, 0xA1, -1, 0, 0, 0, -911},
  };
}

// How a job meets the line: erases and blocks written in one round, block
// reads before the read-back of its first block, and the statuses of erase
// ends before the write's first status.
struct JobShape {
  int erasesPerRound;
  int blocksPerRound;
  int readsBeforeReadBack;
};

// A clean call of the bench's jobs takes 0.7 to 3 s (clock). Nothing that
// a call before it met keeps it waiting: the end of an erase owed for
// nothing would keep it 10 s longer.
constexpr std::uint32_t kNextCallMs = 8000;
// What a call that met one fault may take beyond a clean one: a lost reply
// that costs nothing but a greeting, and a round (erase, write and read
// back) with the greeting after a refused write.
constexpr std::uint32_t kGreetingMs = 3000;
constexpr std::uint32_t kRoundMs = 4000;

// A write the bootloader refuses (a payload changed on its way, status 1)
// is one more round; an erase acceptance or a write status lost on the
// line, a noise byte before a status, and a read-back answered from before
// the erase cost no round. None of them leaves the next call anything to
// wait for.
std::vector<WriteFault> RefusedOrLost(const JobShape& j) {
  const int e = j.erasesPerRound;
  const int b = j.blocksPerRound;
  std::vector<WriteFault> rows = {
      {"one payload byte changed on the line", sim::Fault::PayloadByteChanged, 0, 1, 0, 0, 0, 1, 2 * e, b, kRoundMs},
      {"a noise byte before the payload", sim::Fault::NoiseBeforePayload, 0, 1, 0, 0, 0, 1, 2 * e, b, kRoundMs},
      {"every payload changed on the line", sim::Fault::PayloadByteChanged, 0, -1, 0, 0, 0, -911, 3 * e, 0,
       2 * kRoundMs},
      {"the erase acceptance lost", sim::Fault::ReplyLost, 0xA2, 1, 0, 0, 0, 1, e, b, kGreetingMs},
      {"the write's transfer status lost", sim::Fault::ReplyLost, 0xA4, 1, e, 0, 0, 1, e, b, 0},
      {"a noise byte before the write's programming status", sim::Fault::NoiseBeforeReply, 0xA4, 1, e + 1, 0, 0, 1,
       e, b, 0},
      {"the read-back answered from before the erase", sim::Fault::StaleReadBack, 0, 1, j.readsBeforeReadBack, 0,
       0, 1, e, b, kGreetingMs},
  };
  if (e > 1) {
    // Its end is the same reply as the end of the erase before it.
    rows.push_back({"the second erase's acceptance lost", sim::Fault::ReplyLost, 0xA2, 1, 1, 0, 0, 1, e, b,
                    kGreetingMs});
  }
  return rows;
}

// Every write header heard since `since` (clock ms) came once the erase
// before it had ended: a write never goes to an area still being erased.
testing::AssertionResult NoWriteDuringAnErase(const sim::SimMotor& m, std::uint32_t since, std::uint32_t eraseMs) {
  const std::vector<sim::EraseRecord> erases = m.Erases();
  for (const sim::FrameRecord& f : m.Frames()) {
    if (f.first != 0xA1 || f.timeMs < since) continue;
    for (const sim::EraseRecord& e : erases) {
      if (e.timeMs >= since && e.timeMs <= f.timeMs && f.timeMs < e.timeMs + eraseMs) {
        return testing::AssertionFailure() << "a write header at " << f.timeMs << " ms, during an erase from "
                                           << e.timeMs << " ms";
      }
    }
  }
  return testing::AssertionSuccess();
}

// Runs one job per row on the bench of that version, then checks what the
// motor holds and that the same job and the read jobs work next.
void RunSpoiltWrites(int version, const std::vector<WriteFault>& rows, const std::function<int(JobBench&)>& job,
                     const std::function<void(JobBench&)>& expectHeld) {
  SpoiltBenches benches;
  for (const WriteFault& row : rows) {
    SCOPED_TRACE(row.name);
    JobBench* b = benches.For(version);
    ASSERT_NE(b, nullptr);
    JobBench& bench = *b;
    const std::uint32_t start = platform::GetTickCount();
    const FlashWork before = WorkDone(bench.motor());
    SpoilWrite(bench.motor(), row);
    EXPECT_EQ(job(bench), row.result);
    EXPECT_TRUE(NoWriteDuringAnErase(bench.motor(), start, row.eraseMs != 0 ? row.eraseMs : sim::Scenario{}.eraseMs));
    const FlashWork done = Since(WorkDone(bench.motor()), before);
    if (row.erases >= 0) {
      EXPECT_EQ(done.erases, static_cast<std::size_t>(row.erases)) << "erases";
    }
    if (row.stored >= 0) {
      EXPECT_EQ(done.writes, static_cast<std::size_t>(row.stored)) << "blocks stored";
    }
    EXPECT_GT(bench.motor().FaultStrikes(row.fault), 0) << "the fault did not strike";
    const std::uint32_t took = platform::GetTickCount() - start;
    EXPECT_LT(took, 90000u);
    bench.motor().ClearFaults();
    bench.motor().Configure([](sim::Scenario& sc) { sc.eraseMs = sim::Scenario{}.eraseMs; });
    if (row.result == 1) {
      expectHeld(bench);
    } else {
      // Another job first: nothing of the failed one is left in its way.
      EXPECT_TRUE(FlashReadWhole(bench, "after.bin"));
    }
    // The next call reaches the motor and does its work, and nothing of the
    // call before keeps it waiting.
    const std::size_t frames = bench.motor().Frames().size();
    const std::uint32_t next = platform::GetTickCount();
    EXPECT_EQ(job(bench), 1) << "the next call";
    const std::uint32_t nextTook = platform::GetTickCount() - next;
    EXPECT_LT(nextTook, kNextCallMs) << "the next call took " << nextTook << " ms";
    if (row.extraMs != 0) {
      EXPECT_LT(took, nextTook + row.extraMs) << "the call took " << took << " ms, the next one " << nextTook;
    }
    EXPECT_GT(bench.motor().Frames().size(), frames);
    expectHeld(bench);
    ExpectNextJobsWork(bench);
  }
}

int UpdateBenchBooter(JobBench& b) { return b.lib()->UpdateBooter(b.File("booter.bin")); }

// The booter update's image is in the motor.
void ExpectImageHeld(JobBench& b, const Bytes& image) {
  EXPECT_EQ(b.motor().ReadMemory(0, static_cast<std::uint32_t>(image.size())), image) << "the bootloader image";
}

// The bench's booter.bin is in the motor.
void ExpectBooterImageHeld(JobBench& b) { ExpectImageHeld(b, Payload(1500, 22)); }

TEST(LibraryHostJobs, BooterUpdateOnBootloader53WhoseWriteReplyIsSpoiltEndsWithTheImage) {
  ClockScale clock(8);
  std::vector<WriteFault> rows = WriteFaults(0);
  rows.push_back({"write acceptance late past its wait", sim::Fault::ReplyLate, 0xA1, 1, 0, 11000});
  // Later still, past the wait for it: the erase is asked for again, and
  // the earlier end comes while the second erase's own end is awaited. The
  // write waits for that one.
  rows.push_back({"the erase's end comes during the next erase", sim::Fault::EraseEndOutOfTurn, 0, 1, 0,
                  kEndDuringNextEraseMs, kSlowerEraseMs, 1, 2, 1});
  RunSpoiltWrites(53, rows, UpdateBenchBooter, ExpectBooterImageHeld);
}

TEST(LibraryHostJobs, BooterUpdateOnAnOlderBootloaderWhoseWriteReplyIsSpoiltEndsWithTheImage) {
  ClockScale clock(8);
  RunSpoiltWrites(30, WriteFaults(1), UpdateBenchBooter, ExpectBooterImageHeld);
}

TEST(LibraryHostJobs, BooterUpdateOnBootloader53WhoseWriteIsRefusedOrWhoseReplyIsLostEndsWithTheImage) {
  ClockScale clock(8);
  RunSpoiltWrites(53, RefusedOrLost({1, 1, 0}), UpdateBenchBooter, ExpectBooterImageHeld);
}

TEST(LibraryHostJobs, BooterUpdateOnAnOlderBootloaderWhoseWriteIsRefusedOrWhoseReplyIsLostEndsWithTheImage) {
  ClockScale clock(8);
  RunSpoiltWrites(30, RefusedOrLost({2, 1, 0}), UpdateBenchBooter, ExpectBooterImageHeld);
}

const Values kSpoiltWriteValues{{7, 51, 52, 53, 3, 2, 57, 58, 59, 4, 0, 62}, "written", "again"};

int WriteSpoiltDefaults(JobBench& b) { return b.Write(kSpoiltWriteValues); }

// The record reads back with the values written.
void ExpectRecordHeld(JobBench& b) {
  Values back;
  EXPECT_EQ(b.ReadString(back), 1);
  EXPECT_EQ(back.a[1], 51);
  EXPECT_EQ(back.a[11], 62);
  EXPECT_EQ(back.s13, "written");
}

// An older bootloader's defaults write: its bootloader image (the bench's
// bl_vexmid.bin), then the record.
void ExpectVexmidAndRecordHeld(JobBench& b) {
  ExpectImageHeld(b, Payload(1800, 23));
  ExpectRecordHeld(b);
}

TEST(LibraryHostJobs, DefaultsWriteOnBootloader53WhoseWriteReplyIsSpoiltEndsWithTheRecord) {
  ClockScale clock(8);
  RunSpoiltWrites(53, WriteFaults(0), WriteSpoiltDefaults, ExpectRecordHeld);
}

TEST(LibraryHostJobs, DefaultsWriteOnAnOlderBootloaderWhoseWriteReplyIsSpoiltEndsWithImageAndRecord) {
  ClockScale clock(8);
  std::vector<WriteFault> rows = WriteFaults(1);
  // The bootloader image goes first, the record second.
  rows.push_back({"the record's write acceptance with a wrong checksum", sim::Fault::ReplyBadChecksum, 0xA1, 1, 1});
  rows.push_back({"the image stored with a byte changed", sim::Fault::CorruptStore, 0, 1, 0});
  RunSpoiltWrites(30, rows, WriteSpoiltDefaults, ExpectVexmidAndRecordHeld);
}

TEST(LibraryHostJobs, DefaultsWriteOnBootloader53WhoseWriteIsRefusedOrWhoseReplyIsLostEndsWithTheRecord) {
  ClockScale clock(8);
  RunSpoiltWrites(53, RefusedOrLost({1, 1, 1}), WriteSpoiltDefaults, ExpectRecordHeld);
}

TEST(LibraryHostJobs, DefaultsWriteOnAnOlderBootloaderWhoseWriteIsRefusedOrWhoseReplyIsLostEndsWithImageAndRecord) {
  ClockScale clock(8);
  std::vector<WriteFault> rows = RefusedOrLost({2, 2, 1});
  // The bootloader image goes first, the record second: a refused record
  // takes the image's round again, as they share the erase.
  rows.push_back({"the record's payload changed on the line", sim::Fault::PayloadByteChanged, 0, 1, 1, 0, 0, 1, 4, 3,
                  kRoundMs});
  rows.push_back({"the record's read-back answered from before the erase", sim::Fault::StaleReadBack, 0, 1, 2, 0, 0,
                  1, 2, 2, kGreetingMs});
  // A status of the record's write lost: the next call's erases wait for
  // nothing of it.
  rows.push_back({"the record's transfer status lost", sim::Fault::ReplyLost, 0xA4, 1, 4});
  RunSpoiltWrites(30, rows, WriteSpoiltDefaults, ExpectVexmidAndRecordHeld);
}

// A block read answered with the whole reply of the block before it, a
// valid one: the block is read again at its own address before it counts,
// so the file holds the motor's flash, and the next read is a clean one.
TEST(LibraryHostJobs, FlashReadWhoseBlockReplyRepeatsTheOneBeforeGivesTheMotorsFlash) {
  ClockScale clock(8);
  struct Row {
    const char* name;
    int skip;
  } rows[] = {
      {"the second block's reply repeats the first's", 1},
      {"the last block's reply repeats the one before", 3},
  };
  SpoiltBenches benches;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobBench* b = benches.For(53);
    ASSERT_NE(b, nullptr);
    JobBench& bench = *b;
    bench.motor().SetFault(sim::Fault::BlockReplyRepeated, 1, row.skip);
    const std::uint32_t start = platform::GetTickCount();
    EXPECT_TRUE(FlashReadWhole(bench, "flash.bin"));
    const std::uint32_t took = platform::GetTickCount() - start;
    EXPECT_EQ(bench.motor().FaultStrikes(sim::Fault::BlockReplyRepeated), 1);
    const std::uint32_t next = platform::GetTickCount();
    EXPECT_TRUE(FlashReadWhole(bench, "next.bin"));
    const std::uint32_t nextTook = platform::GetTickCount() - next;
    EXPECT_LT(nextTook, kNextCallMs) << "the next call took " << nextTook << " ms";
    EXPECT_LT(took, nextTook + kGreetingMs) << "the call took " << took << " ms, the next one " << nextTook;
    ExpectNextJobsWork(bench);
  }
}

// A motor that dies in the middle of a job: the job ends within its own
// waits with its code, and the library shows no connection at once, so the
// next call returns -111 at once instead of waiting for a worker that can
// no longer park.
struct DeadMotorJob {
  const char* name;
  int version;
  std::function<int(JobBench&)> job;
  // Where the write jobs erase before they die at their first write header;
  // the read jobs die at this block read.
  std::uint32_t erasedAt = 0;
  int diesAtRead = -1;
};

std::vector<DeadMotorJob> DeadMotorJobs() {
  return {
      {"booter update on bootloader 53", 53, UpdateBenchBooter},
      {"booter update on bootloader 30", 30, UpdateBenchBooter},
      {"defaults write on bootloader 53", 53, WriteSpoiltDefaults, 0x8000},
      {"defaults write on bootloader 30", 30, WriteSpoiltDefaults, 0x3000},
      {"flash read", 53,
       [](JobBench& b) {
         int start = static_cast<int>(kFlashAt), length = kFlashBytes, done = 0;
         return b.lib()->GetFlashData(b.File("dead.bin"), &start, &length, &done);
       },
       0, 1},
      {"defaults read", 53,
       [](JobBench& b) {
         Values v;
         return b.Read(v);
       },
       0, 0},
  };
}

// A job's own waits for a motor that died after its erase: its write's
// acceptance (10 s), the statuses after the filler (2 s), the greetings
// (6 s), about 22 s; far below the park's limit (60 s, 30 s for reads).
constexpr std::uint32_t kOwnWaitsMs = 40000;
// The worker gives a motor up after four to six greetings unanswered, each
// 2.2 s.
constexpr std::uint32_t kWorkerGivesUpMs = 25000;
// A call the library can tell at once that it has no connection.
constexpr std::uint32_t kAtOnceMs = 5000;

// A bench of its own for a motor that will die, with a bootloader at 0.
std::unique_ptr<JobBench> BenchToDie(int version) {
  sim::Scenario sc = SpoiltBooter(version);
  sc.memory.push_back({0, Payload(3000, 24)});
  return BenchWithImages(sc);
}

// The library shows no connection, and a call returns -111 at once.
void ExpectNoConnectionAtOnce(JobBench& bench, const std::function<int(JobBench&)>& job) {
  EXPECT_FALSE(bench.lib()->GetConnected());
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(job(bench), -111) << "the next call";
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_LT(took, kAtOnceMs) << "the next call took " << took << " ms";
}

TEST(LibraryHostJobs, AJobWhoseMotorDiesInItsMiddleEndsWithinItsOwnWaits) {
  ClockScale clock(10);
  for (const DeadMotorJob& row : DeadMotorJobs()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<JobBench> bench = BenchToDie(row.version);
    ASSERT_NE(bench, nullptr);
    sim::SimMotor& motor = bench->motor();
    const Bytes flash = motor.ReadMemory(0, 0x20000);
    const bool writes = row.diesAtRead < 0;
    if (writes) {
      motor.SetFault(sim::Fault::DiesAtWriteHeader, 1);
    } else {
      motor.Configure([](sim::Scenario& sc) { sc.faultReplyFirst = 0xA3; });
      motor.SetFault(sim::Fault::DiesAtFrame, 1, row.diesAtRead);
    }
    const std::uint32_t start = platform::GetTickCount();
    const int result = row.job(*bench);
    const std::uint32_t took = platform::GetTickCount() - start;
    EXPECT_EQ(result, writes ? -911 : -2);
    EXPECT_LT(took, kOwnWaitsMs) << "the call took " << took << " ms";
    EXPECT_EQ(motor.Mode(), sim::MotorMode::Resetting) << "the motor did not die";
    EXPECT_TRUE(motor.Writes().empty()) << "something reached the flash after the header";
    if (writes) {
      EXPECT_EQ(motor.ReadMemory(row.erasedAt, 16), Bytes(16, 0xFF)) << "the erase before the write";
    } else {
      EXPECT_EQ(motor.ReadMemory(0, 0x20000), flash) << "a read changed the flash";
    }
    if (row.diesAtRead > 0) {
      EXPECT_EQ(ReadFile(bench->File("dead.bin")), motor.ReadMemory(kFlashAt, kFlashBlock))
          << "the block read before the motor died";
    }
    ExpectNoConnectionAtOnce(*bench, row.job);
  }
}

// The motor dies while the worker waits between jobs, and a call comes
// before the worker has given the motor up: the call waits only until the
// worker has (its greetings of a few seconds), not for the park's limit.
TEST(LibraryHostJobs, ACallWhoseMotorDiesBeforeItsParkEndsWhenTheWorkerGivesTheMotorUp) {
  ClockScale clock(10);
  for (const DeadMotorJob& row : DeadMotorJobs()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<JobBench> bench = BenchToDie(row.version);
    ASSERT_NE(bench, nullptr);
    sim::SimMotor& motor = bench->motor();
    motor.Configure([](sim::Scenario& sc) { sc.faultReplyFirst = 0xA0; });
    motor.SetFault(sim::Fault::DiesAtFrame, 1);
    ASSERT_TRUE(motor.WaitFor([](const sim::SimMotor& m) { return m.FaultStrikes(sim::Fault::DiesAtFrame) > 0; },
                              5000));
    ASSERT_TRUE(bench->lib()->GetConnected()) << "the worker gave the motor up before the call";
    const std::uint32_t start = platform::GetTickCount();
    EXPECT_EQ(row.job(*bench), -111);
    const std::uint32_t took = platform::GetTickCount() - start;
    EXPECT_LT(took, kWorkerGivesUpMs) << "the call took " << took << " ms";
    ExpectNoConnectionAtOnce(*bench, row.job);
  }
}

}  // namespace
