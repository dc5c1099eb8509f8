// -D and -DN of the console program against the simulated motor: the bytes on
// the wire, their order and pauses, the console lines and the exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/BuiltProgram.h"
#include "tests/TestClock.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"

namespace fs = std::filesystem;
using sim::Bytes;

namespace {

// The reply's read time-out of 200 ms leaves it 20 real milliseconds at this
// speed-up: enough for a loaded machine.
constexpr double kScale = fwtest::ClockSpeedUp(10.0);

std::string Usage() {
  std::ifstream in(fs::path(FW_SOURCE_DIR) / "tests" / "golden" / "usage.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes CommandOnly(std::uint8_t c) { return {c, c, c, 0xFF, 0x00, 0xAA, 0xAA}; }

Bytes WriteRegister2Value256() {
  // 52 x3, address, register 2, n = 4, value 256 least significant byte first; each field with its complement.
  Bytes b = {0x52, 0x52, 0x52};
  for (std::uint8_t f : Bytes{0xFF, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00}) {
    b.push_back(f);
    b.push_back(static_cast<std::uint8_t>(255 - f));
  }
  b.push_back(0xAA);
  b.push_back(0xAA);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Repeat(const Bytes& b, int times) {
  Bytes all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), b.begin(), b.end());
  return all;
}

std::size_t Occurrences(const Bytes& hay, const Bytes& needle) {
  std::size_t n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

class FactoryDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockScale(kScale); }
  // The tests that measure the 2000 ms pauses run the clock slower: the motor
  // stamps a telegram when it reads it, and on a loaded machine a late read
  // must stay small against the pause.
  void UseClockScale(double scale) {
    scale_ = scale;
    platform::SetClockScale(scale);
  }
  void TearDown() override {
    if (motor) motor->Stop();
    platform::SetClockScale(1.0);
  }

  void StartMotor(const std::function<void(sim::Scenario&)>& change = nullptr) {
    sim::Scenario s;
    if (change) change(s);
    motor = std::make_unique<sim::SimMotor>(s);
    ASSERT_TRUE(motor->Start());
  }

  platform::ProcessResult Run(const std::vector<std::string>& args, const std::string& com4) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"FLASHWRIGHT_CLOCK_SCALE", std::to_string(scale_)}, {"COM4", com4}, {"COM1", "/nonexistent/com1"}};
    return platform::RunProcess(fwtest::BuiltProgram("Flashwright"), args, env, "", 600000);
  }

  std::unique_ptr<sim::SimMotor> motor;
  std::string usage = Usage();
  double scale_ = kScale;
};

TEST_F(FactoryDefaultsTest, GoodMotorGetsTheSequenceInOrderWithItsPauses) {
  UseClockScale(fwtest::ClockSpeedUp(4.0));
  StartMotor();
  auto r = Run({"-D", "4"}, motor->SlavePath());
  EXPECT_EQ(r.output, usage);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(motor->ProgramBytes(),
            Concat({CommandOnly(0x54), WriteRegister2Value256(), WriteRegister2Value256(), CommandOnly(0x55)}));
  EXPECT_EQ(motor->Register(motor::REG_FACTORY_DEFAULTS), motor::FACTORY_DEFAULTS_VALUE);

  // Each telegram follows the one before by the 2000 ms wait (plus its own acknowledge).
  std::vector<sim::TelegramRecord> t = motor->Telegrams();
  ASSERT_EQ(t.size(), 4u);
  for (std::size_t i = 1; i < t.size(); ++i) {
    std::uint32_t gap = t[i].timeMs - t[i - 1].timeMs;
    SCOPED_TRACE("gap before telegram " + std::to_string(i));
    EXPECT_GE(gap, 1900u);
    EXPECT_LT(gap, 4000u);
  }
}

TEST_F(FactoryDefaultsTest, RefusedRegisterWritesAreSkippedAndTheRunStillSucceeds) {
  StartMotor([](sim::Scenario& s) { s.faults.push_back({sim::Fault::ShortAck, 2, 1}); });
  auto r = Run({"-D", "4"}, motor->SlavePath());
  EXPECT_EQ(r.output, usage);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Occurrences(motor->ProgramBytes(), CommandOnly(0x55)), 1u);
}

TEST_F(FactoryDefaultsTest, SilentMotorGetsThreePassesAndExitsZero) {
  UseClockScale(fwtest::ClockSpeedUp(4.0));
  StartMotor([](sim::Scenario& s) { s.faults.push_back({sim::Fault::Silent, -1, 0}); });
  auto r = Run({"-D", "4"}, motor->SlavePath());
  EXPECT_EQ(r.output, usage);
  EXPECT_EQ(r.exitCode, 0);
  Bytes sent = motor->ProgramBytes();
  // Per pass: two attempts of the opening phase, then two more while the failure is handled.
  EXPECT_EQ(Occurrences(sent, CommandOnly(0x54)), 12u);
  EXPECT_EQ(Occurrences(sent, CommandOnly(0x55)), 0u);
  EXPECT_EQ(sent.size(), 12u * 7u);
  // After every unanswered attempt the acknowledge's read time-out (200 ms)
  // runs out; then 2000 ms pass before the second attempt of a phase and
  // before the phase that handles a failed pass. Only the next pass starts
  // straight after that handling.
  //
  // The motor stamps a byte when its thread takes it, which a loaded machine
  // may delay; the byte arrived between the motor's last look that found the
  // line empty and that stamp. So each pause is bounded from both sides by
  // when its bytes could have arrived, and a late stamp of one telegram can
  // neither shorten nor lengthen the pause before the next.
  ASSERT_EQ(motor->Telegrams().size(), 12u);
  std::vector<sim::ByteRecord> heard;
  for (const sim::ByteRecord& b : motor->Log()) {
    if (b.direction == sim::Direction::ToMotor) heard.push_back(b);
  }
  constexpr std::size_t kTelegramBytes = 7;
  ASSERT_EQ(heard.size(), 12u * kTelegramBytes);
  for (std::size_t i = 1; i < 12u; ++i) {
    SCOPED_TRACE("pause before attempt " + std::to_string(i + 1));
    const sim::ByteRecord& lastBefore = heard[i * kTelegramBytes - 1];
    const sim::ByteRecord& first = heard[i * kTelegramBytes];
    const auto longest = static_cast<std::int32_t>(first.timeMs - lastBefore.notBeforeMs);
    const auto shortest = static_cast<std::int32_t>(first.notBeforeMs - lastBefore.timeMs);
    const bool newPass = i == 4 || i == 8;
    EXPECT_GE(longest, newPass ? 150 : 2000);
    EXPECT_LT(shortest, newPass ? 1000 : 3000);
  }
}

// The adapter is pulled in the middle of the sequence: the failure is
// reported, never taken for a silent motor or a success.
TEST_F(FactoryDefaultsTest, LineThatHangsUpGivesTheFactoryDefaultError) {
  for (int heard : {0, 1, 3}) {
    SCOPED_TRACE("telegrams heard before the hang-up: " + std::to_string(heard));
    StartMotor([&](sim::Scenario& s) { s.faults.push_back({sim::Fault::HangUp, 1, heard}); });
    auto r = Run({"-D", "4"}, motor->SlavePath());
    EXPECT_EQ(r.output, usage + "Set factory default error\n");
    EXPECT_EQ(r.exitCode, 256 - 18);
    EXPECT_EQ(motor->Telegrams().size(), static_cast<std::size_t>(heard));
    motor->Stop();
  }
}

TEST_F(FactoryDefaultsTest, ModuleCommandTable) {
  const Bytes moduleCommand = {0x83, 0x83, 0x83, 0xFF, 0x00, 0x08, 0xF7, 0x02, 0xFD, 0x00, 0xFF, 0x00, 0xFF,
                               0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x12, 0xED, 0xAA, 0xAA};
  struct Row {
    const char* what;
    std::vector<sim::FaultSwitch> faults;
    int exitCode;
  } rows[] = {
      {"module acknowledges", {}, 1},
      {"module refuses", {{sim::Fault::RefuseModuleCommand, -1, 0}}, 255},
      {"one reply byte differs", {{sim::Fault::WrongAckByte, -1, 0}}, 255},
      {"module silent", {{sim::Fault::Silent, -1, 0}}, 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StartMotor([&](sim::Scenario& s) { s.faults = row.faults; });
    auto r = Run({"-DN", "4"}, motor->SlavePath());
    EXPECT_EQ(r.output, usage);
    EXPECT_EQ(r.exitCode, row.exitCode);
    EXPECT_EQ(motor->ProgramBytes(), moduleCommand);
    motor->Stop();
  }
}

TEST_F(FactoryDefaultsTest, PortThatCannotBeOpened) {
  struct Row {
    std::vector<std::string> args;
    const char* line;
  } rows[] = {
      {{"-D", "4"}, "Please check portnumber unavailable: 4\n"},
      {{"-DN", "4"}, "Please check portnumber unavailable: 4\n"},
      {{"-D"}, "Please check portnumber unavailable: 1\n"},
      {{"-DN", "COM4"}, "Please check portnumber unavailable: 1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    auto r = Run(row.args, "/nonexistent/com4");
    EXPECT_EQ(r.output, usage + row.line);
    EXPECT_EQ(r.exitCode, 256 - 11);
  }
}

// The same roads against the motorsim program, as a technician's script would run them.
struct MotorsimRow {
  const char* name;
  const char* option;
  std::vector<std::string> faults;
  std::uint32_t clockMs;  // how long the run takes on the clock
  bool afterExit;         // the program runs only once motorsim has ended and its line is gone
  std::string tail;       // console output after the usage text
  Bytes expected;         // what motorsim heard
  int exitCode;
};
void PrintTo(const MotorsimRow& r, std::ostream* os) { *os << r.name; }

class AgainstTheMotorsimProgram : public FactoryDefaultsTest, public ::testing::WithParamInterface<MotorsimRow> {};

TEST_P(AgainstTheMotorsimProgram, BytesOutputAndExitCode) {
  const MotorsimRow& row = GetParam();
  const std::string tag = std::to_string(std::random_device{}()) + "_" + std::to_string(platform::GetTickCount64());
  const std::string link = ::testing::TempDir() + "fw_motorsim_" + tag;
  const std::string logPath = link + ".log";
  // motorsim runs on wall-clock seconds: the run's clock time at this speed-up, and a margin.
  const int seconds = row.afterExit ? 1 : static_cast<int>(std::ceil(row.clockMs / 1000.0 / kScale)) + 1;
  std::vector<std::string> simArgs = {"--link", link, "--log", logPath, "--seconds", std::to_string(seconds)};
  simArgs.insert(simArgs.end(), row.faults.begin(), row.faults.end());
  platform::ProcessResult simResult;
  std::thread runner([&] {
    simResult = platform::RunProcess(fwtest::BuiltProgram("motorsim"), simArgs,
                                     {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(kScale)}}, "", 400000);
  });
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; ++i) {
    ready = platform::FileExists(link);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  platform::ProcessResult r;
  if (ready && !row.afterExit) r = Run({row.option, "4"}, link);
  runner.join();
  ASSERT_TRUE(ready);
  if (row.afterExit) {
    EXPECT_FALSE(platform::FileExists(link)) << "motorsim has taken its line away";
    r = Run({row.option, "4"}, link);
  }
  EXPECT_EQ(r.output, usage + row.tail);
  EXPECT_EQ(r.exitCode, row.exitCode);
  EXPECT_EQ(simResult.exitCode, 0);

  // The byte log: "<ms> H>M <hex> <baud>" for every byte the program sent.
  std::ifstream in(logPath);
  Bytes heard;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string time, direction, hex;
    fields >> time >> direction >> hex;
    if (direction == "H>M") heard.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
  }
  EXPECT_EQ(heard, row.expected);
  std::remove(logPath.c_str());
  std::remove(link.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    FactoryDefaults, AgainstTheMotorsimProgram,
    ::testing::Values(
        MotorsimRow{"DGoodMotor", "-D", {}, 8000, false, "",
                    Concat({CommandOnly(0x54), WriteRegister2Value256(), WriteRegister2Value256(), CommandOnly(0x55)}),
                    1},
        MotorsimRow{"DSilentMotor", "-D", {"--fault", "silent"}, 24000, false, "", Repeat(CommandOnly(0x54), 12), 0},
        MotorsimRow{"DPortGone", "-D", {}, 0, true, "Please check portnumber unavailable: 4\n", {}, 256 - 11},
        MotorsimRow{"DNModuleRefuses", "-DN", {"--fault", "refuse-module"}, 1000, false, "",
                    {0x83, 0x83, 0x83, 0xFF, 0x00, 0x08, 0xF7, 0x02, 0xFD, 0x00, 0xFF, 0x00, 0xFF,
                     0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x12, 0xED, 0xAA, 0xAA},
                    255}),
    [](const ::testing::TestParamInfo<MotorsimRow>& param) { return std::string(param.param.name); });

}  // namespace
