// The module firmware road against the simulated motor's module: the baud
// search, the reset sequence with its register writes and waits, the data
// frames byte for byte, the information record, the result register, and
// each error path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "sim/Simprotocol.h"
#include "tests/LoaderPeer.h"
#include "tests/RoadBench.h"
#include "tests/TestClock.h"

using roadtest::RoadBench;

namespace {

constexpr int kPort = 44;
// Register replies have 200 clock milliseconds to arrive, and the road has no
// second attempt; two and a half times faster leaves a loaded machine 80 real
// ones.
constexpr double kScale = fwtest::ClockSpeedUp(2.5);

using Bytes = std::vector<std::uint8_t>;

// A TYPE_INFO payload of the given length: 16-bit firmware id, version text,
// zeros, and 0x34 0x12 at offsets 108 and 109 where the payload reaches them.
Bytes InfoPayload(std::size_t length) {
  Bytes p(length, 0);
  const Bytes head = {0x01, 0x03, 'M', '1', '.', '0', '0', 0};
  std::copy_n(head.begin(), std::min(head.size(), length), p.begin());
  if (length > 108) p[108] = 0x34;
  if (length > 109) p[109] = 0x12;
  for (std::size_t i = 110; i < length; ++i) p[i] = 0xEE;
  return p;
}

const std::vector<Bytes> kFirmware = {fwtools::PatternPayload(0x1000, 300), fwtools::PatternPayload(0x2000, 100),
                                      fwtools::PatternPayload(0x3000, 128)};

fwtools::PackageBuilder ModulePackage(std::size_t infoLength = 120) {
  fwtools::PackageBuilder p;
  p.Add(TYPE_INFO, 8, 1, InfoPayload(infoLength));
  for (const Bytes& part : kFirmware) p.Add(TYPE_MSP430FMW, 0, 0, part);
  return p;
}

sim::Scenario ModuleMotor() {
  sim::Scenario sc;
  sc.bootloaderType = 8;
  return sc;
}

// A block as the module holds it: the payload filled up with 0xFF to whole 128-byte frames.
Bytes Padded(const Bytes& payload) {
  Bytes b = payload;
  b.resize((payload.size() + 127) / 128 * 128, 0xFF);
  return b;
}

// One module data frame as the road must write it: command three times,
// address 0xFF, length 131, sequence number, 128 data bytes, two zeros, each
// field with its complement, end sync.
Bytes ModuleFrame(std::uint8_t command, std::uint8_t seq, const Bytes& data128) {
  Bytes f = {command, command, command};
  auto field = [&f](std::uint8_t b) {
    f.push_back(b);
    f.push_back(static_cast<std::uint8_t>(255 - b));
  };
  field(0xFF);
  field(131);
  field(seq);
  for (std::uint8_t b : data128) field(b);
  field(0);
  field(0);
  f.push_back(0xAA);
  f.push_back(0xAA);
  return f;
}

std::size_t Occurrences(const Bytes& hay, const Bytes& needle) {
  std::size_t n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// Register writes the motor heard, as (register, value).
std::vector<std::pair<int, std::int64_t>> Writes(const sim::SimMotor& m) {
  std::vector<std::pair<int, std::int64_t>> out;
  for (const sim::TelegramRecord& t : m.Telegrams()) {
    if (t.command != 0x52 || t.fields.size() < 7) continue;
    const std::uint32_t v = t.fields[3] | t.fields[4] << 8 | t.fields[5] << 16 | static_cast<std::uint32_t>(t.fields[6]) << 24;
    out.emplace_back(t.fields[1], static_cast<std::int32_t>(v));
  }
  return out;
}

const sim::TelegramRecord* FindTelegram(const std::vector<sim::TelegramRecord>& list, std::uint8_t command,
                                        std::uint8_t reg, std::int64_t value = -1) {
  for (const sim::TelegramRecord& t : list) {
    if (t.command != command || t.fields.size() < 2 || t.fields[1] != reg) continue;
    if (value >= 0 && (t.fields.size() < 7 || (t.fields[3] | t.fields[4] << 8) != value)) continue;
    return &t;
  }
  return nullptr;
}

// Attempts of the road: each begins with the 0x55 probe.
int Probes(const sim::SimMotor& m) {
  int n = 0;
  for (const sim::TelegramRecord& t : m.Telegrams()) n += t.command == 0x55;
  return n;
}

class ModuleRoad : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockScale(kScale); }
  void TearDown() override { platform::SetClockScale(1.0); }
};

TEST_F(ModuleRoad, WholeRoadHandsTheImageOverInFramesAndEndsDone) {
  RoadBench bench(ModuleMotor(), kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  ASSERT_TRUE(bench.Run(120000));
  sim::SimMotor& motor = bench.motor;

  // The reset sequence and the start of the transfer, in this order.
  EXPECT_EQ(Writes(motor), (std::vector<std::pair<int, std::int64_t>>{{51, 0x70}, {24, 999}, {24, 0x159}, {24, 0x17E}}));
  const auto telegrams = motor.Telegrams();
  const sim::TelegramRecord* resetCommand = FindTelegram(telegrams, 0x52, 24, 0x159);
  const sim::TelegramRecord* resetRead = FindTelegram(telegrams, 0x50, 51);
  ASSERT_NE(resetCommand, nullptr);
  ASSERT_NE(resetRead, nullptr);
  EXPECT_GE(resetRead->timeMs - resetCommand->timeMs, 2000u) << "the 2000 ms wait before register 51 is read";
  EXPECT_NE(FindTelegram(telegrams, 0x50, 25), nullptr);
  EXPECT_NE(FindTelegram(telegrams, 0x50, 35), nullptr);
  EXPECT_NE(FindTelegram(telegrams, 0x50, 162), nullptr);

  // The information record first: 3 blocks left minus 1 = 2, the word at
  // offset 108 of the info payload, 12 zeros, then 0xFF up to 128 bytes.
  Bytes info = {0x02, 0x00, 0x34, 0x12};
  info.resize(16, 0x00);
  info.resize(128, 0xFF);
  EXPECT_EQ(motor.ModuleInfo(), info);
  std::vector<Bytes> blocks;
  for (const Bytes& part : kFirmware) blocks.push_back(Padded(part));
  EXPECT_EQ(motor.ModuleBlocks(), blocks);

  // On the wire: the 0x5A frame, then the 300-byte block as frames 0, 1, 2
  // (the third with 44 data bytes and 84 bytes 0xFF).
  const Bytes sent = motor.ProgramBytes(false);
  const Bytes padded = Padded(kFirmware[0]);
  Bytes frames = ModuleFrame(0x5A, 0, info);
  for (std::uint8_t seq = 0; seq < 3; ++seq) {
    const Bytes piece(padded.begin() + seq * 128, padded.begin() + (seq + 1) * 128);
    const Bytes f = ModuleFrame(0x5B, seq, piece);
    frames.insert(frames.end(), f.begin(), f.end());
    ASSERT_EQ(f.size(), 271u) << "3 + 2 + 2 + 2 + 256 + 4 + 2 bytes";
  }
  // Each frame is answered before the next goes out, so the frames are
  // contiguous in what the program sent.
  EXPECT_EQ(Occurrences(sent, frames), 1u);

  EXPECT_EQ(bench.status.Values(LS_TRANSFER), (std::vector<std::intptr_t>{0, 50, 75, 100, 100}));
  const auto statuses = bench.status.List();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], (std::pair<int, std::intptr_t>{LS_DONE, 0}));
  EXPECT_EQ(statuses.back(), (std::pair<int, std::intptr_t>{LS_DONE, 8}));
  EXPECT_EQ(bench.loader.BlockCount(), 0) << "the written blocks leave the list";
  EXPECT_TRUE(bench.loader.IsRunning());
}

TEST_F(ModuleRoad, BaudSearchFindsTheMotorAtItsOwnRate) {
  sim::Scenario sc = ModuleMotor();
  sc.runningBaud = 57600;
  sc.moduleNeedsReset = false;
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  EXPECT_EQ(bench.loader.PrepareModule(), 1);
  // The probe (0x55, address 0xFF, end sync) at 19200, 38400, then 57600.
  std::vector<int> rates;
  for (const sim::ByteRecord& r : bench.motor.Log()) {
    if (r.direction == sim::Direction::ToMotor && r.byte == 0x55 && (rates.empty() || rates.back() != r.baud)) {
      rates.push_back(r.baud);
    }
  }
  EXPECT_EQ(rates, (std::vector<int>{19200, 38400, 57600}));
  EXPECT_EQ(bench.port.GetBaudRate(), 57600);
  EXPECT_EQ(Writes(bench.motor), (std::vector<std::pair<int, std::int64_t>>{{24, 0x17E}})) << "no reset needed";
}

TEST_F(ModuleRoad, ResetAskedToRepeatGetsItsRepeatCommand) {
  sim::Scenario sc = ModuleMotor();
  sc.moduleResetRepeats = 1;
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  EXPECT_EQ(bench.loader.PrepareModule(), 1);
  EXPECT_EQ(Writes(bench.motor), (std::vector<std::pair<int, std::int64_t>>{
                                     {51, 0x70}, {24, 999}, {24, 0x159}, {24, 0x157}, {24, 999}, {24, 0x159}, {24, 0x17E}}));
}

TEST_F(ModuleRoad, UnreadableStatusCountsAsNotBusy) {
  sim::Scenario sc = ModuleMotor();
  // The probe is answered; the next 20 telegrams (the status reads) are not.
  sc.faults.push_back({sim::Fault::Silent, 20, 1});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  EXPECT_EQ(bench.loader.PrepareModule(), 1);
  int statusReads = 0;
  for (const sim::TelegramRecord& t : bench.motor.Telegrams()) statusReads += t.command == 0x50 && t.fields[1] == 25;
  EXPECT_EQ(statusReads, 20);
  EXPECT_EQ(Writes(bench.motor), (std::vector<std::pair<int, std::int64_t>>{{24, 0x17E}}));
}

struct ResetFailure {
  const char* name;
  int repeats;
  sim::Fault fault;
  std::size_t repeatWrites;
};
void PrintTo(const ResetFailure& r, std::ostream* os) { *os << r.name; }

class ModuleResetFails : public ModuleRoad, public ::testing::WithParamInterface<ResetFailure> {};

TEST_P(ModuleResetFails, AfterFivePassesAndNothingIsTransferred) {
  const ResetFailure row = GetParam();
  sim::Scenario sc = ModuleMotor();
  sc.moduleResetRepeats = row.repeats;
  if (row.fault != sim::Fault::Count) sc.faults.push_back({row.fault, -1, 0});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  ASSERT_TRUE(bench.Run(600000));
  EXPECT_EQ(bench.status.List().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 8}));
  EXPECT_TRUE(bench.status.Values(LS_DONE).empty());
  EXPECT_EQ(Probes(bench.motor), 1) << "a final failure: no second attempt";
  const auto writes = Writes(bench.motor);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), std::pair<int, std::int64_t>{24, 0x17E}), 0)
      << "the transfer is never started";
  EXPECT_EQ(std::count(writes.begin(), writes.end(), std::pair<int, std::int64_t>{24, 0x159}), 6) << "five passes";
  EXPECT_EQ(static_cast<std::size_t>(std::count(writes.begin(), writes.end(), std::pair<int, std::int64_t>{24, 0x157})),
            row.repeatWrites);
  EXPECT_TRUE(bench.motor.ModuleBlocks().empty());
  EXPECT_TRUE(bench.motor.ModuleInfo().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ModuleResetFails,
                         ::testing::Values(ResetFailure{"NeverLeavesItsReset", 0, sim::Fault::ModuleResetStuck, 0},
                                           ResetFailure{"AsksToRepeatForEver", 1000, sim::Fault::Count, 5}),
                         [](const ::testing::TestParamInfo<ResetFailure>& p) { return std::string(p.param.name); });

struct TransferFailure {
  const char* name;
  sim::Fault fault;
};
void PrintTo(const TransferFailure& r, std::ostream* os) { *os << r.name; }

class ModuleTransferFails : public ModuleRoad, public ::testing::WithParamInterface<TransferFailure> {};

TEST_P(ModuleTransferFails, EndTheRunWithAFailure) {
  sim::Scenario sc = ModuleMotor();
  sc.faults.push_back({GetParam().fault, -1, 0});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  ASSERT_TRUE(bench.Run(600000));
  EXPECT_EQ(bench.status.List().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 8}));
  EXPECT_TRUE(bench.status.Values(LS_DONE).empty());
  EXPECT_EQ(Probes(bench.motor), 1) << "a final failure: no second attempt";
}

INSTANTIATE_TEST_SUITE_P(Rows, ModuleTransferFails,
                         ::testing::Values(TransferFailure{"FrameRefused", sim::Fault::ModuleFrameRefused},
                                           TransferFailure{"ResultRegisterZero", sim::Fault::ModuleResultZero}),
                         [](const ::testing::TestParamInfo<TransferFailure>& p) { return std::string(p.param.name); });

TEST_F(ModuleRoad, InformationWordIsReadOnlyAsFarAsThePayloadHoldsIt) {
  const struct {
    std::size_t payload;
    std::uint8_t low;
    std::uint8_t high;
  } rows[] = {{120, 0x34, 0x12}, {110, 0x34, 0x12}, {109, 0x34, 0x00}, {108, 0x00, 0x00}, {8, 0x00, 0x00}};
  for (const auto& row : rows) {
    SCOPED_TRACE("info payload of " + std::to_string(row.payload) + " bytes");
    sim::Scenario sc = ModuleMotor();
    sc.moduleNeedsReset = false;
    RoadBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    ASSERT_TRUE(bench.Load(ModulePackage(row.payload)));
    ASSERT_EQ(bench.loader.PrepareModule(), 1);
    EXPECT_EQ(bench.loader.TransferModule(), 1);
    const Bytes info = bench.motor.ModuleInfo();
    ASSERT_EQ(info.size(), 128u);
    EXPECT_EQ(info[2], row.low);
    EXPECT_EQ(info[3], row.high);
  }
}

TEST_F(ModuleRoad, ResultIsReadFromAMotorThatTakesItsTimeToAnswer) {
  sim::Scenario sc = ModuleMotor();
  sc.moduleNeedsReset = false;
  sc.replyDelayMs = 30;
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  ASSERT_EQ(bench.loader.PrepareModule(), 1);
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(bench.loader.TransferModule(), 1);
  // The frames leave the port's time-outs on: the first read of the result
  // register, 2000 ms after the last frame, gets its answer.
  EXPECT_LT(platform::GetTickCount() - start, 4000u);
  int resultReads = 0;
  for (const sim::TelegramRecord& t : bench.motor.Telegrams()) resultReads += t.command == 0x50 && t.fields[1] == 162;
  EXPECT_EQ(resultReads, 1);
}

// The serial number read at the start of the run gives up before the motor
// answers; its late answer must not pass for the acknowledge of a probe, which
// would leave the road at a rate the motor does not speak.
TEST_F(ModuleRoad, ALateAnswerToTheSerialNumberReadIsNotTakenForTheProbesAcknowledge) {
  sim::Scenario sc = ModuleMotor();
  sc.faults.push_back({sim::Fault::SerialLate, 1, 0});
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  ASSERT_TRUE(bench.Load(ModulePackage()));
  ASSERT_TRUE(bench.Run(120000));
  EXPECT_EQ(Writes(bench.motor), (std::vector<std::pair<int, std::int64_t>>{{51, 0x70}, {24, 999}, {24, 0x159}, {24, 0x17E}}));
  std::vector<Bytes> blocks;
  for (const Bytes& part : kFirmware) blocks.push_back(Padded(part));
  EXPECT_EQ(bench.motor.ModuleBlocks(), blocks);
  EXPECT_EQ(bench.status.List().back(), (std::pair<int, std::intptr_t>{LS_DONE, 8}));
}

// Each request of the module road goes out on a line cleared of what waits:
// a byte left behind a reply is neither part of the next reply nor the next
// write's acknowledge.
TEST_F(ModuleRoad, WhatWaitsBeforeARequestIsNoPartOfItsAnswer) {
  struct Row {
    const char* name;
    bool busy;  // the status read asks for the reset sequence
  } rows[] = {{"a write after a read", false}, {"a read after a read", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    loadertest::MappedPty line;
    ASSERT_TRUE(line.ok);
    loadertest::ScriptedPeer peer(line.pty);
    TSerCom port(loadertest::kTestPort, 19200, 8192);
    roadtest::StatusRecorder status;
    roadtest::RoadLoad loader(&port, status);
    const Bytes ack(3, 0x11);
    const Bytes stray = {0x5A};
    const Bytes probe = loadertest::Telegram(0x55, {0xFF});
    const Bytes status25 = loadertest::Concat({sim::ReadRegisterReply(25, 4, row.busy ? 0x0C00 : 0), stray});
    const Bytes flags35 = loadertest::Concat({sim::ReadRegisterReply(35, 4, 0), stray});
    std::vector<loadertest::PeerStep> script = {{probe, ack}, {loadertest::Telegram(0x50, {0xFF, 25}), status25}};
    if (row.busy) script.push_back({loadertest::Telegram(0x50, {0xFF, 35}), flags35});
    // Register 24 := 0x17E, the start of the transfer.
    const Bytes start = loadertest::Telegram(0x52, {0xFF, 24, 4, 0x7E, 0x01, 0x00, 0x00});
    script.push_back({start, ack});
    peer.Start(script);
    EXPECT_EQ(loader.PrepareModule(), 1);
    peer.Stop();
    EXPECT_EQ(peer.Count(loadertest::Telegram(0x50, {0xFF, 25})), 1u) << "no read was tried again";
    EXPECT_EQ(peer.Count(start), 1u);
  }
}

TEST_F(ModuleRoad, OtherBlocksStayAndCountInTheRecord) {
  sim::Scenario sc = ModuleMotor();
  sc.moduleNeedsReset = false;
  RoadBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  fwtools::PackageBuilder p;
  p.Add(TYPE_MSP430FMW, 0, 0, kFirmware[1]);
  p.Add(TYPE_RELNOTES, 0, 0, {'n'});
  p.Add(TYPE_INFO, 8, 1, InfoPayload(120));
  p.Add(TYPE_MSP430FMW, 0, 0, kFirmware[2]);
  ASSERT_TRUE(bench.Load(p));
  ASSERT_EQ(bench.loader.PrepareModule(), 1);
  EXPECT_EQ(bench.loader.TransferModule(), 1);
  // After the info block is taken out, the notes and the last firmware block are left: 2 - 1.
  EXPECT_EQ(bench.motor.ModuleInfo()[0], 1);
  EXPECT_EQ(bench.motor.ModuleBlocks(), (std::vector<Bytes>{Padded(kFirmware[1]), Padded(kFirmware[2])}));
  EXPECT_EQ(bench.loader.BlockCount(), 1) << "only the notes stay";
  EXPECT_EQ(bench.status.Values(LS_TRANSFER), (std::vector<std::intptr_t>{0, 25, 75, 100}));
}

}  // namespace
