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
#include <memory>
#include <string>
#include <vector>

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
  // The older record at 0x3000 is not the one written.
  EXPECT_EQ(bench.motor().ReadMemory(0x300C, 4), (Bytes{7, 0, 0, 0}));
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
      {"defaults write, old record unreadable", sim::Fault::CorruptCheckWord, 1, 0, [&] { return bench.Write(good); },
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
      {"flash read, second block unreadable", sim::Fault::CorruptCheckWord, 1, 1,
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

}  // namespace
