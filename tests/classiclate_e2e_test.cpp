// Flashwright's classic road end to end on a line that spoils one reply of
// the bootloader: a reply that comes seconds late, or an acknowledge that is
// lost after the motor took its header. The simulated bootloader never gives
// a payload up, so a header sent while it still waits for a payload would be
// stored as data. Every case must end in success with the motor's flash (and
// EPP data) equal to the package, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "loader/shared/Packagefile.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"
#include "tests/BuiltProgram.h"
#include "tests/FileText.h"
#include "tests/Scratch.h"
#include "tests/SimScenarios.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace {

using fwtools::PackageBuilder;
using fwtools::PatternPayload;

constexpr double kScale = fwtest::ClockSpeedUp(10.0);
constexpr std::uint32_t kBlockBytes = 512;
constexpr int kBlocks = 4;
constexpr int kEppBlocks = 2;
constexpr std::uint32_t kEppBytes = 64;
// Where the program data goes: 24-bit addresses, or 16-bit ones for booter type 1.
std::uint32_t FirstAddress(int type) { return type == 1 ? 0x2000u : 0x10000u; }
std::uint32_t EppAddress(int i) { return 0x100u + static_cast<std::uint32_t>(i) * kEppBytes; }

std::uint8_t Reply(int command) { return static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command); }

// The write frame of a block at a 24-bit address.
sim::Bytes WriteFrameTo(std::uint32_t address, std::uint8_t lengthField) {
  return sim::CommandFrame(motor::BL_WRITE_BLOCK,
                           {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                            static_cast<std::uint8_t>(address), 0, lengthField});
}

// A block's data with whole request frames in front and, behind them, only
// bytes that begin no frame.
sim::Bytes WithFramesInFront(sim::Bytes data, const sim::Bytes& frames) {
  for (std::uint8_t& b : data) b &= 0x7F;
  std::copy(frames.begin(), frames.end(), data.begin());
  return data;
}

struct LateRow {
  const char* name;
  int type;
  sim::Fault fault;
  std::uint8_t replyFirst;  // which replies the fault counts
  int skip;                 // of those, how many pass first
  std::uint32_t lateMs;
};

void PrintTo(const LateRow& row, std::ostream* os) { *os << row.name; }

using fwtest::Lines;

// Flashwright on COM4 against a simulated motor, both on the sped-up clock.
template <class Row>
class ClassicEndToEnd : public ::testing::TestWithParam<Row> {
 protected:
  // The motor runs on the program's clock.
  void SetUp() override { platform::SetClockScale(kScale); }
  void TearDown() override {
    if (motor) motor->Stop();
    platform::SetClockScale(1.0);
  }

  // Starts the motor, writes the package and runs the program to its end.
  platform::ProcessResult Update(const sim::Scenario& sc, const PackageBuilder& b) {
    motor = std::make_unique<sim::SimMotor>(sc);
    if (!motor->Start() || !b.WriteFile(Package())) return {};
    return RunAgain();
  }
  // The program once more on the same package and motor.
  platform::ProcessResult RunAgain() {
    return platform::RunProcess(fwtest::BuiltProgram("Flashwright"), {Package(), "4"},
                                {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(kScale)}, {"COM4", motor->SlavePath()}},
                                dir.path.string(), 300000);
  }
  std::string Package() const { return (dir / "update.zpk").string(); }

  fwtest::ScratchDir dir{"fw_classiclate_"};
  std::unique_ptr<sim::SimMotor> motor;
};

class ClassicLateReply : public ClassicEndToEnd<LateRow> {
 protected:
  static PackageBuilder Package(int type) {
    PackageBuilder b;
    b.AddInfo(type, type == 3 ? 3 : 1, 0x0042, "M1.00").AddErase(1).AddErase(2);
    for (int i = 0; i < kBlocks; ++i) {
      const std::uint32_t a = FirstAddress(type) + static_cast<std::uint32_t>(i) * kBlockBytes;
      b.AddData(a, PatternPayload(a, kBlockBytes));
    }
    for (int i = 0; type == 1 && i < kEppBlocks; ++i) {
      b.AddData(EppAddress(i), PatternPayload(EppAddress(i) + 0x7000, kEppBytes), TYPE_EPPDATA);
    }
    return b;
  }
};

TEST_P(ClassicLateReply, EndsInSuccessWithThePackageInFlash) {
  const LateRow row = GetParam();
  sim::Scenario sc;
  sc.bootloaderType = row.type;
  sc.hardwareType = row.type == 3 ? 3 : 1;
  sc.booterVersion = 20;  // booter type 1 without the header check of its first block
  sc.startInBootloader = true;
  sc.payloadGapMs = 0;
  sc.faultReplyFirst = row.replyFirst;
  sc.replyLateMs = row.lateMs;
  sc.faults.push_back({row.fault, 1, row.skip});
  // Something to erase in area 1, beyond the blocks.
  sc.memory.push_back({0x1F000, sim::Bytes(16, 0x5A)});
  const platform::ProcessResult r = Update(sc, Package(row.type));
  ASSERT_TRUE(r.started);
  const std::vector<std::string> lines = Lines(r.output);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Update was successfull result = 1");

  EXPECT_EQ(motor->FaultStrikes(row.fault), 1) << "the reply was spoilt";
  // Program data: the blocks and nothing shifted behind them.
  const std::uint32_t first = FirstAddress(row.type);
  sim::Bytes expected;
  for (int i = 0; i < kBlocks; ++i) {
    const sim::Bytes block = PatternPayload(first + static_cast<std::uint32_t>(i) * kBlockBytes, kBlockBytes);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expected.insert(expected.end(), kBlockBytes, 0xFF);
  EXPECT_EQ(motor->ReadMemory(first, static_cast<std::uint32_t>(expected.size())), expected);
  for (int i = 0; row.type == 1 && i < kEppBlocks; ++i) {
    EXPECT_EQ(motor->ReadEpp(EppAddress(i), kEppBytes), PatternPayload(EppAddress(i) + 0x7000, kEppBytes))
        << "EPP block " << i;
  }
}

// Replies of each kind that booter types wait for, late by more than the
// reply wait of the frame protocol (about 0.8 s), up to 3 s; and the lost
// acknowledge of a write whose header the motor took. A write acknowledge
// later than its 1 s gets the filler, and its block goes again.
INSTANTIATE_TEST_SUITE_P(
    Faults, ClassicLateReply,
    ::testing::Values(
        // The link test's write of booter type 0 is the first write acknowledge.
        LateRow{"Type0WriteAck850", 0, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 2, 850},
        LateRow{"Type0WriteAck2000", 0, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 2, 2000},
        LateRow{"Type1WriteAck2000", 1, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 1, 2000},
        LateRow{"Type2WriteAck850", 2, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 1, 850},
        LateRow{"Type2WriteAck2000", 2, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 1, 2000},
        LateRow{"Type3WriteAck850", 3, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 1, 850},
        LateRow{"Type4WriteAck2000", 4, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 1, 2000},
        LateRow{"Type5WriteAck3000", 5, sim::Fault::ReplyLate, Reply(motor::BL_WRITE_BLOCK), 1, 3000},
        LateRow{"Type1EppAck2000", 1, sim::Fault::ReplyLate, Reply(motor::BL_LOAD_EPP), 1, 2000},
        // Type 2: one erase completion per area, then two statuses per block;
        // the second block's first status, and its second one.
        LateRow{"Type2TransferDone2000", 2, sim::Fault::ReplyLate, Reply(motor::BL_DONE), 4, 2000},
        LateRow{"Type2FlashDone2000", 2, sim::Fault::ReplyLate, Reply(motor::BL_DONE), 5, 2000},
        // Type 0: the link test's two statuses come first.
        LateRow{"Type0TransferDone2000", 0, sim::Fault::ReplyLate, Reply(motor::BL_DONE), 4, 2000},
        LateRow{"Type1EppDone2000", 1, sim::Fault::ReplyLate, Reply(motor::BL_DONE), 2 * kBlocks + 2, 2000},
        // Types 0 and 4 acknowledge an erase when it is done, type 3 at once
        // and reports its end after it.
        LateRow{"Type0EraseAck2000", 0, sim::Fault::ReplyLate, Reply(motor::BL_ERASE), 1, 2000},
        LateRow{"Type4EraseAck2000", 4, sim::Fault::ReplyLate, Reply(motor::BL_ERASE), 1, 2000},
        LateRow{"Type3EraseAck2000", 3, sim::Fault::ReplyLate, Reply(motor::BL_ERASE), 0, 2000},
        LateRow{"Type5EraseDone2000", 5, sim::Fault::ReplyLate, Reply(motor::BL_DONE), 1, 2000},
        // The baud change that confirms the catch, and the info request of the checks.
        LateRow{"Type2BaudAnswer2000", 2, sim::Fault::ReplyLate, Reply(motor::BL_SET_BAUD), 0, 2000},
        LateRow{"Type4BaudAnswer3000", 4, sim::Fault::ReplyLate, Reply(motor::BL_SET_BAUD), 0, 3000},
        LateRow{"Type4InfoAnswer2000", 4, sim::Fault::ReplyLate, Reply(motor::BL_INFO), 0, 2000},
        LateRow{"Type3InfoAnswer2000", 3, sim::Fault::ReplyLate, Reply(motor::BL_INFO), 1, 2000},
        // Acknowledges lost after the motor took the header (it waits for the payload).
        LateRow{"Type0WriteAckLost", 0, sim::Fault::WriteAckLost, 0, 2, 0},
        LateRow{"Type2WriteAckLost", 2, sim::Fault::WriteAckLost, 0, 1, 0},
        LateRow{"Type4WriteAckLost", 4, sim::Fault::WriteAckLost, 0, 1, 0},
        LateRow{"Type1EppAckLost", 1, sim::Fault::WriteAckLost, 0, kBlocks, 0}),
    [](const ::testing::TestParamInfo<LateRow>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// Each reply tied to its exchange, and a motor that dies: Flashwright end to
// end against a bootloader that is not where the program thinks it is (it
// gave a payload up and reads frames again), replies doubled or
// late around booter type 2's erase and block read, and a motor that dies in
// the middle of the update.
constexpr std::uint32_t kTieBlockBytes = 512;
constexpr int kTieBlocks = 4;
constexpr std::uint32_t kTieFirst = 0x20000;
// Where the write frame hidden in a block's data would put its bytes.
constexpr std::uint32_t kForeignAddress = 0x700000;
constexpr std::uint8_t kForeignLengthField = 16;  // long-field booters take two bytes more
// A motor that stops answering is given up within this long of its last byte.
constexpr std::uint32_t kGiveUpMs = 30000;

struct TieRow {
  const char* name;
  int type;
  sim::FaultSwitch fault;
  std::uint8_t replyFirst = 0;       // the replies a reply fault counts
  std::uint32_t lateMs = 0;          // ReplyLate
  std::uint32_t doubledGapMs = 0;    // ReplyDoubled
  std::uint32_t payloadGapMs = 0;    // the bootloader gives a payload up after this pause (0: never)
  int foreignFrameBlock = -1;        // the block whose data begins with a write frame
  bool defaultsRecord = false;       // type 2 reads the motor type from its defaults record first
  int exitCode = 1;
  int blocksStored = kTieBlocks;     // the package's first blocks in flash afterwards
};

void PrintTo(const TieRow& row, std::ostream* os) { *os << row.name; }

std::uint32_t TieAddress(int block) { return kTieFirst + static_cast<std::uint32_t>(block) * kTieBlockBytes; }

// A block's data: the pattern, or a write frame to kForeignAddress with its
// bytes behind it, then bytes that begin no frame.
sim::Bytes TieBlock(const TieRow& row, int block) {
  sim::Bytes data = PatternPayload(TieAddress(block), kTieBlockBytes);
  if (block != row.foreignFrameBlock) return data;
  return WithFramesInFront(data, WriteFrameTo(kForeignAddress, kForeignLengthField));
}

using ClassicReplyTie = ClassicEndToEnd<TieRow>;

TEST_P(ClassicReplyTie, ExitCodeFlashAndTimeToGiveUp) {
  const TieRow row = GetParam();
  sim::Scenario sc;
  sc.bootloaderType = row.type;
  sc.hardwareType = row.type == 3 ? 3 : 1;
  sc.startInBootloader = true;
  sc.payloadGapMs = row.payloadGapMs;
  sc.faultReplyFirst = row.replyFirst;
  sc.replyLateMs = row.lateMs;
  sc.replyDoubledGapMs = row.doubledGapMs;
  sc.faults.push_back(row.fault);
  fwtest::ProgramFor program;
  if (row.defaultsRecord) program = fwtest::KeepsItsDefaultsRecord(sc);
  sc.memory.push_back({0x1F000, sim::Bytes(16, 0x5A)});
  PackageBuilder b;
  b.AddInfo(row.type, sc.hardwareType, program.firmwareId, "V1.00").AddErase(1).AddErase(2);
  for (int i = 0; i < kTieBlocks; ++i) b.AddData(TieAddress(i), TieBlock(row, i), program.dataType);
  const platform::ProcessResult r = Update(sc, b);
  const std::uint32_t end = platform::GetTickCount();
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
  EXPECT_GE(motor->FaultStrikes(row.fault.fault), 1) << "the fault struck";

  for (int i = 0; i < kTieBlocks; ++i) {
    const sim::Bytes expected = i < row.blocksStored ? TieBlock(row, i) : sim::Bytes(kTieBlockBytes, 0xFF);
    EXPECT_EQ(motor->ReadMemory(TieAddress(i), kTieBlockBytes), expected) << "block " << i;
  }
  if (row.foreignFrameBlock >= 0) {
    // The data never reached a bootloader that reads frames.
    const std::vector<sim::WriteRecord> writes = motor->Writes();
    EXPECT_TRUE(std::none_of(writes.begin(), writes.end(),
                             [](const sim::WriteRecord& w) { return w.address == kForeignAddress; }));
  }
  if (row.exitCode == 112) {
    std::uint32_t lastByte = 0;
    for (const sim::ByteRecord& rec : motor->Log()) {
      if (rec.direction == sim::Direction::ToProgram) lastByte = rec.timeMs;
    }
    EXPECT_LE(end - lastByte, kGiveUpMs) << "from the motor's last byte to the program's end";
  }
}

const std::uint8_t kEraseReply = motor::BL_FRAME_BASE + motor::BL_ERASE;
const std::uint8_t kReadReply = motor::BL_FRAME_BASE + motor::BL_READ_BLOCK;
const std::uint8_t kWriteReply = motor::BL_FRAME_BASE + motor::BL_WRITE_BLOCK;

INSTANTIATE_TEST_SUITE_P(
    Faults, ClassicReplyTie,
    ::testing::Values(
        // The third block's acknowledge comes 3.5 s late, inside the program's
        // window but after its wait, to a bootloader that gave the payload up
        // after 3 s: the block's data, whose write frame it would carry out,
        // must not reach it, and the block must still end up written.
        TieRow{"Type3PayloadGivenUpWithAFrameInIt", 3, {sim::Fault::ReplyLate, 1, 2}, kWriteReply, 3500, 0, 3000, 2},
        // Booter type 2's erase acknowledge doubled: back to back, its copy
        // 6 s later, or held back 5 s behind the second area's.
        TieRow{"Type2EraseAckDoubled", 2, {sim::Fault::ReplyDoubled, 1, 0}, kEraseReply},
        TieRow{"Type2EraseAckCopy6sLater", 2, {sim::Fault::ReplyDoubled, 1, 0}, kEraseReply, 0, 6000},
        TieRow{"Type2SecondEraseAckCopyHeldBack5s", 2, {sim::Fault::ReplyDoubled, 1, 1}, kEraseReply, 0, 5000},
        // Its block read before the erase: the reply (with the block behind
        // it) 5 s late, or doubled.
        TieRow{"Type2BlockReadLate5s", 2, {sim::Fault::ReplyLate, 1, 0}, kReadReply, 5000, 0, 0, -1, true},
        TieRow{"Type2BlockReadDoubled", 2, {sim::Fault::ReplyDoubled, 1, 0}, kReadReply, 0, 0, 0, -1, true},
        // Dead at the third block's header: the two before it are written.
        TieRow{"Type3DiesAtAHeader", 3, {sim::Fault::DiesAtWriteHeader, 1, 2}, 0, 0, 0, 0, -1, false, 112, 2},
        TieRow{"Type5DiesAtAHeader", 5, {sim::Fault::DiesAtWriteHeader, 1, 2}, 0, 0, 0, 0, -1, false, 112, 2}),
    [](const ::testing::TestParamInfo<TieRow>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A block is written once per erase, its data goes only to a bootloader that
// waits for it, and no run ends with the bootloader waiting for a payload:
// Flashwright end to end against a bootloader that never gives a payload up
// (but where a row says so), with one fault on the line or in the catch.
// After a failed run the program is started again at once on the same motor,
// whose bootloader the catch of booter types 2 to 4 had moved to 57600 baud.
constexpr std::uint32_t kOnceBlockBytes = 256;
constexpr int kOnceBlocks = 4;
constexpr std::uint8_t kOnceAreas[] = {1, 2};
// Where the frames hidden in a block's data would erase and write.
constexpr std::uint8_t kForeignArea = 7;
constexpr std::uint32_t kForeignWrite = 0x070000;

struct OnceRow {
  const char* name;
  int type;
  sim::FaultSwitch fault;
  std::uint8_t replyFirst = 0;     // the replies a reply fault counts
  std::uint32_t lateMs = 0;        // ReplyLate, CatchAnswerLate
  std::uint32_t payloadGapMs = 0;  // the bootloader gives a payload up after this pause (0: never)
  int framesBlock = -1;            // the block whose data holds whole request frames
  bool fromFirmware = false;       // the motor runs its firmware: the catch goes the whole way
  // Erases and programming that take their time, so that the update is
  // waiting for a reply when the catch's late answer comes.
  bool slowFlash = false;
  int exitCode = 1;
  int intactBlocks = kOnceBlocks;  // the first blocks the failed run left as the package has them
};

void PrintTo(const OnceRow& row, std::ostream* os) { *os << row.name; }

std::uint32_t OnceAddress(int type, int block) {
  return FirstAddress(type) + static_cast<std::uint32_t>(block) * kOnceBlockBytes;
}

// A block's data: the pattern, or an erase of area 7 and a write of 16 bytes
// to 0x070000 with its data, then bytes that begin no frame.
sim::Bytes OnceBlock(const OnceRow& row, int block) {
  const sim::Bytes data = PatternPayload(OnceAddress(row.type, block), kOnceBlockBytes);
  if (block != row.framesBlock) return data;
  sim::Bytes frames = sim::CommandFrame(motor::BL_ERASE, {kForeignArea});
  const sim::Bytes write = WriteFrameTo(kForeignWrite, 16);
  frames.insert(frames.end(), write.begin(), write.end());
  return WithFramesInFront(data, frames);
}

class ClassicWriteOnce : public ClassicEndToEnd<OnceRow> {
 protected:
  // What the motor holds and did after `runs` runs: the first `intact` blocks
  // as the package has them, the blocks after `broken` still erased; no write
  // met cells that were not erased, nothing outside the package written, and
  // each of the package's areas erased once a run, none other.
  void ExpectMotor(const OnceRow& row, int runs, int intact, int broken) {
    for (int i = 0; i < kOnceBlocks; ++i) {
      const sim::Bytes flash = motor->ReadMemory(OnceAddress(row.type, i), kOnceBlockBytes);
      if (i < intact) {
        EXPECT_EQ(flash, OnceBlock(row, i)) << "block " << i;
      } else if (i > broken) {
        EXPECT_EQ(flash, sim::Bytes(kOnceBlockBytes, 0xFF)) << "block " << i;
      }
    }
    for (const sim::WriteRecord& w : motor->Writes()) {
      EXPECT_FALSE(w.unerased) << "a second write without an erase between at " << w.address;
      if (!w.stored) continue;
      bool ours = false;
      for (int i = 0; i < kOnceBlocks; ++i) ours = ours || w.address == OnceAddress(row.type, i);
      EXPECT_TRUE(ours) << "a write outside the package at " << w.address;
    }
    std::map<int, int> erased;
    for (const sim::EraseRecord& e : motor->Erases()) ++erased[e.sectorForm ? -1 : e.area];
    std::map<int, int> expected;
    for (std::uint8_t area : kOnceAreas) expected[area] = runs;
    EXPECT_EQ(erased, expected) << "erases of each area";
  }
};

TEST_P(ClassicWriteOnce, ExitCodeFlashAndANewRunAtOnce) {
  const OnceRow row = GetParam();
  sim::Scenario sc;
  sc.bootloaderType = row.type;
  sc.hardwareType = row.type == 3 ? 3 : 1;
  sc.booterVersion = 20;  // booter type 1 without the header check of its first block
  sc.startInBootloader = !row.fromFirmware;
  sc.payloadGapMs = row.payloadGapMs;
  sc.payloadLostBytes = 1;
  sc.faultReplyFirst = row.replyFirst;
  sc.replyLateMs = row.lateMs;
  sc.faults.push_back(row.fault);
  if (row.slowFlash) {
    sc.eraseMs = 1500;
    sc.flashWriteMs = 800;
  }
  // Something to erase in area 1, beyond the blocks.
  sc.memory.push_back({0x1F000, sim::Bytes(16, 0x5A)});
  PackageBuilder b;
  b.AddInfo(row.type, sc.hardwareType, 0x0042, "V1.00");
  for (std::uint8_t area : kOnceAreas) b.AddErase(area);
  for (int i = 0; i < kOnceBlocks; ++i) b.AddData(OnceAddress(row.type, i), OnceBlock(row, i));

  const platform::ProcessResult r = Update(sc, b);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
  EXPECT_GE(motor->FaultStrikes(row.fault.fault), 1) << "the fault struck";
  ExpectMotor(row, 1, row.intactBlocks, row.intactBlocks);
  if (row.exitCode == 1) return;
  // The catch of booter types 2 to 4 raised the link to 57600 baud; the
  // failed run leaves the bootloader at its catch rate, where the new run's
  // catch greets it.
  const std::vector<sim::ModeChange> modes = motor->ModeHistory();
  const bool raised = std::any_of(modes.begin(), modes.end(), [](const sim::ModeChange& m) {
    return m.mode == sim::MotorMode::Bootloader && m.baud == motor::UpdateBaudTable[4];
  });
  EXPECT_EQ(raised, row.type >= 2 && row.type <= 4) << "the link ran at 57600 baud";
  EXPECT_EQ(motor->ListenBaud(), motor::CatchTable[static_cast<std::size_t>(row.type)].catchBaud)
      << "the bootloader's rate after the failed run";

  const platform::ProcessResult again = RunAgain();
  ASSERT_TRUE(again.started);
  EXPECT_EQ(again.exitCode, 1) << again.output;
  ExpectMotor(row, 2, kOnceBlocks, kOnceBlocks);
}

const std::uint8_t kAckReply = motor::BL_FRAME_BASE + motor::BL_WRITE_BLOCK;

INSTANTIATE_TEST_SUITE_P(
    Faults, ClassicWriteOnce,
    ::testing::Values(
        // One byte of the second block's payload lost on the line: the filler
        // completes the payload, which the bootloader stores shifted. Booter
        // type 2 refuses it by its check word, and the block goes again.
        OnceRow{"Type1PayloadByteLost", 1, {sim::Fault::PayloadBytesLost, 1, 1}, 0, 0, 0, -1, false, false, 112, 1},
        OnceRow{"Type2PayloadByteLost", 2, {sim::Fault::PayloadBytesLost, 1, 1}},
        OnceRow{"Type3PayloadByteLost", 3, {sim::Fault::PayloadBytesLost, 1, 1}, 0, 0, 0, -1, false, false, 112, 1},
        OnceRow{"Type4PayloadByteLost", 4, {sim::Fault::PayloadBytesLost, 1, 1}, 0, 0, 0, -1, false, false, 112, 1},
        OnceRow{"Type5PayloadByteLost", 5, {sim::Fault::PayloadBytesLost, 1, 1}, 0, 0, 0, -1, false, false, 112, 1},
        // The third block's acknowledge 3.5 s late, to a bootloader that gave
        // the payload up after 3 s: the data, an erase of area 7 and a write
        // to 0x070000, must not reach it.
        OnceRow{"Type3AckLateBeforeFrames", 3, {sim::Fault::ReplyLate, 1, 2}, kAckReply, 3500, 3000, 2},
        OnceRow{"Type5AckLateBeforeFrames", 5, {sim::Fault::ReplyLate, 1, 2}, kAckReply, 3500, 3000, 2},
        // Type 4: the second block's acknowledge damaged ends the run at once.
        OnceRow{"Type4AckBadChecksum", 4, {sim::Fault::ReplyBadChecksum, 1, 1}, kAckReply, 0, 0, -1, false, false, 112, 1},
        OnceRow{"Type4NoiseBeforeAck", 4, {sim::Fault::NoiseBeforeReply, 1, 1}, kAckReply, 0, 0, -1, false, false, 112, 1},
        // The catch's answer 3 s and 5 s late, after a greeting caught the bootloader.
        OnceRow{"Type1CatchAnswerLate3000", 1, {sim::Fault::CatchAnswerLate, 1, 0}, 0, 3000, 0, -1, true, true},
        OnceRow{"Type5CatchAnswerLate5000", 5, {sim::Fault::CatchAnswerLate, 1, 0}, 0, 5000, 0, -1, true, true}),
    [](const ::testing::TestParamInfo<OnceRow>& p) { return std::string(p.param.name); });

}  // namespace
