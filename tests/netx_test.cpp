// The netX road against the simulated motor's netX module: the module
// commands, the console lines in their order and form, the images in RAM and
// flash, the progress reports, and each error path; the console answers
// that the road parses (DUMP, the second stage's lines) against a scripted
// peer byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "tests/LoaderPeer.h"
#include "tests/RoadBench.h"
#include "tests/TestClock.h"

using roadtest::RoadBench;
using roadtest::StatusList;

namespace {

// Port number handed to every RoadBench in this file; the PeerBench tests open
// loadertest::kTestPort instead.
constexpr int kPort = 43;
// The console is driven by fixed 100 ms pauses that the motor's echo must
// beat: two and a half times faster leaves a loaded machine 40 real ones.
constexpr double kScale = fwtest::ClockSpeedUp(2.5);

// CRC-16/IBM-3740 (polynomial 0x1021, start 0xFFFF), bit by bit.
std::uint16_t Crc16Ccitt(const std::vector<std::uint8_t>& data) {
  // Starts at 0xFFFF with no final XOR, so empty data gives 0xFFFF and "123456789" gives 0x29B1,
  // as ImageCrcOfTheStandardCheckString asserts.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    // The byte goes into the high half of the register, since this CRC runs most significant bit
    // first with no reflection; the cast drops anything above 16 bits.
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    // For each of the eight bits, a set top bit means shift and XOR the polynomial; otherwise just
    // shift. The cast discards the bit shifted out of position 15.
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Eight upper-case, zero-padded hex digits, the form of the console's addresses and lengths; the
// whole firmware of 9000 + 9000 + 700 = 18700 bytes prints as "0000490C".
std::string Hex8(std::uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%08X", v);
  return t;
}
// Four upper-case hex digits, the form of the CRC field on a LOAD line; the stage's CRC and the
// firmware's each fit in 16 bits.
std::string Hex4(std::uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%04X", v);
  return t;
}

// Concatenates the parts in order with nothing between them, the image the road is expected to
// build from blocks of one type.
std::vector<std::uint8_t> Join(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Firmware pieces larger than 4096 bytes each, so that an image assembled in
// 4096 bytes per package block would not hold them.
const std::vector<std::vector<std::uint8_t>> kFirmwareParts = {
    fwtools::PatternPayload(0x10000, 9000), fwtools::PatternPayload(0x20000, 9000), fwtools::PatternPayload(0x30000, 700)};
// 1025 = 2 x 512 + 1 bytes, so the stage goes out in three chunks and reports 0, 51200 / 1025 =
// 49, 102400 / 1025 = 99, then 100.
const std::vector<std::vector<std::uint8_t>> kStageParts = {fwtools::PatternPayload(0x50000, 1025)};

// Six blocks in all: one stage, three firmware and one release-notes block, the count BlockCount()
// is expected to keep. The stage is added first, yet the expected console lines load the firmware
// first.
fwtools::PackageBuilder NetxPackage() {
  fwtools::PackageBuilder p;
  // Boot type 6 matches NetxMotor's bootloaderType and the 6 carried by the final LS_DONE and
  // LS_FAILED reports.
  p.AddInfo(6, 1, 0x0301, "NX3.01");
  p.Add(TYPE_NETXBOOT, 0, 0, kStageParts[0]);
  for (const auto& part : kFirmwareParts) p.Add(TYPE_NETXFMW, 0, 0, part);
  // Not part of either netX image; it only adds to the block count.
  p.Add(TYPE_RELNOTES, 0, 0, {'n', 'o', 't', 'e', 's'});
  return p;
}

// The simulated netX holds 0x45 in its reset-control word, the value the DUMP answers return and
// the FILLs that follow write back with a high bit set (80000045, 90000045).
sim::Scenario NetxMotor() {
  sim::Scenario sc;
  sc.bootloaderType = 6;
  sc.netxResetControl = 0x00000045;
  return sc;
}

// The console lines of one whole road, as the road must write them.
std::vector<std::string> ExpectedLines(std::uint32_t fwLength, std::uint16_t fwCrc, std::uint32_t stageLength,
                                       std::uint16_t stageCrc) {
  // The order: ten set-up FILLs, the firmware LOAD at 0x80000000, then the stage LOAD at 0x8000,
  // the parameter block at 0x17F00 to 0x17F20 (0x17F14 and 0x17F18 repeat the firmware's address
  // and length), the CALL of the stage with that block, and three DUMP and FILL rounds on
  // 1C000200.
  return {
      "FILL 1C005830 00000001", "FILL 1C005104 BFFFFFFC", "FILL 1C00510C 00480001", "FILL 1C005110 00000001",
      "FILL 1C00510C 00000000", "FILL 1C005110 00000000", "FILL 1C005830 00000000", "FILL 1C000140 00000000",
      "FILL 1C000144 00A12151", "FILL 1C000140 030D0001",
      "LOAD 80000000 " + Hex8(fwLength) + " " + Hex4(fwCrc),
      "LOAD 00008000 " + Hex8(stageLength) + " " + Hex4(stageCrc),
      "FILL 00017F00 FFFFFFFF", "FILL 00017F04 00017F0C", "FILL 00017F08 00000000", "FILL 00017F0C 00010000",
      "FILL 00017F10 00000000", "FILL 00017F14 80000000", "FILL 00017F18 " + Hex8(fwLength),
      "FILL 00017F1C 00000002", "FILL 00017F20 00000000",
      "CALL 00008000 00017F00",
      "DUMP 1C000200", "FILL 1C000200 80000045", "FILL 1C000208 00002710",
      "DUMP 1C000200", "FILL 1C000200 80000045", "FILL 1C00020C 00002710",
      "DUMP 1C000200", "FILL 1C000200 90000045",
  };
}

// The lines with immediate repeats dropped: a line the console's echo missed
// (a loaded machine) is sent again, which the road is allowed to do.
std::vector<std::string> Collapsed(const std::vector<std::string>& lines) {
  // Drops only immediate repeats. A line that returns after another line stays, which the repeated
  // "DUMP 1C000200" in the expected list relies on.
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (out.empty() || out.back() != l) out.push_back(l);
  }
  return out;
}

// Counts every match, overlapping ones included, because the search restarts one element past each
// match.
std::size_t Occurrences(const sim::Bytes& hay, const sim::Bytes& needle) {
  std::size_t n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// Each test runs on the sped-up clock, and TearDown puts it back to 1.0. This also undoes a test's
// own SetClockScale, such as the 20x in CallGivesUpAfterTenSecondsOfSilence.
class NetxRoad : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockScale(kScale); }
  void TearDown() override { platform::SetClockScale(1.0); }
};

// The whole road is run once on the simulated motor. The test then checks the lines the motor
// received, its memory and flash, the bytes sent, every status report and the timing of those
// bytes.
TEST_F(NetxRoad, WholeRoadLoadsTheImagesAndLeavesTheFirmwareFlashed) {
  RoadBench bench(NetxMotor(), kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(NetxPackage()));
  // Run must report success within its limit, or none of the checks that follow would mean
  // anything.
  ASSERT_TRUE(bench.Run(120000));
  sim::SimMotor& motor = bench.motor;

  const auto firmware = Join(kFirmwareParts);
  const auto stage = Join(kStageParts);
  // Echo retries may repeat a line, so the received lines are compared only after collapsing.
  EXPECT_EQ(Collapsed(motor.NetxLines()), ExpectedLines(static_cast<std::uint32_t>(firmware.size()), Crc16Ccitt(firmware),
                                             static_cast<std::uint32_t>(stage.size()), Crc16Ccitt(stage)));
  // The images must be found at the addresses the two LOAD lines named.
  EXPECT_EQ(motor.NetxMemory(0x80000000u, static_cast<std::uint32_t>(firmware.size())), firmware);
  EXPECT_EQ(motor.NetxMemory(0x8000u, static_cast<std::uint32_t>(stage.size())), stage);
  // The flash holds exactly the joined firmware, 18700 bytes, not the stage.
  EXPECT_EQ(motor.NetxFlash(), firmware) << "the second stage flashed the firmware its parameter block named";
  EXPECT_EQ(motor.NetxResets(), 1);
  EXPECT_TRUE(motor.WaitForMode(sim::MotorMode::Firmware, 2000)) << "the netX reset restarts the firmware";
  EXPECT_EQ(bench.port.GetBaudRate(), 115200);

  // The three module commands before the erase: 0x83, address 0xFF, length
  // 8, word 0x02000000 and the guard word, each byte with its complement.
  sim::Bytes commands;
  // One frame is built per guard word, and the frames are concatenated. The whole run must appear
  // exactly once in what the motor received, so a repeated or partial command sequence fails.
  for (std::uint32_t guard : motor::NETX_GUARD_WORDS) {
    // Each byte after the three leading 0x83 is followed by its complement, as with 0x08 then
    // 0xF7.
    sim::Bytes t = {0x83, 0x83, 0x83, 0xFF, 0x00, 0x08, 0xF7, 0x02, 0xFD, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF};
    // Shifts of 24, 16, 8 and 0 send the guard word most significant byte first. For example,
    // 0x12345678 becomes 12 ED 34 CB 56 A9 78 87.
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto b = static_cast<std::uint8_t>(guard >> shift);
      t.push_back(b);
      t.push_back(static_cast<std::uint8_t>(255 - b));
    }
    t.push_back(0xAA);
    t.push_back(0xAA);
    commands.insert(commands.end(), t.begin(), t.end());
  }
  const sim::Bytes sent = motor.ProgramBytes(false);
  EXPECT_EQ(Occurrences(sent, commands), 1u);
  // "*#" must be found exactly once in the same byte stream.
  EXPECT_EQ(Occurrences(sent, {'*', '#'}), 1u) << "the console is woken once";

  const auto statuses = bench.status.List();
  // Erase progress must come in exact steps of ten from 0 to 100.
  EXPECT_EQ(bench.status.Values(LS_ERASE_PROGRESS),
            (std::vector<std::intptr_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // Firmware load: one report at the start of every 512-byte chunk, then 100;
  // then the same for the second stage (1025 bytes: 0, 49, 99, 100).
  std::vector<std::intptr_t> load;
  // For 18700 bytes, j runs 0, 512, up to 18432, 37 reports in all. The second is 51200 / 18700 =
  // 2 in integer division. The products stay far below the 32-bit limit.
  for (std::uint32_t j = 0; j < firmware.size(); j += 512) load.push_back(static_cast<std::intptr_t>(j * 100 / firmware.size()));
  load.push_back(100);
  for (std::intptr_t v : {0, 49, 99, 100}) load.push_back(v);
  EXPECT_EQ(bench.status.Values(LS_TRANSFER), load);
  // Flash progress comes only from the second stage's progress lines, four of them in this
  // scenario.
  EXPECT_EQ(bench.status.Values(LS_NETX_FLASH_PROGRESS), (std::vector<std::intptr_t>{25, 50, 75, 100}));
  ASSERT_GE(statuses.size(), 2u);
  // A good road ends with two done reports: the second-to-last carries 0 and the last carries 6.
  EXPECT_EQ(statuses[statuses.size() - 2], (std::pair<int, std::intptr_t>{LS_DONE, 0}));
  EXPECT_EQ(statuses.back(), (std::pair<int, std::intptr_t>{LS_DONE, 6}));
  EXPECT_EQ(bench.status.Values(LS_FAILED).size(), 0u);
  // After the road the loader is still running, and the netX blocks have not been removed from its
  // list.
  EXPECT_TRUE(bench.loader.IsRunning());
  EXPECT_EQ(bench.loader.BlockCount(), 6) << "the netX blocks stay in the list";

  // Console lines go out one byte per write, each after a 1 ms sleep, and
  // each line is followed by a 100 ms pause: the ten set-up lines take at
  // least 10 x (100 + 23) ms from the first byte of the first to the first
  // byte of the LOAD line (without byte mode about 1000 ms). The images go
  // out in writes of up to 512 bytes.
  std::vector<sim::ByteRecord> heard;
  // Only bytes going to the motor are kept, each with its time, so positions in heard are
  // positions in the outgoing stream.
  for (const sim::ByteRecord& r : motor.Log()) {
    if (r.direction == sim::Direction::ToMotor) heard.push_back(r);
  }
  // Returns the record of the first byte of text within heard, or heard.end() when text is absent.
  auto find = [&heard](const std::string& text) {
    return std::search(heard.begin(), heard.end(), text.begin(), text.end(),
                       [](const sim::ByteRecord& r, char c) { return r.byte == static_cast<std::uint8_t>(c); });
  };
  // The trailing "\n" ties the match to the whole first line rather than a prefix of a later one.
  const auto firstFill = find("FILL 1C005830 00000001\n");
  const auto firstLoad = find("LOAD 80000000");
  ASSERT_NE(firstFill, heard.end());
  ASSERT_NE(firstLoad, heard.end());
  // Ten lines of 23 bytes each, plus a 100 ms pause per line, give at least 10 x 123 = 1230 ms;
  // the bound of 1150 leaves some slack.
  EXPECT_GE(firstLoad->timeMs - firstFill->timeMs, 1150u) << "byte mode for the command lines";
  // Matching a 1024-byte prefix places the image's first byte without being fooled by a short run
  // of equal bytes elsewhere.
  auto imageStart = std::search(heard.begin(), heard.end(), firmware.begin(), firmware.begin() + 1024,
                                [](const sim::ByteRecord& r, std::uint8_t b) { return r.byte == b; });
  ASSERT_NE(imageStart, heard.end());
  // From byte 1 to byte 512 is 511 bytes. At 1 ms per byte that would take at least 511 ms, so
  // under 400 ms shows the image went out in bulk.
  EXPECT_LT((imageStart + 512)->timeMs - (imageStart + 1)->timeMs, 400u) << "no byte mode for the image";
}

// Assembly alone, without running the road: the image must be the three firmware payloads back to
// back, 18700 bytes. Each block assembled adds one to the sent-block count, and no block is
// removed.
TEST_F(NetxRoad, AssemblyIsExactlyThePayloadsWithTheirCrc) {
  RoadBench bench(NetxMotor(), kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(NetxPackage()));
  const int sentBefore = bench.loader.GetDataBlocksSent();
  const std::uint32_t length = bench.loader.AssembleImage(TYPE_NETXFMW);
  const auto firmware = Join(kFirmwareParts);
  EXPECT_EQ(length, firmware.size());
  EXPECT_EQ(bench.loader.AssembledImage(), firmware);
  EXPECT_EQ(bench.loader.GetImageCrc(), Crc16Ccitt(firmware));
  EXPECT_EQ(bench.loader.GetDataBlocksSent(), sentBefore + 3);
  EXPECT_EQ(bench.loader.BlockCount(), 6);
  // A type without blocks gives an empty image.
  EXPECT_EQ(bench.loader.AssembleImage(TYPE_MAX10), 0u);
  EXPECT_TRUE(bench.loader.AssembledImage().empty());
}

// The image CRC of the standard check string, cut over two blocks, is the
// check value of CRC-16/IBM-3740.
TEST_F(NetxRoad, ImageCrcOfTheStandardCheckString) {
  RoadBench bench(NetxMotor(), kPort);
  ASSERT_TRUE(bench.started);
  fwtools::PackageBuilder p;
  p.AddInfo(6, 1, 0x0301, "NX3.01");
  p.Add(TYPE_NETXFMW, 0, 0, {'1', '2', '3', '4'});
  p.Add(TYPE_NETXFMW, 0, 0, {'5', '6', '7', '8', '9'});
  ASSERT_TRUE(bench.Load(p));
  // The two blocks of 4 and 5 bytes join into the nine-byte check string.
  EXPECT_EQ(bench.loader.AssembleImage(TYPE_NETXFMW), 9u);
  EXPECT_EQ(bench.loader.GetImageCrc(), 0x29B1);
  const std::string check = "123456789";
  EXPECT_EQ(Crc16Ccitt(std::vector<std::uint8_t>(check.begin(), check.end())), 0x29B1) << "the tests' own CRC";
}

TEST_F(NetxRoad, HexDigitValueTakesUpperCaseOnly) {
  const struct {
    char c;
    int value;
  } rows[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 255}, {'f', 255}, {'G', 255}, {' ', 255}, {':', 255}, {'\0', 255}};
  // The character is printed as a number so that a blank or a '\0' shows up in a failure message.
  for (const auto& r : rows) EXPECT_EQ(TVexLoad::HexDigitValue(r.c), r.value) << "character " << int(r.c);
}

// ---- Error paths of the whole road ----

struct ErrorRow {
  const char* name;
  sim::Fault fault;
  int count;
  // True when a CALL line reached the motor.
  bool called;  // the second stage was started
  // True when the netX was reset exactly once.
  bool reset;   // the reset sequence went out
};
// Lets gtest print the row by its name rather than as raw bytes.
void PrintTo(const ErrorRow& r, std::ostream* os) { *os << r.name; }

// Inherits NetxRoad's clock speed-up and reset, so each parameter row runs on the same scaled
// clock.
class NetxRoadErrors : public NetxRoad, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(NetxRoadErrors, EndTheRunWithAFailureAndNeverWithDone) {
  const ErrorRow row = GetParam();
  sim::Scenario sc = NetxMotor();
  // The row's fault and count go into the scenario before the motor starts.
  sc.faults.push_back({row.fault, row.count, 0});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(NetxPackage()));
  ASSERT_TRUE(bench.Run(120000));

  const StatusList statuses = bench.status.List();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), (std::pair<int, std::intptr_t>{LS_FAILED, 6}));
  // Not even the LS_DONE with 0 that comes before success may appear.
  EXPECT_TRUE(bench.status.Values(LS_DONE).empty()) << "no done report of any kind";
  EXPECT_EQ(bench.motor.NetxResets(), row.reset ? 1 : 0);
  bool called = false;
  // rfind with start 0 is a prefix test, so only lines that begin with "CALL" count.
  for (const std::string& line : bench.motor.NetxLines()) called |= line.rfind("CALL", 0) == 0;
  EXPECT_EQ(called, row.called);
  const auto log = bench.loader.LoaderLogLines();
  // The trailing blank is part of the log line as it is matched; no failed run may reach the
  // NETX_FINAL state.
  EXPECT_EQ(std::count(log.begin(), log.end(), "state = NETX_FINAL "), 0);
}

// The first three faults stop the road before the CALL. A failing or silent stage still gets the
// reset. An answer that can never be read stops it after the CALL with no reset.
INSTANTIATE_TEST_SUITE_P(
    Faults, NetxRoadErrors,
    ::testing::Values(ErrorRow{"WrongEcho", sim::Fault::NetxWrongEcho, -1, false, false},
                      ErrorRow{"LoadAnsweredWithQuestionMark", sim::Fault::NetxLoadRefused, -1, false, false},
                      ErrorRow{"ConsoleTalksDuringTheImage", sim::Fault::NetxLoadChatter, -1, false, false},
                      ErrorRow{"SecondStageEndsInError", sim::Fault::NetxStageError, -1, true, true},
                      ErrorRow{"SilentSecondStage", sim::Fault::NetxStageSilent, -1, true, true},
                      ErrorRow{"DumpNeverReadable", sim::Fault::NetxBadDump, -1, true, false}),
    [](const ::testing::TestParamInfo<ErrorRow>& p) { return std::string(p.param.name); });

// Two wrong echoes cost two retries of the first FILL. The third send is taken, the same three-try
// limit FillIsDone shows, and the road still ends done.
TEST_F(NetxRoad, WrongEchoTwiceIsRetriedAndTheRoadGoesOn) {
  sim::Scenario sc = NetxMotor();
  sc.faults.push_back({sim::Fault::NetxWrongEcho, 2, 0});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(NetxPackage()));
  ASSERT_TRUE(bench.Run(120000));
  EXPECT_EQ(bench.status.List().back(), (std::pair<int, std::intptr_t>{LS_DONE, 6}));
  const auto lines = bench.motor.NetxLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "FILL 1C005830 00000001");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], lines[0]) << "the third try of the first FILL succeeds";
}

TEST_F(NetxRoad, AnUnreadableDumpIsTriedAgainAndNoGuessedValueIsWrittenBack) {
  sim::Scenario sc = NetxMotor();
  sc.faults.push_back({sim::Fault::NetxBadDump, 1, 0});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(NetxPackage()));
  ASSERT_TRUE(bench.Run(120000));
  EXPECT_EQ(bench.status.List().back(), (std::pair<int, std::intptr_t>{LS_DONE, 6}));
  std::vector<std::string> resetLines;
  int dumps = 0;
  for (const std::string& l : bench.motor.NetxLines()) {
    // Only the DUMPs and FILLs on the reset-control word are kept.
    if (l.find("1C000200") == std::string::npos) continue;
    resetLines.push_back(l);
    // The comparison adds 1 for each DUMP line.
    dumps += l == "DUMP 1C000200";
  }
  // A clean road sends three DUMPs, so a fourth shows that the unreadable answer was asked for
  // again.
  EXPECT_GE(dumps, 4) << "the unreadable answer was asked again";
  // Only values from readable answers (0x45 with the watchdog or reset bit) were written back.
  EXPECT_EQ(Collapsed(resetLines), (std::vector<std::string>{"DUMP 1C000200", "FILL 1C000200 80000045",
                                                             "DUMP 1C000200", "FILL 1C000200 80000045",
                                                             "DUMP 1C000200", "FILL 1C000200 90000045"}));
}

// A garbled progress line yields no report: the first (25) is missing, the later three still
// arrive, and the road ends done.
TEST_F(NetxRoad, AGarbledProgressLineReportsNothingAndTheRoadEndsDone) {
  sim::Scenario sc = NetxMotor();
  sc.faults.push_back({sim::Fault::NetxBadProgress, 1, 0});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(NetxPackage()));
  ASSERT_TRUE(bench.Run(120000));
  EXPECT_EQ(bench.status.Values(LS_NETX_FLASH_PROGRESS), (std::vector<std::intptr_t>{50, 75, 100}));
  EXPECT_EQ(bench.status.List().back(), (std::pair<int, std::intptr_t>{LS_DONE, 6}));
}

// A package holding only the stage must fail the road, and no LOAD line may be sent.
TEST_F(NetxRoad, WithoutFirmwareBlocksTheLoadIsRefused) {
  RoadBench bench(NetxMotor(), kPort);
  ASSERT_TRUE(bench.started);
  fwtools::PackageBuilder p;
  p.AddInfo(6, 1, 0x0301, "NX3.01");
  p.Add(TYPE_NETXBOOT, 0, 0, kStageParts[0]);
  ASSERT_TRUE(bench.Load(p));
  ASSERT_TRUE(bench.Run(120000));
  EXPECT_EQ(bench.status.List().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 6}));
  // substr of a line shorter than four characters gives the whole line, which still differs from
  // "LOAD".
  for (const std::string& l : bench.motor.NetxLines()) EXPECT_NE(l.substr(0, 4), "LOAD") << "nothing was loaded";
}

// ---- Console answers against a scripted peer ----

// The loader on a pseudo-terminal whose other end a test script plays.
struct PeerBench {
  // Members are built in declaration order: the scratch folder, the pseudo-terminal, the peer on
  // its far end, the port, the recorder, and last the loader, which takes the port and the
  // recorder.
  PeerBench() : port(loadertest::kTestPort, 115200, 8192), loader(&port, status) {}
  // A package whose firmware image is these bytes.
  bool LoadFirmware(const std::vector<std::uint8_t>& image) {
    fwtools::PackageBuilder p;
    p.AddInfo(6, 1, 0x0301, "NX3.01");
    p.Add(TYPE_NETXFMW, 0, 0, image);
    const std::string file = (dir / "package.zpk").string();
    if (!dir.Ok() || !p.WriteFile(file)) return false;
    loader.LoadPackage(file);
    return true;
  }
  fwtest::ScratchDir dir{"fw_netxpeer_"};
  loadertest::MappedPty line;
  loadertest::ScriptedPeer peer{line.pty};
  TSerCom port;
  roadtest::StatusRecorder status;
  roadtest::RoadLoad loader;
};

// Converts text to the byte form the peer's script and counts use.
loadertest::Bytes Text(const std::string& s) { return loadertest::Bytes(s.begin(), s.end()); }

// Each reply is scripted three times, so a retry gets the same answer. A readable reply must be
// accepted after one request; any other must throw int after three.
TEST_F(NetxRoad, DumpTakesTheEightDigitsAfterTheFirstColonBehindTheEcho) {
  struct Row {
    const char* name;
    std::string reply;
    bool ok;
    std::uint32_t value;
  } rows[] = {
      {"echo, then address, colon, blank, eight digits", "DUMP 1C000200\r\n1C000200: 0000ABCD\r\n", true, 0x0000ABCD},
      {"a second colon line is not added", "DUMP 1C000200\r\n1C000200: 00000001\r\n1C000204: 00000002\r\n", true, 1},
      {"lower-case digits", "DUMP 1C000200\r\n1C000200: 0000abcd\r\n", false, 0},
      {"seven digits", "DUMP 1C000200\r\n1C000200: 0000ABC\r\n", false, 0},
      {"nine digits", "DUMP 1C000200\r\n1C000200: 0000ABCDE\r\n", false, 0},
      {"no blank after the colon", "DUMP 1C000200\r\n1C000200:0000ABCD\r\n", false, 0},
      {"no colon", "DUMP 1C000200\r\n1C000200 0000ABCD\r\n", false, 0},
      {"reply cut after the colon", "DUMP 1C000200\r\n1C000200:", false, 0},
      {"no echo", "1C000200: 0000ABCD\r\n", false, 0},
      {"the echo of another address", "DUMP 1C000208\r\n1C000208: 0000ABCD\r\n", false, 0},
      {"the value of another address", "DUMP 1C000200\r\n1C000208: 0000ABCD\r\n", false, 0},
      {"a noise byte before the echo", "ZDUMP 1C000200\r\n1C000200: 0000ABCD\r\n", false, 0},
      {"a late value line before the echo is not taken", "1C000200: 11111111\r\nDUMP 1C000200\r\n1C000200: 0000ABCD\r\n",
       true, 0x0000ABCD},
  };
  // Each row gets a fresh PeerBench, so no bytes from one row reach the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    ASSERT_TRUE(b.line.ok);
    const auto request = Text("DUMP 1C000200\n");
    b.peer.Start({{request, Text(row.reply)}, {request, Text(row.reply)}, {request, Text(row.reply)}});
    if (row.ok) {
      EXPECT_EQ(b.loader.NetxDump(0x1C000200u), row.value);
      b.peer.Stop();
      EXPECT_EQ(b.peer.Count(request), 1u);
    } else {
      EXPECT_THROW(b.loader.NetxDump(0x1C000200u), int);
      b.peer.Stop();
      EXPECT_EQ(b.peer.Count(request), 3u) << "three tries";
    }
  }
}

// Progress is done x 100 / total in hex: 0x800 / 0x1000 gives 50, 0x400 / 0x1000 gives 25, and a
// total of 0 is taken as 1, so 2 gives 200.
TEST_F(NetxRoad, CallFollowsTheSecondStageToItsFinalLine) {
  struct Row {
    const char* name;
    std::string output;
    bool ok;
    std::vector<std::intptr_t> progress;
  } rows[] = {
      {"progress, then OK", "# stage\r\n% 00000800/00001000\r\n* OK *\r\n", true, {50}},
      {"a total of zero counts as one", "% 00000002/00000000\r\n* OK *\r\n", true, {200}},
      {"a done count of three digits reports nothing", "% 800/00001000\r\n% 00001000/00001000\r\n* OK *\r\n", true, {100}},
      {"a lower-case digit reports nothing", "% 0000080a/00001000\r\n* OK *\r\n", true, {}},
      {"ERROR ends the call as a failure", "% 00000400/00001000\r\n* ERROR *\r\n", false, {25}},
      {"any other final line fails too", "* OK\r\n", false, {}},
      {"information lines are dropped", "# flashing\r\n#\r\n* OK *\r\n", true, {}},
      {"a noise byte before the final line is no part of it", "# stage\r\n% 00000800/00001000\r\nZ* OK *\r\n", true,
       {50}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    ASSERT_TRUE(b.line.ok);
    // The CALL line's echo comes first, then the stage's output, as a real console would send it.
    b.peer.Start({{Text("CALL 00008000 00017F00\n"), Text("CALL 00008000 00017F00\r\n" + row.output)}});
    EXPECT_EQ(b.loader.NetxCall(0x8000u, 0x17F00u), row.ok);
    EXPECT_EQ(b.status.Values(LS_NETX_FLASH_PROGRESS), row.progress);
  }
}

// A noise byte before a correct echo is still taken. An echo naming another address or parameter
// block throws int, and the progress line that follows must not be reported.
TEST_F(NetxRoad, CallThatTheConsoleTookOtherwiseEndsTheRun) {
  struct Row {
    const char* name;
    std::string echo;
    bool taken;  // the CALL counts as the one sent
  } rows[] = {
      {"a noise byte before the echo", "ZCALL 00008000 00017F00\r\n", true},
      {"another parameter block", "CALL 00008000 00017F08\r\n", false},
      {"another address", "CALL 00008004 00017F00\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start({{Text("CALL 00008000 00017F00\n"), Text(row.echo + "% 00001000/00001000\r\n* OK *\r\n")}});
    if (row.taken) {
      EXPECT_TRUE(b.loader.NetxCall(0x8000u, 0x17F00u));
    } else {
      EXPECT_THROW(b.loader.NetxCall(0x8000u, 0x17F00u), int);
      EXPECT_TRUE(b.status.Values(LS_NETX_FLASH_PROGRESS).empty()) << "no report of a stage the road did not start";
    }
  }
}

// A FILL is taken as done only when the console's echo of it is the line
// sent, whole; it is sent again otherwise, up to three times.
TEST_F(NetxRoad, FillIsDoneOnlyWhenItsEchoIsTheLineSentWhole) {
  // Requests end in "\n" and echoes in "\r\n", so only the line's text is compared.
  const std::string line = "FILL 1C000144 00A12151";
  const auto request = Text(line + "\n");
  const auto echo = Text(line + "\r\n");
  struct Row {
    const char* name;
    std::vector<loadertest::PeerStep> script;
    bool done;
    std::size_t sends;
  } rows[] = {
      {"the echo whole", {{request, echo}}, true, 1},
      {"a digit changed on its way in is written again",
       {{request, Text("FILL 1C000144 00A12101\r\n")}, {request, echo}}, true, 2},
      {"the first four characters alone never do",
       {{request, Text("FILL 1C000144 00A12101\r\n")}, {request, Text("FILL 1C000144 00A12101\r\n")},
        {request, Text("FILL 1C000144 00A12101\r\n")}},
       false, 3},
      {"a noise byte before the echo is written again", {{request, Text("Z" + line + "\r\n")}, {request, echo}}, true, 2},
      // 150 real milliseconds: 375 clock ones, a TSan build's 150.
      {"an echo that comes late is waited for", {{request, echo, 150}}, true, 1},
      {"a line the console took with another address is a write not asked",
       {{request, Text("FILL 1C000145 00A12151\r\n")}, {request, echo}}, false, 1},
      {"a mute console", {}, false, 3},
  };
  // A done row must not throw and an undone one must throw int. Every row also fixes how many
  // times the line went out, which catches both retries that are missing and ones that are extra.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start(row.script);
    if (row.done) {
      EXPECT_NO_THROW(b.loader.NetxFill(0x1C000144u, 0x00A12151u));
    } else {
      EXPECT_THROW(b.loader.NetxFill(0x1C000144u, 0x00A12151u), int);
    }
    b.peer.Stop();
    EXPECT_EQ(b.peer.Count(request), row.sends);
  }
}

TEST_F(NetxRoad, WhatWaitsBeforeALineIsNoPartOfItsEcho) {
  PeerBench b;
  ASSERT_TRUE(b.line.ok);
  const auto first = Text("FILL 1C000140 00000000\n");
  const auto second = Text("FILL 1C000144 00A12151\n");
  b.peer.Start({{first, Text("FILL 1C000140 00000000\r\n")},
                // The echo of the line before, late, then this line's.
                {second, Text("FILL 1C000140 00000000\r\nFILL 1C000144 00A12151\r\n")}});
  // A byte the line brought before the first line went out.
  ASSERT_TRUE(b.line.pty.Write(Text("Z")));
  platform::Sleep(50);
  EXPECT_NO_THROW(b.loader.NetxFill(0x1C000140u, 0u));
  EXPECT_NO_THROW(b.loader.NetxFill(0x1C000144u, 0x00A12151u)) << "a late echo of a line taken as sent changes nothing";
  b.peer.Stop();
  // Neither FILL was sent a second time: neither the leading noise nor the late echo of the first
  // line counted against the second.
  EXPECT_EQ(b.peer.Count(first), 1u);
  EXPECT_EQ(b.peer.Count(second), 1u);
}

// The console takes every byte after a LOAD it has taken as image data: the
// image follows only the LOAD's own echo, and the line goes again only when
// the console plainly took no LOAD.
TEST_F(NetxRoad, LoadSendsTheImageOnlyBehindItsOwnEcho) {
  const std::string line = "LOAD 80000000 00000009 29B1";  // "123456789" has the CRC 0x29B1
  const auto request = Text(line + "\n");
  const auto image = Text("123456789");
  // A row counts as loaded when the nine image bytes went out exactly once. A row that was not
  // loaded sent none of them, and a LOAD is sent again only after a plain "?".
  struct Row {
    const char* name;
    std::vector<loadertest::PeerStep> script;
    bool loaded;
    std::size_t sends;
  } rows[] = {
      {"the echo whole", {{request, Text(line + "\r\n")}}, true, 1},
      {"a noise byte before the echo", {{request, Text("Z" + line + "\r\n")}}, true, 1},
      {"an echo that comes late", {{request, Text(line + "\r\n"), 150}}, true, 1},
      {"the console took another address", {{request, Text("LOAD 90000000 00000009 29B1\r\n")}}, false, 1},
      {"the console took another length", {{request, Text("LOAD 80000000 00000019 29B1\r\n")}}, false, 1},
      {"the console took no LOAD and says so",
       {{request, Text("LOAE 80000000 00000009 29B1\r\n?\r\n")}, {request, Text(line + "\r\n")}}, true, 2},
      {"a noise byte taken into the line, refused",
       {{request, Text("Z" + line + "\r\n?\r\n")}, {request, Text(line + "\r\n")}}, true, 2},
      {"a mute console", {}, false, 1},
      {"a late answer before and no echo behind it",
       {{request, Text("DUMP 1C000200\r\n1C000200: 00000045\r\n")}}, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerBench b;
    ASSERT_TRUE(b.line.ok);
    ASSERT_TRUE(b.LoadFirmware(image));
    b.peer.Start(row.script);
    if (row.loaded) {
      EXPECT_NO_THROW(b.loader.NetxLoad(0x80000000u, false));
    } else {
      EXPECT_THROW(b.loader.NetxLoad(0x80000000u, false), int);
    }
    b.peer.Stop();
    EXPECT_EQ(b.peer.Count(request), row.sends);
    // The nine bytes are counted in what the peer received, so an image sent after the wrong echo
    // shows up here.
    EXPECT_EQ(b.peer.Count(image), row.loaded ? 1u : 0u);
  }
}

TEST_F(NetxRoad, AnImageRefusedLateIsRefusedAllTheSame) {
  const std::string line = "LOAD 80000000 00000009 29B1";
  PeerBench b;
  ASSERT_TRUE(b.line.ok);
  ASSERT_TRUE(b.LoadFirmware(Text("123456789")));
  // The refusal comes 400 clock milliseconds after the image: well after the
  // road's look of 100, well before the next line's echo wait of 1000 ends.
  const int refusalDelayMs = static_cast<int>(400 / kScale);
  b.peer.Start({{Text(line + "\n"), Text(line + "\r\n")},
                {Text("123456789"), Text("?\r\n"), refusalDelayMs},
                {Text("FILL 00017F00 FFFFFFFF\n"), Text("FILL 00017F00 FFFFFFFF\r\n")},
                {Text("FILL 00017F00 FFFFFFFF\n"), Text("FILL 00017F00 FFFFFFFF\r\n")},
                {Text("FILL 00017F00 FFFFFFFF\n"), Text("FILL 00017F00 FFFFFFFF\r\n")}});
  // The LOAD itself succeeds, because the refusal arrives after the road has stopped looking.
  EXPECT_NO_THROW(b.loader.NetxLoad(0x80000000u, false));
  // The FILL must throw even though the script would echo it whole on each of three tries: the
  // late refusal waiting in the line fails it.
  EXPECT_THROW(b.loader.NetxFill(0x17F00u, 0xFFFFFFFFu), int);
}

TEST_F(NetxRoad, CallGivesUpAfterTenSecondsOfSilence) {
  // Twenty times faster, so that ten clock seconds take half a real second; TearDown restores the
  // scale.
  platform::SetClockScale(fwtest::ClockSpeedUp(20.0));
  PeerBench b;
  ASSERT_TRUE(b.line.ok);
  // After the echo and one information line the peer says nothing more, so the call can only end
  // on its silence limit.
  b.peer.Start({{Text("CALL 00008000 00017F00\n"), Text("CALL 00008000 00017F00\r\n# stage\r\n")}});
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_FALSE(b.loader.NetxCall(0x8000u, 0x17F00u));
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_GE(took, 10000u) << "200 polls of 50 ms";
  // The upper bound shows the call gives up rather than waiting on until some outer limit.
  EXPECT_LT(took, 30000u);
}

}  // namespace
