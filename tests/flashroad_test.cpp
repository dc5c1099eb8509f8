// The classic flash road of booter types 0 to 5 against the simulated motor:
// the motor's flash equals the package afterwards, a port failure resumes
// with the blocks not yet written, a bootloader error ends the run (with the
// bootloader back at its catch rate), and a package that cannot be written is
// refused before anything is erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "loader/Atmega162fix.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "tests/FlashBench.h"
#include "tests/LoaderPeer.h"
#include "tests/SimScenarios.h"
#include "tests/TestClock.h"

using fwtest::FlashBench;
using fwtools::PackageBuilder;
using fwtools::PatternPayload;

namespace {

// How many lines of the loader's log begin with the text given.
std::ptrdiff_t LinesBeginningWith(const std::vector<std::string>& log, const std::string& begin) {
  return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(begin, 0) == 0; });
}

// The addresses of the blocks the motor stored, in the order it stored them.
std::vector<std::uint32_t> StoredAddresses(const sim::SimMotor& m) {
  std::vector<std::uint32_t> stored;
  for (const sim::WriteRecord& w : m.Writes()) {
    if (w.stored) stored.push_back(w.address);
  }
  return stored;
}

constexpr int kPort = 43;
constexpr double kClockScale = fwtest::ClockSpeedUp(4.0);
// Junk in an erase area that no block writes: it reads 0xFF only after an erase.
constexpr std::uint32_t kJunkAddress = 0x1F000;
const sim::Bytes kJunk(16, 0x5A);

class FlashRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    CatchPhase = 0;
    CatchFailureCount = 0;
    platform::SetClockScale(kClockScale);
  }
  void TearDown() override { platform::SetClockScale(1.0); }
};

sim::Scenario InBootloader(int type) {
  sim::Scenario sc;
  sc.bootloaderType = type;
  sc.startInBootloader = true;
  // As a bootloader of the protocol does: a payload is never given up.
  sc.payloadGapMs = 0;
  sc.memory.push_back({kJunkAddress, kJunk});
  return sc;
}

// A bootloader waiting at its frames on a line that spoils its replies: the
// fault counts the replies of first byte replyFirst (0: all).
sim::Scenario SpoiltReplies(int type, sim::FaultSwitch fault, std::uint8_t replyFirst, std::uint32_t lateMs) {
  sim::Scenario sc = InBootloader(type);
  sc.hardwareType = type == 3 ? 3 : 1;
  sc.faultReplyFirst = replyFirst;
  sc.replyLateMs = lateMs;
  sc.faults.push_back(fault);
  return sc;
}

// Erase areas 0 and 1, then `count` program blocks of `size` bytes from `address` on.
PackageBuilder Package(int type, int hardware, std::uint32_t id, std::uint16_t dataType, std::uint32_t address,
                       int count, std::size_t size, const std::string& version = "V1.00") {
  PackageBuilder b;
  b.AddInfo(type, hardware, id, version).AddErase(0).AddErase(1);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i * size);
    b.AddData(a, PatternPayload(a, size), dataType);
  }
  return b;
}

// The header fix of booter type 1's first block, written out from the rule:
// bytes 16..107 rotate 24 towards the front, the big-endian word at 130 grows
// by 2, the last two bytes become the CRC-16/XMODEM of the rest, high first.
std::vector<std::uint8_t> HeaderFixed(std::vector<std::uint8_t> p) {
  const std::vector<std::uint8_t> old = p;
  for (int i = 16; i < 108; ++i) p[static_cast<std::size_t>(i)] = old[static_cast<std::size_t>(16 + (i - 16 + 68) % 92)];
  const unsigned word = (old[130] << 8 | old[131]) + 2u;
  p[130] = static_cast<std::uint8_t>(word >> 8);
  p[131] = static_cast<std::uint8_t>(word);
  const std::uint16_t crc = Crc16Xmodem(p.data(), static_cast<std::uint32_t>(p.size() - 2));
  p[p.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
  p[p.size() - 1] = static_cast<std::uint8_t>(crc);
  return p;
}

std::vector<sim::FrameRecord> FramesOf(const sim::SimMotor& m, int command) {
  std::vector<sim::FrameRecord> out;
  for (const sim::FrameRecord& f : m.Frames()) {
    if (f.first == motor::BL_FRAME_BASE + command) out.push_back(f);
  }
  return out;
}

// The catch of booter types 2 to 4 raises the link to 57600 baud; a run
// that fails leaves the bootloader at its catch rate, where the next run's
// catch greets it.
bool RaisesTheLink(int type) { return type >= 2 && type <= 4; }
int CatchBaudOf(int type) { return motor::CatchTable[static_cast<std::size_t>(type)].catchBaud; }
const std::string kSetBack = "Bootloader set back to its catch rate of 19200 baud for the next run";
const std::string kNotSetBack =
    "Bootloader not set back to its catch rate of 19200 baud: a new run finds it only once the motor has restarted";

struct TypeRow {
  const char* name;
  int type;
  int hardware;          // package and motor
  int booterVersion;
  sim::DefaultsRecordKind record;
  int motorType;
  std::uint32_t firmwareId;
  std::uint16_t dataType;
  std::uint32_t address;  // of the first block
  int eppBlocks;
  bool headerFix;
  std::vector<std::uint8_t> lengthField;  // of the first data block's write header (512-byte blocks)
};

void PrintTo(const TypeRow& row, std::ostream* os) { *os << row.name; }

class FlashRoadEveryType : public FlashRoad, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(FlashRoadEveryType, FlashEqualsThePackage) {
  const TypeRow row = GetParam();
  sim::Scenario sc = InBootloader(row.type);
  sc.hardwareType = row.hardware;
  sc.hardwareId = row.hardware == 4 ? 1 : row.hardware;  // hardware 4 runs the bootloader of hardware 1
  sc.booterVersion = row.booterVersion;
  sc.defaultsRecord = row.record;
  sc.motorType = row.motorType;
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  PackageBuilder package = Package(row.type, row.hardware, row.firmwareId, row.dataType, row.address, 4, 512);
  for (int i = 0; i < row.eppBlocks; ++i) {
    const std::uint32_t a = 0x100u + static_cast<std::uint32_t>(i) * 64u;
    package.AddData(a, PatternPayload(a + 0x7000, 64), TYPE_EPPDATA);
  }
  bench.Load(package);
  ASSERT_TRUE(bench.Run());
  sim::SimMotor& motor = bench.motor;

  const fwtest::StatusList statuses = bench.log.Statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], (std::pair<int, std::intptr_t>{LS_DONE, 0}));
  EXPECT_EQ(statuses.back(), (std::pair<int, std::intptr_t>{LS_DONE, row.type}));
  EXPECT_EQ(bench.log.Values(LS_TRANSFER), (std::vector<std::intptr_t>{0, 25, 50, 75}));
  EXPECT_EQ(bench.log.Values(LS_BLOCK_WRITTEN).size(), static_cast<std::size_t>(4 + row.eppBlocks));
  EXPECT_EQ(bench.log.Values(LS_TEST_CONNECTION).size(), row.type == 0 ? 1u : 0u);
  EXPECT_EQ(bench.log.Values(LS_ERASE_BLOCK).size(), row.type == 2 ? 0u : 2u);
  ASSERT_EQ(bench.log.Infos().size(), 1u);
  EXPECT_EQ(bench.log.Infos()[0], (std::pair<int, std::string>{0x0102, "V1.00"}));

  // Both areas erased, in package order.
  const std::vector<sim::EraseRecord> erases = motor.Erases();
  ASSERT_EQ(erases.size(), 2u);
  EXPECT_EQ(erases[0].area, 0);
  EXPECT_EQ(erases[1].area, 1);
  EXPECT_EQ(motor.ReadMemory(kJunkAddress, 16), sim::Bytes(16, 0xFF));

  for (int i = 0; i < 4; ++i) {
    const std::uint32_t a = row.address + static_cast<std::uint32_t>(i) * 512u;
    std::vector<std::uint8_t> expected = PatternPayload(a, 512);
    if (i == 0 && row.headerFix) expected = HeaderFixed(expected);
    EXPECT_EQ(motor.ReadMemory(a, 512), expected) << "block " << i;
  }
  for (int i = 0; row.type == 1 && i < row.eppBlocks; ++i) {
    const std::uint32_t a = 0x100u + static_cast<std::uint32_t>(i) * 64u;
    EXPECT_EQ(motor.ReadEpp(a, 64), PatternPayload(a + 0x7000, 64)) << "EPP block " << i;
  }
  if (row.eppBlocks > 0 && row.type != 1) {
    EXPECT_TRUE(FramesOf(motor, motor::BL_LOAD_EPP).empty()) << "only booter type 1 takes EPP data";
    EXPECT_EQ(bench.log.Values(LS_EPP_PROGRESS), (std::vector<std::intptr_t>{0, 50}));
  }

  std::vector<sim::FrameRecord> writes = FramesOf(motor, motor::BL_WRITE_BLOCK);
  if (row.type == 0) {
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].data, (sim::Bytes{0x00, 0x00, 0x00, 0x10, 0x00})) << "link test header";
    writes.erase(writes.begin());
  }
  ASSERT_EQ(writes.size(), 4u);
  const sim::Bytes& header = writes[0].data;
  ASSERT_GE(header.size(), 2u);
  EXPECT_EQ(sim::Bytes(header.end() - 2, header.end()), row.lengthField);
  EXPECT_EQ(header.size(), row.type == 1 ? 4u : 5u) << "16-bit address for type 1 only";
  // The application is started last (no reply is awaited, so the motor may
  // hear it after the thread has ended).
  EXPECT_TRUE(motor.WaitForMode(sim::MotorMode::Firmware, 2000));
  ASSERT_FALSE(motor.Frames().empty());
  EXPECT_EQ(motor.Frames().back().first, motor::BL_FRAME_BASE + motor::BL_START_APP);
}

INSTANTIATE_TEST_SUITE_P(
    BooterTypes, FlashRoadEveryType,
    ::testing::Values(
        TypeRow{"Type0", 0, 1, 30, sim::DefaultsRecordKind::None, 0, 0x0042, TYPE_DATA, 0x10000, 0, false, {0x01, 0xFE}},
        TypeRow{"Type1HeaderFix", 1, 4, 21, sim::DefaultsRecordKind::None, 0, 0x0011, TYPE_DATA, 0x0000, 2, true,
                {0x02, 0x00}},
        TypeRow{"Type1OldBooter", 1, 2, 20, sim::DefaultsRecordKind::None, 0, 0x0011, TYPE_DATA, 0x0000, 2, false,
                {0x02, 0x00}},
        TypeRow{"Type2DefaultsRecordShiftCheck", 2, 1, 50, sim::DefaultsRecordKind::Current, 12, 0x00038000u, TYPE_RM4,
                0x10000, 0, false, {0x02, 0x00}},
        TypeRow{"Type2LegacyRecordCrc32", 2, 1, 30, sim::DefaultsRecordKind::Legacy, 14, 0x00018000u, TYPE_DATA,
                0x10000, 0, false, {0x02, 0x00}},
        TypeRow{"Type3", 3, 3, 30, sim::DefaultsRecordKind::None, 0, 0x0033, TYPE_DATA, 0x10000, 2, false,
                {0x01, 0xFE}},
        TypeRow{"Type4", 4, 1, 30, sim::DefaultsRecordKind::None, 0, 0x0044, TYPE_DATA, 0x10000, 0, false,
                {0x01, 0xFE}},
        TypeRow{"Type5", 5, 1, 30, sim::DefaultsRecordKind::None, 0, 0x0055, TYPE_DATA, 0x10000, 0, false,
                {0x01, 0xFE}}),
    [](const ::testing::TestParamInfo<TypeRow>& p) { return std::string(p.param.name); });

TEST_F(FlashRoad, PortFailureResumesWithTheBlocksNotYetWritten) {
  for (int type : {0, 2}) {
    SCOPED_TRACE("booter type " + std::to_string(type));
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = InBootloader(type);
    // The third program block's header goes unanswered once (type 0's link test counts as a write too).
    sc.faults.push_back({sim::Fault::NoWriteReply, 1, type == 0 ? 3 : 2});
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    bench.Load(Package(type, 1, 0x0042, TYPE_DATA, 0x10000, 4, 256, "M1"));
    ASSERT_TRUE(bench.Run());
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_DONE, type}));
    EXPECT_EQ(bench.log.Values(LS_TRANSFER), (std::vector<std::intptr_t>{0, 25, 50, 50, 75}))
        << "the second attempt goes on with blocks three and four";
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t a = 0x10000u + static_cast<std::uint32_t>(i) * 256u;
      EXPECT_EQ(bench.motor.ReadMemory(a, 256), PatternPayload(a, 256)) << "block " << i;
    }
    int stored = 0;
    for (const sim::WriteRecord& w : bench.motor.Writes()) stored += w.stored && !w.linkTest;
    EXPECT_EQ(stored, 4) << "no block written twice";
    EXPECT_EQ(bench.motor.Erases().size(), 2u) << "the erase is not repeated";
    EXPECT_EQ(bench.loader.GetRetry(), 1);
  }
}

// A write that breaks off on a bootloader that never gives a payload up: the
// block goes out again only once the bootloader is back at its frames, and
// no reply of the broken-off write is read as the answer to a later request.
TEST_F(FlashRoad, BrokenOffWriteGoesAgainWholeAndItsLateRepliesAreDropped) {
  const std::uint8_t ack = motor::BL_FRAME_BASE + motor::BL_WRITE_BLOCK;
  struct Row {
    const char* what;
    int type;
    sim::Fault fault;
    std::uint8_t replyFirst;
    int skip;
    std::uint32_t lateMs;
    int retry;              // attempts the run needed
    bool storedTwice;       // the broken-off block's address was stored before it went again (its
                            // payload, or the filler that completed it)
    const char* staleLine;  // a reply dropped on the way, as the loader's log tells it
  } const rows[] = {
      {"acknowledge lost after the header was taken", 3, sim::Fault::WriteAckLost, 0, 1, 0, 1, true, nullptr},
      {"acknowledge later than the reply window", 2, sim::Fault::ReplyLate, ack, 1, 6000, 1, false,
       "Stale reply dropped: 0xA1 while awaiting 0xA0"},
      {"acknowledge doubled", 5, sim::Fault::ReplyDoubled, ack, 1, 0, 0, false,
       "Stale reply dropped: 0xA1 while awaiting 0xA4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = SpoiltReplies(row.type, {row.fault, 1, row.skip}, row.replyFirst, row.lateMs);
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    bench.Load(Package(row.type, row.type == 3 ? 3 : 1, 0x0042, TYPE_DATA, 0x10000, 4, 256, "M1"));
    ASSERT_TRUE(bench.Run());
    EXPECT_EQ(bench.motor.FaultStrikes(row.fault), 1);
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_DONE, row.type}));
    EXPECT_EQ(bench.loader.GetRetry(), row.retry);
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t a = 0x10000u + static_cast<std::uint32_t>(i) * 256u;
      EXPECT_EQ(bench.motor.ReadMemory(a, 256), PatternPayload(a, 256)) << "block " << i;
    }
    // What the bootloader stored, in order: no header frame ever became data.
    std::vector<std::uint32_t> stored;
    for (const sim::WriteRecord& w : bench.motor.Writes()) {
      if (!w.stored) continue;
      stored.push_back(w.address);
      const bool filler = std::all_of(w.data.begin(), w.data.end(), [](std::uint8_t b) { return b == 0xFF; });
      EXPECT_TRUE(filler || w.data == PatternPayload(w.address, 256)) << "write at " << w.address;
    }
    std::vector<std::uint32_t> expected = {0x10000, 0x10100, 0x10200, 0x10300};
    if (row.storedTwice) expected.insert(expected.begin() + 1, 0x10100);
    EXPECT_EQ(stored, expected);
    const std::vector<std::string> log = bench.loader.LoaderLogLines();
    if (row.staleLine) {
      EXPECT_NE(std::find(log.begin(), log.end(), row.staleLine), log.end());
    }
    EXPECT_EQ(LinesBeginningWith(log, "Write broken off: ") > 0, row.retry > 0);
  }
}

// A block whose data begins with a well-formed write frame of 18 bytes to
// 0x700000, the rest bytes that begin no frame.
std::vector<std::uint8_t> BlockWithAFrame(std::uint32_t address, std::size_t size) {
  std::vector<std::uint8_t> data = PatternPayload(address, size);
  for (std::uint8_t& b : data) b &= 0x7F;
  const sim::Bytes frame = loadertest::Frame(motor::BL_FRAME_BASE + motor::BL_WRITE_BLOCK, {0x70, 0x00, 0x00, 0x00, 0x10});
  std::copy(frame.begin(), frame.end(), data.begin());
  return data;
}

// Erase areas 0 and 1, then four blocks of 256 bytes from 0x10000 of the
// program data the motor takes, the second one beginning with a write frame
// when asked; blocks gets their data.
PackageBuilder FourBlocks(int type, int hardware, const fwtest::ProgramFor& program, bool frameInSecond,
                          std::vector<std::vector<std::uint8_t>>& blocks) {
  PackageBuilder package;
  package.AddInfo(type, hardware, program.firmwareId, "V1.00").AddErase(0).AddErase(1);
  blocks.clear();
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t a = 0x10000u + static_cast<std::uint32_t>(i) * 256u;
    blocks.push_back(i == 1 && frameInSecond ? BlockWithAFrame(a, 256) : PatternPayload(a, 256));
    package.AddData(a, blocks.back(), program.dataType);
  }
  return package;
}

// A program block whose data went out may be stored, whatever its write's
// replies did afterwards: it is never written again without its area's erase
// between. The run ends (a new run erases and writes everything), unless the
// bootloader refused the payload that the filler completed. Either way the
// bootloader is back at its frames.
TEST_F(FlashRoad, ABlockWhoseDataWentOutIsNotWrittenAgainWithoutAnErase) {
  const std::uint8_t ack = motor::BL_FRAME_BASE + motor::BL_WRITE_BLOCK;
  const std::uint8_t done = motor::BL_FRAME_BASE + motor::BL_DONE;
  struct Row {
    const char* what;
    int type;
    sim::FaultSwitch fault;
    std::uint8_t replyFirst;
    std::uint32_t lateMs;
    std::uint32_t doubledGapMs;
    bool frameInSecondBlock;
    bool done;             // the run ends in success
    const char* logLine;   // the beginning of a line of the loader's log
  } const rows[] = {
      {"its first status later than the reply window", 4, {sim::Fault::ReplyLate, 1, 2}, done, 6000, 0, false, false,
       "Block at 0x010100 may be stored with other data"},
      // The payload holds a write frame: the copy could be the answer to it.
      {"a copy of its acknowledge behind a payload that holds a write frame", 5, {sim::Fault::ReplyDoubled, 1, 1}, ack,
       0, 300, true, false, "Block at 0x010100 may be stored with other data"},
      // The filler completes the payload, which the bootloader stores shifted.
      {"one byte of its payload lost on the line", 3, {sim::Fault::PayloadBytesLost, 1, 1}, 0, 0, 0, false, false,
       "Block at 0x010100 may be stored with other data"},
      // Booter type 2 refuses the shifted payload by its check word.
      {"one byte lost, the completed payload refused", 2, {sim::Fault::PayloadBytesLost, 1, 1}, 0, 0, 0, false, true,
       "Block at 0x010100 refused (status 1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = SpoiltReplies(row.type, row.fault, row.replyFirst, row.lateMs);
    sc.replyDoubledGapMs = row.doubledGapMs;
    sc.payloadLostBytes = 1;
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    std::vector<std::vector<std::uint8_t>> blocks;
    bench.Load(FourBlocks(row.type, sc.hardwareType, fwtest::ProgramFor{}, row.frameInSecondBlock, blocks));
    ASSERT_TRUE(bench.Run());
    EXPECT_EQ(bench.motor.FaultStrikes(row.fault.fault), 1);
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{row.done ? LS_DONE : LS_FAILED, row.type}));
    EXPECT_EQ(bench.loader.GetRetry(), row.done ? 1 : MAXRETRY);
    const std::vector<std::string> log = bench.loader.LoaderLogLines();
    EXPECT_GT(LinesBeginningWith(log, row.logLine), 0) << row.logLine;
    // Each block stored once, the broken-off one at most by that write.
    std::vector<std::uint32_t> stored;
    for (const sim::WriteRecord& w : bench.motor.Writes()) {
      EXPECT_FALSE(w.unerased) << "written again without an erase at " << w.address;
      if (w.stored) stored.push_back(w.address);
    }
    std::vector<std::uint32_t> expected = {0x10000, 0x10100, 0x10200, 0x10300};
    if (!row.done) expected.resize(2);
    EXPECT_EQ(stored, expected);
    for (int i = 0; i < 4; ++i) {
      const sim::Bytes flash = bench.motor.ReadMemory(0x10000u + static_cast<std::uint32_t>(i) * 256u, 256);
      if (row.done || i == 0) {
        EXPECT_EQ(flash, blocks[static_cast<std::size_t>(i)]) << "block " << i;
      } else if (i > 1) {
        EXPECT_EQ(flash, sim::Bytes(256, 0xFF)) << "block " << i;
      }
    }
    if (!row.done) {
      // The run ended with the bootloader at its frames: its last frame, a
      // greeting, was answered.
      ASSERT_FALSE(bench.motor.Frames().empty());
      EXPECT_EQ(bench.motor.Frames().back().first, motor::BL_FRAME_BASE + motor::BL_HELLO);
      EXPECT_TRUE(bench.motor.Frames().back().answered);
    }
  }
}

// An acknowledge that comes after its wait, but inside the window in which a
// late reply is still taken, gets the filler in place of the data: the data
// never goes to a bootloader that may read frames again. The block (or the
// link test) goes again; a run that ends leaves the bootloader at its frames.
TEST_F(FlashRoad, AnAcknowledgeAfterItsWaitGetsTheFillerInPlaceOfTheData) {
  platform::SetClockScale(fwtest::ClockSpeedUp(10.0));
  const std::uint8_t ack = motor::BL_FRAME_BASE + motor::BL_WRITE_BLOCK;
  const std::uint8_t epp = motor::BL_FRAME_BASE + motor::BL_LOAD_EPP;
  struct Row {
    const char* what;
    int type;
    sim::FaultSwitch fault;
    std::uint8_t replyFirst;
    std::uint32_t lateMs;
    int status;  // the run's last status
    int retry;
  } const rows[] = {
      {"a block's acknowledge 1.5 s late", 4, {sim::Fault::ReplyLate, 1, 0}, ack, 1500, LS_DONE, 1},
      {"an EPP acknowledge 2 s late", 1, {sim::Fault::ReplyLate, 1, 0}, epp, 2000, LS_DONE, 1},
      // The link test fails, which ends the run at once.
      {"the link test's acknowledge 2 s late", 0, {sim::Fault::ReplyLate, 1, 0}, ack, 2000, LS_FAILED, 0},
      // A motor that always acknowledges after the wait never gets a block.
      {"every acknowledge 3.5 s late", 3, {sim::Fault::ReplyLate, -1, 0}, ack, 3500, LS_FAILED, MAXRETRY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = SpoiltReplies(row.type, row.fault, row.replyFirst, row.lateMs);
    sc.booterVersion = 20;  // booter type 1 without the header check of its first block
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    const std::uint32_t address = row.type == 1 ? 0x2000 : 0x10000;
    PackageBuilder package = Package(row.type, sc.hardwareType, 0x0042, TYPE_DATA, address, 1, 256);
    if (row.type == 1) package.AddData(0x100, PatternPayload(0x7100, 64), TYPE_EPPDATA);
    bench.Load(package);
    ASSERT_TRUE(bench.Run());
    EXPECT_GE(bench.motor.FaultStrikes(sim::Fault::ReplyLate), 1);
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{row.status, row.type}));
    EXPECT_EQ(bench.loader.GetRetry(), row.retry);
    const std::vector<std::string> log = bench.loader.LoaderLogLines();
    EXPECT_GT(LinesBeginningWith(log, "Acknowledge "), 0);
    // Behind each late acknowledge the bootloader, which never gives a
    // payload up, took filler and stored erased flash; the data went only
    // behind an acknowledge in time.
    std::size_t lateAcks = 0;
    for (const sim::WriteRecord& w : bench.motor.Writes()) {
      const bool filler = std::all_of(w.data.begin(), w.data.end(), [](std::uint8_t b) { return b == 0xFF; });
      EXPECT_FALSE(w.unerased);
      lateAcks += filler;
      EXPECT_TRUE(filler || row.status == LS_DONE) << "data behind a late acknowledge at " << w.address;
    }
    EXPECT_EQ(lateAcks, static_cast<std::size_t>(bench.motor.FaultStrikes(sim::Fault::ReplyLate)));
    if (row.status == LS_DONE) {
      EXPECT_EQ(bench.motor.ReadMemory(address, 256), PatternPayload(address, 256));
      if (row.type == 1) {
        EXPECT_EQ(bench.motor.ReadEpp(0x100, 64), PatternPayload(0x7100, 64));
      }
    } else {
      EXPECT_EQ(bench.motor.ReadMemory(address, 256), sim::Bytes(256, 0xFF));
      ASSERT_FALSE(bench.motor.Frames().empty());
      EXPECT_EQ(bench.motor.Frames().back().first, motor::BL_FRAME_BASE + motor::BL_HELLO);
      EXPECT_TRUE(bench.motor.Frames().back().answered);
    }
  }
}

// Each reply is tied to its exchange: a reply of another kind is dropped only
// when an earlier exchange owes it or it is a copy of the reply just read;
// any other fails the exchange, which goes again after the recovery.
TEST_F(FlashRoad, EachReplyIsTiedToItsExchange) {
  const std::uint8_t ack = motor::BL_FRAME_BASE + motor::BL_WRITE_BLOCK;
  const std::uint8_t erase = motor::BL_FRAME_BASE + motor::BL_ERASE;
  const std::uint8_t read = motor::BL_FRAME_BASE + motor::BL_READ_BLOCK;
  struct Row {
    const char* what;
    int type;
    sim::FaultSwitch fault;
    std::uint8_t replyFirst;
    std::uint32_t lateMs;
    std::uint32_t doubledGapMs;
    std::uint32_t payloadGapMs;
    bool frameInSecondBlock;  // the second block's data begins with a write frame
    bool defaultsRecord;      // type 2 reads its defaults record before it erases
    int retry;
    const char* logLine;      // the beginning of a line of the loader's log
    std::size_t erases;
  } const rows[] = {
      // The acknowledge, after its wait, gets the filler, which the bootloader
      // that gave the payload up passes over: the data never reaches it.
      {"a payload given up, the acknowledge after its wait", 3, {sim::Fault::ReplyLate, 1, 1}, ack, 3500, 0, 3000,
       true, false, 1, "Acknowledge ", 2},
      {"an acknowledge whose copy comes while the statuses are awaited", 5, {sim::Fault::ReplyDoubled, 1, 1}, ack, 0,
       300, 0, false, false, 0, "Stale reply dropped: 0xA1 while awaiting 0xA4", 2},
      {"type 2: an erase acknowledge 5 s late", 2, {sim::Fault::ReplyLate, 1, 0}, erase, 5000, 0, 0, false, false, 1,
       "Stale reply dropped: 0xA2 while awaiting 0xA0", 3},
      {"type 2: an erase acknowledge doubled", 2, {sim::Fault::ReplyDoubled, 1, 1}, erase, 0, 0, 0, false, false, 0,
       "Stale reply dropped: 0xA2 while awaiting 0xA4", 2},
      {"type 2: the block read's reply 5 s late", 2, {sim::Fault::ReplyLate, 1, 0}, read, 5000, 0, 0, false, true, 1,
       "Stale reply dropped: 0xA3 while awaiting 0xA0", 2},
      {"type 2: the block read's reply doubled", 2, {sim::Fault::ReplyDoubled, 1, 0}, read, 0, 0, 0, false, true, 0,
       "Stale reply dropped: 0xA3 while awaiting 0xA0", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = SpoiltReplies(row.type, row.fault, row.replyFirst, row.lateMs);
    sc.replyDoubledGapMs = row.doubledGapMs;
    sc.payloadGapMs = row.payloadGapMs;
    fwtest::ProgramFor program;
    if (row.defaultsRecord) program = fwtest::KeepsItsDefaultsRecord(sc);
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    std::vector<std::vector<std::uint8_t>> blocks;
    bench.Load(FourBlocks(row.type, sc.hardwareType, program, row.frameInSecondBlock, blocks));
    ASSERT_TRUE(bench.Run());
    EXPECT_GE(bench.motor.FaultStrikes(row.fault.fault), 1);
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_DONE, row.type}));
    EXPECT_EQ(bench.loader.GetRetry(), row.retry);
    const std::vector<std::string> log = bench.loader.LoaderLogLines();
    if (row.logLine) {
      EXPECT_GT(LinesBeginningWith(log, row.logLine), 0) << row.logLine;
    }
    EXPECT_EQ(bench.motor.Erases().size(), row.erases);
    // Every block written by its own write, in order, and the frame in the
    // data never carried out.
    EXPECT_EQ(StoredAddresses(bench.motor), (std::vector<std::uint32_t>{0x10000, 0x10100, 0x10200, 0x10300}));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(bench.motor.ReadMemory(0x10000u + static_cast<std::uint32_t>(i) * 256u, 256),
                blocks[static_cast<std::size_t>(i)])
          << "block " << i;
    }
  }
}

// A copy that is there before a request goes out is no answer to it, even
// when it is of the kind the request asks for: booter type 4 acknowledges an
// erase once it is done, and the copy of the first area's acknowledge must not
// let the writes begin while the second area is still being erased.
TEST_F(FlashRoad, ACopyThatWaitsBeforeARequestIsNoAnswerToIt) {
  constexpr std::uint32_t kEraseMs = 1500;
  sim::Scenario sc = SpoiltReplies(4, {sim::Fault::ReplyDoubled, 1, 0}, motor::BL_FRAME_BASE + motor::BL_ERASE, 0);
  sc.eraseMs = kEraseMs;
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  bench.Load(Package(4, 1, 0x0042, TYPE_DATA, 0x10000, 2, 256, "M1"));
  ASSERT_TRUE(bench.Run());
  EXPECT_EQ(bench.motor.FaultStrikes(sim::Fault::ReplyDoubled), 1);
  EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_DONE, 4}));
  EXPECT_EQ(bench.loader.GetRetry(), 0);
  const std::vector<std::string> log = bench.loader.LoaderLogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Stale reply dropped: 0xA2 while awaiting 0xA2"), log.end());
  const std::vector<sim::EraseRecord> erases = bench.motor.Erases();
  const std::vector<sim::FrameRecord> writes = FramesOf(bench.motor, motor::BL_WRITE_BLOCK);
  ASSERT_EQ(erases.size(), 2u);
  ASSERT_FALSE(writes.empty());
  EXPECT_GE(writes.front().timeMs - erases[1].timeMs, kEraseMs) << "the first header came while area 1 was erased";
}

// What the catch leaves on the line is no answer to the frames of the caught
// bootloader: a greeting answered twice at the catch still lets the baud
// change that confirms it raise the link.
TEST_F(FlashRoad, AGreetingOfTheCatchAnsweredTwiceStillLetsTheLinkBeRaised) {
  sim::Scenario sc = SpoiltReplies(2, {sim::Fault::ReplyDoubled, 1, 0}, motor::BL_FRAME_BASE + motor::BL_HELLO, 0);
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  bench.Load(Package(2, 1, 0x0042, TYPE_DATA, 0x10000, 1, 256, "M1"));
  ASSERT_TRUE(bench.Run());
  EXPECT_EQ(bench.motor.FaultStrikes(sim::Fault::ReplyDoubled), 1);
  EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_DONE, 2}));
  EXPECT_EQ(bench.loader.GetRetry(), 0);
  EXPECT_EQ(bench.port.GetBaudRate(), 57600);
  EXPECT_EQ(bench.motor.ReadMemory(0x10000, 256), PatternPayload(0x10000, 256));
}

// A motor that stops answering is given up after the one attempt in which
// nothing came back; one that still answers keeps its ten attempts.
TEST_F(FlashRoad, SilentMotorIsGivenUpAndAnAnsweringOneKeepsItsAttempts) {
  platform::SetClockScale(fwtest::ClockSpeedUp(10.0));
  struct Row {
    const char* what;
    int type;
    sim::FaultSwitch fault;
    int brokenOff;  // writes that broke off
    bool gone;
    int stored;     // program blocks in flash afterwards
  } const rows[] = {
      {"dead at the third header", 3, {sim::Fault::DiesAtWriteHeader, 1, 2}, 1, true, 2},
      {"dead at the first header", 5, {sim::Fault::DiesAtWriteHeader, 1, 0}, 1, true, 0},
      {"headers never answered, greetings answered", 3, {sim::Fault::NoWriteReply, -1, 0}, MAXRETRY, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = InBootloader(row.type);
    sc.hardwareType = row.type == 3 ? 3 : 1;
    sc.faults.push_back(row.fault);
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    bench.Load(Package(row.type, sc.hardwareType, 0x0042, TYPE_DATA, 0x10000, 4, 256, "M1"));
    ASSERT_TRUE(bench.Run());
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_FAILED, row.type}));
    EXPECT_EQ(bench.loader.GetRetry(), MAXRETRY);
    const std::vector<std::string> log = bench.loader.LoaderLogLines();
    EXPECT_EQ(LinesBeginningWith(log, "Write broken off: "), row.brokenOff);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Bootloader gone: no answer to the request, the filler or the greeting"),
              row.gone ? 1 : 0);
    // A bootloader that is gone is not waited for once more on the way back
    // to its catch rate; one that still answers is set back there.
    EXPECT_EQ(std::count(log.begin(), log.end(), kSetBack), !row.gone && RaisesTheLink(row.type) ? 1 : 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), kNotSetBack), 0);
    int stored = 0;
    for (const sim::WriteRecord& w : bench.motor.Writes()) stored += w.stored;
    EXPECT_EQ(stored, row.stored);
  }
}

TEST_F(FlashRoad, BootloaderErrorsEndTheRunWithStatus9) {
  struct Row {
    const char* what;
    int type;
    sim::FaultSwitch fault;
    std::uint32_t eraseMs;
    bool erased;       // both areas erased before the failure
    int blocksStored;  // program blocks in flash afterwards
    std::uint8_t replyFirst = 0;  // the replies a reply fault counts
  } rows[] = {
      {"transfer error on the third block", 3, {sim::Fault::TransferError, 1, 2}, 50, true, 2},
      {"flash write error on the first block", 2, {sim::Fault::FlashWriteError, 1, 0}, 50, true, 0},
      {"erase refused", 4, {sim::Fault::RefuseErase, 1, 0}, 50, false, 0},
      {"erase completion with an error", 5, {sim::Fault::EraseFails, 1, 1}, 50, true, 0},
      {"link test fails", 0, {sim::Fault::LinkTestFails, 1, 0}, 50, false, 0},
      {"type 3 erase that never reports its end", 3, {sim::Fault::EraseNoDone, -1, 0}, 50, false, 0},
      // A damaged reply is a protocol fault, late or not: the run ends without
      // a second attempt (the motor keeps its bootloader for the next run).
      {"noise byte before the second block's first status", 2, {sim::Fault::NoiseBeforeReply, 1, 4}, 50, true, 2,
       motor::BL_FRAME_BASE + motor::BL_DONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = InBootloader(row.type);
    sc.eraseMs = row.eraseMs;
    sc.faults.push_back(row.fault);
    sc.faultReplyFirst = row.replyFirst;
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    bench.Load(Package(row.type, 1, 0x0042, TYPE_DATA, 0x10000, 4, 256, "M1"));
    ASSERT_TRUE(bench.Run());
    const fwtest::StatusList statuses = bench.log.Statuses();
    ASSERT_FALSE(statuses.empty());
    if (row.fault.fault == sim::Fault::EraseNoDone) {
      // A missing reply is a port failure: ten attempts, then the end of the run.
      EXPECT_EQ(statuses.back(), (std::pair<int, std::intptr_t>{LS_FAILED, row.type}));
      EXPECT_EQ(bench.loader.GetRetry(), MAXRETRY);
    } else {
      EXPECT_EQ(statuses.back(), (std::pair<int, std::intptr_t>{LS_FAILED, row.type}));
      EXPECT_EQ(bench.log.Values(LS_FAILED).size(), 1u);
      EXPECT_TRUE(bench.log.Values(LS_ABORT).empty());
      EXPECT_TRUE(bench.log.Values(LS_DONE).empty());
      EXPECT_EQ(bench.loader.GetRetry(), 0) << "a bootloader error is not retried";
    }
    int stored = 0;
    for (const sim::WriteRecord& w : bench.motor.Writes()) stored += w.stored && !w.linkTest;
    EXPECT_EQ(stored, row.blocksStored);
    if (row.erased) {
      EXPECT_EQ(bench.motor.Erases().size(), 2u);
    }
    EXPECT_TRUE(FramesOf(bench.motor, motor::BL_START_APP).empty());
    EXPECT_EQ(bench.motor.ListenBaud(), CatchBaudOf(row.type)) << "the bootloader's rate after the run";
    const std::vector<std::string> log = bench.loader.LoaderLogLines();
    EXPECT_EQ(std::count(log.begin(), log.end(), kSetBack), RaisesTheLink(row.type) ? 1 : 0);
  }
}

// The way back to the catch rate fails when the answer to its baud change is
// lost on the line (the bootloader, which heard it, moves all the same): the
// run log says so, and the run ends as it would have.
TEST_F(FlashRoad, AFailedWayBackToTheCatchRateChangesNothingOfTheRunsEnd) {
  sim::Scenario sc = InBootloader(3);
  sc.hardwareType = 3;
  sc.faults.push_back({sim::Fault::TransferError, 1, 2});
  // The catch's own baud change is answered, the one back is not.
  sc.faults.push_back({sim::Fault::ReplyLost, 1, 1});
  sc.faultReplyFirst = motor::BL_FRAME_BASE + motor::BL_SET_BAUD;
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  bench.Load(Package(3, 3, 0x0042, TYPE_DATA, 0x10000, 4, 256, "M1"));
  ASSERT_TRUE(bench.Run());
  EXPECT_EQ(bench.motor.FaultStrikes(sim::Fault::ReplyLost), 1);
  EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 3}));
  EXPECT_EQ(bench.log.Values(LS_FAILED).size(), 1u);
  EXPECT_EQ(bench.loader.GetRetry(), 0);
  const std::vector<std::string> log = bench.loader.LoaderLogLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), kNotSetBack), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), kSetBack), 0);
  EXPECT_EQ(FramesOf(bench.motor, motor::BL_SET_BAUD).size(), 2u) << "the baud change back is tried once";
}

TEST_F(FlashRoad, Type2EraseReportsItsProgressByTime) {
  sim::Scenario sc = InBootloader(2);
  sc.eraseMs = 3000;
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  bench.Load(Package(2, 1, 0x0042, TYPE_DATA, 0x10000, 1, 256, "M1"));
  ASSERT_TRUE(bench.Run());
  EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_DONE, 2}));
  const std::vector<std::intptr_t> progress = bench.log.Values(LS_ERASE_PROGRESS);
  // Each wait that runs out reports the time since the erase began against 19000 ms.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.front(), 0);
  EXPECT_LE(progress.back(), 100);
  EXPECT_LT(progress.back(), 6000 * 100 / 19000) << "two erases of 3000 ms";
  EXPECT_TRUE(bench.log.Values(LS_ERASE_BLOCK).empty()) << "booter type 2 sends no per-block report";
  // Each wait that ran out sent one 0x00 to the bootloader, and nothing else
  // went out until the erase ended: behind each erase frame come as many
  // zeros as there were waits, then the next frame. The zeros reach the
  // booter while it erases: its report of the end comes after the last of
  // them, not before.
  const std::vector<sim::ByteRecord> log = bench.motor.Log();
  std::vector<std::size_t> programAt;  // where each byte of the program's stands in the log
  sim::Bytes sent;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].direction != sim::Direction::ToMotor || log[i].garbage) continue;
    programAt.push_back(i);
    sent.push_back(log[i].byte);
  }
  std::size_t zeros = 0;
  for (const std::uint8_t area : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE("erase area " + std::to_string(area));
    const sim::Bytes frame = loadertest::Frame(motor::BL_FRAME_BASE + motor::BL_ERASE, {area});
    auto it = std::search(sent.begin(), sent.end(), frame.begin(), frame.end());
    ASSERT_NE(it, sent.end());
    it += static_cast<std::ptrdiff_t>(frame.size());
    const auto end = std::find_if(it, sent.end(), [](std::uint8_t b) { return b != 0x00; });
    EXPECT_GE(end - it, 1) << "the erase of 3000 ms outlasts one wait";
    ASSERT_NE(end, sent.end());
    EXPECT_GE(*end, motor::BL_FRAME_BASE) << "a frame follows the zeros";
    zeros += static_cast<std::size_t>(end - it);
    if (end == it) continue;
    const std::size_t lastZero = programAt[static_cast<std::size_t>(end - sent.begin()) - 1];
    const std::size_t nextFrame = programAt[static_cast<std::size_t>(end - sent.begin())];
    const auto report = std::find_if(log.begin() + static_cast<std::ptrdiff_t>(lastZero),
                                     log.begin() + static_cast<std::ptrdiff_t>(nextFrame),
                                     [](const sim::ByteRecord& r) { return r.direction == sim::Direction::ToProgram; });
    EXPECT_NE(report, log.begin() + static_cast<std::ptrdiff_t>(nextFrame))
        << "the zeros reached the booter only after its erase had ended";
  }
  EXPECT_EQ(zeros, progress.size());
}

// The header fix of booter type 1 changes the first block at address 0 in
// place, once per package: not again when that block is written a second
// time after a port failure, and not for a later block at address 0.
TEST_F(FlashRoad, Type1HeaderFixIsAppliedOncePerPackage) {
  const std::vector<std::uint8_t> first = PatternPayload(0x2000, 512);
  // A later block at address 0 that carries its own CRC, as the booter checks one there.
  std::vector<std::uint8_t> later = PatternPayload(0x3000, 256);
  const std::uint16_t crc = Crc16Xmodem(later.data(), static_cast<std::uint32_t>(later.size() - 2));
  later[254] = static_cast<std::uint8_t>(crc >> 8);
  later[255] = static_cast<std::uint8_t>(crc);
  const std::vector<std::uint8_t> fixed = HeaderFixed(first);
  ASSERT_NE(HeaderFixed(fixed), fixed) << "a second fix would show";
  // The package writes address 0 twice without an erase between: flash keeps
  // both writes ANDed.
  std::vector<std::uint8_t> overlaid = fixed;
  for (std::size_t i = 0; i < later.size(); ++i) overlaid[i] = static_cast<std::uint8_t>(fixed[i] & later[i]);

  struct Row {
    const char* what;
    std::vector<sim::FaultSwitch> faults;
    bool withLater;
    std::vector<std::uint8_t> flash;  // at address 0 afterwards, 512 bytes
    int retry;
    int stored;
  } const rows[] = {
      {"first block written again after a port failure", {{sim::Fault::NoWriteReply, 1, 0}}, false, fixed, 1, 1},
      {"a second block at address 0", {}, true, overlaid, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = InBootloader(1);
    sc.hardwareType = 4;
    sc.hardwareId = 1;
    sc.booterVersion = 21;
    sc.faults = row.faults;
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    PackageBuilder package;
    package.AddInfo(1, 4, 0x0011, "V1.00").AddErase(0).AddData(0x0000, first);
    if (row.withLater) package.AddData(0x0000, later);
    bench.Load(package);
    ASSERT_TRUE(bench.Run());
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_DONE, 1}));
    EXPECT_EQ(bench.loader.GetRetry(), row.retry);
    EXPECT_TRUE(bench.loader.HeaderFixDone);
    EXPECT_EQ(bench.motor.ReadMemory(0x0000, 512), row.flash);
    int stored = 0;
    for (const sim::WriteRecord& w : bench.motor.Writes()) stored += w.stored;
    EXPECT_EQ(stored, row.stored);
  }
}

TEST_F(FlashRoad, Type2EraseThatNeverEndsTimesOutAfterTenSeconds) {
  sim::Scenario sc = InBootloader(2);
  sc.faults.push_back({sim::Fault::EraseNoDone, -1, 0});
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  bench.Load(Package(2, 1, 0x0042, TYPE_DATA, 0x10000, 1, 256, "M1"));
  const std::uint32_t start = platform::GetTickCount();
  ASSERT_TRUE(bench.Run());
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 2}));
  EXPECT_EQ(bench.loader.GetRetry(), 0) << "\"Block erase timeout\" is not retried";
  EXPECT_GT(took, 10000u);
  EXPECT_LT(took, 20000u);
  const std::vector<std::intptr_t> progress = bench.log.Values(LS_ERASE_PROGRESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(progress.back(), 10000 * 100 / 19000);
  EXPECT_EQ(bench.motor.Erases().size(), 1u) << "the second area is never asked for";
}

// A package the road cannot write: nothing erased, nothing written.
TEST_F(FlashRoad, UnwritablePackagesAreRefusedBeforeTheErase) {
  struct Row {
    const char* what;
    int type;
    int booterVersion;
    PackageBuilder package;
    int errorCode;
  } rows[] = {
      {"program data only of the kind the motor does not take", 0, 30,
       Package(0, 1, 0x42, TYPE_RM4, 0x10000, 2, 256), -17},
      {"a block longer than one write carries", 3, 30,
       PackageBuilder(Package(3, 3, 0x42, TYPE_DATA, 0x10000, 1, 256)).AddData(0x20000, PatternPayload(0, 8193)), 0},
      {"a block of one byte", 2, 30,
       PackageBuilder(Package(2, 1, 0x42, TYPE_DATA, 0x10000, 1, 256, "M1")).AddData(0x20000, {0x01}), 0},
      {"a first block too short for the header fix", 1, 21, Package(1, 1, 0x11, TYPE_DATA, 0x0000, 1, 100), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc = InBootloader(row.type);
    sc.booterVersion = row.booterVersion;
    sc.hardwareType = row.type == 3 ? 3 : 1;
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    bench.Load(row.package);
    ASSERT_TRUE(bench.Run());
    EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_FAILED, row.type}));
    EXPECT_EQ(bench.loader.GetErrorCode(), row.errorCode);
    EXPECT_TRUE(bench.motor.Erases().empty());
    EXPECT_TRUE(bench.motor.Writes().empty());
    EXPECT_EQ(bench.motor.ReadMemory(kJunkAddress, 16), kJunk);
  }
}

TEST_F(FlashRoad, TerminationFinishesTheCurrentBlockAndKeepsTheRest) {
  sim::Scenario sc = InBootloader(2);
  sc.flashWriteMs = 300;
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  bench.Load(Package(2, 1, 0x0042, TYPE_DATA, 0x10000, 6, 256, "M1"));
  bench.loader.Start();
  ASSERT_TRUE(bench.motor.WaitFor([](const sim::SimMotor& m) { return !m.Writes().empty(); }, 30000));
  bench.loader.Terminate();
  ASSERT_TRUE(bench.loader.WaitFor(30000));
  const std::size_t written = bench.log.Values(LS_BLOCK_WRITTEN).size();
  EXPECT_GE(written, 1u);
  EXPECT_LT(written, 6u);
  EXPECT_EQ(bench.loader.BlockCount(), static_cast<int>(1 + 6 - written)) << "the info block and the unwritten ones";
  const fwtest::StatusList s = bench.log.Statuses();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], (std::pair<int, std::intptr_t>{LS_ABORT, 0}));
  EXPECT_EQ(s.back(), (std::pair<int, std::intptr_t>{LS_FAILED, 2}));
}

TEST(Atmega162Fix, RotatesBytes16To107By24) {
  std::uint8_t p[140];
  for (int i = 0; i < 140; ++i) p[i] = static_cast<std::uint8_t>(i);
  ApplyAtmega162Fix(p);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i);
  for (int i = 16; i < 40; ++i) EXPECT_EQ(p[i], 84 + (i - 16)) << i;
  for (int i = 40; i < 108; ++i) EXPECT_EQ(p[i], 16 + (i - 40)) << i;
  for (int i = 108; i < 140; ++i) EXPECT_EQ(p[i], i) << "beyond the rotation";
}

}  // namespace
