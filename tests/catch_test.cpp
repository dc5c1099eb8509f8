// The bootloader catch against the simulated motor: every booter type is
// caught from its running firmware, the knock falls back to 19200 baud, the
// fifth silent knock leaves only the bootloader catch, and a termination
// request ends a catch in bounded time.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/TestClock.h"
#include "loader/Tvexload.h"
#include "loader/shared/Catchsequence.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"

namespace {

constexpr int kPort = 42;
// The motor follows the same clock: bytes, pauses and time-outs all run twice as
// fast, and the catch's order of events stays what it is. (The knock's
// acknowledge has 100 clock milliseconds to arrive; much faster clocks leave
// a loaded test machine too little real time for it.)
constexpr double kClockScale = fwtest::ClockSpeedUp(2.0);

using StatusList = std::vector<std::pair<int, std::intptr_t>>;

class StatusLog {
 public:
  LoaderStatusSink Sink() {
    return [this](int, unsigned message, int code, std::intptr_t value) {
      if (message != MSG_LOADER_STATUS) return;
      std::lock_guard<std::mutex> guard(lock_);
      list_.emplace_back(code, value);
    };
  }
  StatusList List() const {
    std::lock_guard<std::mutex> guard(lock_);
    return list_;
  }

 private:
  mutable std::mutex lock_;
  StatusList list_;
};

// A loader whose package state is set by hand; the roads after the catch are
// stand-ins that succeed.
class CatchLoad : public TVexLoad {
 public:
  CatchLoad(TSerCom* port, StatusLog& log, int booterType, int hardware) : TVexLoad(0, port, log.Sink()) {
    hardwareType = hardware;
    SetBootloaderType(booterType);
  }
  ~CatchLoad() override { StopThread(); }
  using TVexLoad::retry;

 protected:
  void RunCompatibilityChecks() override {}
  void TestConnection() override {}
  void EraseBlocks() override {}
  void WriteDataBlocks() override {}
  void WriteEppDataBlocks() override {}
  void RunNetxState(int) override {}
  int PrepareModule() override { return 1; }
  int TransferModule() override { return 1; }
};

// Starts the motor with COM<kPort> on its line.
bool StartMotor(sim::SimMotor& m) {
  if (!m.Start()) return false;
  return platform::MapPortToDevice(kPort, m.SlavePath());
}

// A running motor, the program's port and a loader of the motor's booter and
// hardware type (the loader opens the port at once).
struct CatchBench {
  explicit CatchBench(const sim::Scenario& sc, unsigned portBaud = 19200)
      : motor(sc),
        started(StartMotor(motor)),
        port(kPort, portBaud, 8192),
        loader(&port, status, sc.bootloaderType, sc.hardwareType) {}
  sim::SimMotor motor;
  bool started;
  TSerCom port;
  StatusLog status;
  CatchLoad loader;
};

// How often `pattern` occurs in `bytes`.
std::size_t Count(const sim::Bytes& bytes, const sim::Bytes& pattern) {
  std::size_t n = 0;
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), pattern.begin(), pattern.end())) != bytes.end(); ++it) ++n;
  return n;
}

const sim::Bytes kKnock{0x54, 0x54, 0x54, 0xFF, 0x00, 0xAA, 0xAA};

class Catch : public ::testing::Test {
 protected:
  void SetUp() override {
    CatchPhase = 0;
    CatchFailureCount = 0;
    platform::SetClockScale(kClockScale);
  }
  void TearDown() override {
    platform::SetClockScale(1.0);
    CatchPhase = 0;
    CatchFailureCount = 0;
  }
  // The bootloader answers a greeting at the rate the port ends at.
  static void ExpectGreetingAnswered(CatchLoad& loader) {
    try {
      loader.SendFrame(motor::BL_HELLO, nullptr, 0);
      loader.ReadReply(motor::BL_HELLO, 2000, nullptr);
    } catch (const TErr& e) {
      ADD_FAILURE() << "greeting after the catch: " << e.Message();
    } catch (const TSerErr& e) {
      ADD_FAILURE() << "greeting after the catch: " << e.Message();
    }
  }
};

struct TypeCase {
  int type;
  int hardware;  // selects the enter command of types 1 and 3
};

class CatchEveryType : public Catch, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CatchEveryType, IsCaughtFromItsRunningFirmware) {
  const TypeCase c = GetParam();
  sim::Scenario sc;
  sc.bootloaderType = c.type;
  sc.hardwareType = c.hardware;
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  loader.SetCatchMode();

  EXPECT_TRUE(loader.CatchBooter());
  EXPECT_TRUE(motor.Caught()) << "mode " << sim::ModeName(motor.Mode());
  EXPECT_EQ(motor.ListenBaud(), port.GetBaudRate()) << "both ends at the same rate";
  EXPECT_EQ(CatchPhase.load(), 0);
  EXPECT_EQ(CatchFailureCount.load(), 0);
  ASSERT_FALSE(status.List().empty());
  EXPECT_EQ(status.List().front(), (std::pair<int, std::intptr_t>{LS_RESETTING, 0}));
  const int enter = motor::EnterCommand(c.type, c.hardware);
  bool entered = false;
  for (const sim::TelegramRecord& t : motor.Telegrams()) entered |= t.command == enter;
  EXPECT_TRUE(entered) << "the firmware heard its enter command";
  ExpectGreetingAnswered(loader);
  motor.Stop();
}

INSTANTIATE_TEST_SUITE_P(BooterTypes, CatchEveryType,
                         ::testing::Values(TypeCase{0, 1}, TypeCase{1, 1}, TypeCase{1, 2}, TypeCase{2, 1},
                                           TypeCase{3, 3}, TypeCase{3, 6}, TypeCase{4, 1}, TypeCase{5, 1},
                                           TypeCase{7, 1}),
                         [](const ::testing::TestParamInfo<TypeCase>& param) {
                           return "Type" + std::to_string(param.param.type) + "Hardware" +
                                  std::to_string(param.param.hardware);
                         });

TEST_F(Catch, BooterTypes6And8AreNeverCaught) {
  for (int type : {6, 8}) {
    SCOPED_TRACE("booter type " + std::to_string(type));
    sim::Scenario sc;
    sc.bootloaderType = type;
    CatchBench bench(sc);
    ASSERT_TRUE(bench.started);
    auto& [motor, started, port, status, loader] = bench;
    EXPECT_THROW(loader.CatchBooter(), TErr) << "there is no catch for these types";
    loader.Start();
    ASSERT_TRUE(loader.WaitFor(30000));
    EXPECT_EQ(status.List(), (StatusList{{LS_DONE, 0}, {LS_DONE, type}}));
    EXPECT_TRUE(motor.Frames().empty()) << "no bootloader frame on the line";
    EXPECT_EQ(Count(motor.ProgramBytes(), {0xFF, 0x00, 0xFF, 0x00}), 0u) << "no catch pattern";
    EXPECT_EQ(Count(motor.ProgramBytes(), kKnock), 0u) << "no knock";
    motor.Stop();
  }
}

TEST_F(Catch, AlreadyListeningBootloaderIsCaughtWithoutAnyTelegram) {
  sim::Scenario sc;
  sc.bootloaderType = 2;
  sc.startInBootloader = true;
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  EXPECT_TRUE(loader.CatchBooter());
  EXPECT_TRUE(motor.Telegrams().empty());
  EXPECT_EQ(Count(motor.ProgramBytes(), {0x54, 0x54, 0x54}), 0u) << "no knock";
  EXPECT_EQ(port.GetBaudRate(), 57600) << "types 2 to 4 raise the link on the first attempts";
  EXPECT_EQ(motor.ListenBaud(), 57600);
  ExpectGreetingAnswered(loader);
}

TEST_F(Catch, Type4RaisesTheLinkOnlyOnTheFirstThreeAttempts) {
  for (int retry : {0, 2, 3, 5}) {
    SCOPED_TRACE("attempt " + std::to_string(retry + 1));
    sim::Scenario sc;
    sc.bootloaderType = 4;
    sc.startInBootloader = true;
    CatchBench bench(sc);
    ASSERT_TRUE(bench.started);
    auto& [motor, started, port, status, loader] = bench;
    loader.retry = retry;
    EXPECT_TRUE(loader.CatchBooter());
    EXPECT_EQ(port.GetBaudRate(), retry < 3 ? 57600 : 19200);
    ExpectGreetingAnswered(loader);
    motor.Stop();
  }
}

TEST_F(Catch, KnockFallsBackTo19200AfterTwoFailures) {
  sim::Scenario sc;
  sc.bootloaderType = 2;
  sc.runningBaud = 19200;
  // The port starts at a rate the firmware does not speak.
  CatchBench bench(sc, 9600);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  loader.SetCatchMode();
  EXPECT_TRUE(loader.CatchBooter());

  std::vector<int> knockRates;
  for (const sim::ByteRecord& r : motor.Log()) {
    if (r.direction == sim::Direction::ToMotor && r.byte == 0x54) knockRates.push_back(r.baud);
  }
  EXPECT_EQ(knockRates, (std::vector<int>{9600, 9600, 9600, 9600, 9600, 9600, 19200, 19200, 19200}))
      << "two knocks at the running rate, then one at 19200";
  int heard = 0;
  for (const sim::TelegramRecord& t : motor.Telegrams()) heard += t.command == motor::CMD_KNOCK;
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(motor.Caught());
}

TEST_F(Catch, FifthSilentKnockLeavesOnlyTheBootloaderCatch) {
  sim::Scenario sc;
  sc.bootloaderType = 2;
  sc.startInBootloader = true;
  // The first five greetings go unanswered; the knocks reach a bootloader
  // that does not acknowledge telegrams.
  sc.faults.push_back({sim::Fault::Silent, 5, 0});
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  EXPECT_TRUE(loader.CatchBooter());
  const sim::Bytes sent = motor.ProgramBytes();
  EXPECT_EQ(Count(sent, kKnock), 5u);
  EXPECT_EQ(Count(sent, {0x57, 0x57, 0x57}), 0u) << "no enter step once the knocks stay unanswered";
  EXPECT_GE(Count(sent, {0xFF, motor::KNOCK_TYPE2, 0xFF, motor::KNOCK_TYPE2}), 1u) << "the catch pattern";
  EXPECT_TRUE(motor.Caught());
  EXPECT_EQ(CatchPhase.load(), 0);
  EXPECT_EQ(CatchFailureCount.load(), 0);
}

TEST_F(Catch, TerminationEndsTheCatchInBoundedTimeWithThePortReopened) {
  struct Case {
    const char* name;
    int waitForPhase;  // terminate once CatchPhase has reached this (0: at once)
  };
  const Case cases[] = {{"during the first look", 0}, {"in the catch-only phase", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc;
    sc.bootloaderType = 2;
    sc.faults.push_back({sim::Fault::Silent, -1, 0});
    CatchBench bench(sc);
    ASSERT_TRUE(bench.started);
    auto& [motor, started, port, status, loader] = bench;

    bool result = true;
    std::thread catching([&] {
      try {
        result = loader.CatchBooter();
      } catch (...) {
        ADD_FAILURE() << "the catch raised";
      }
    });
    const std::uint32_t start = platform::GetTickCount();
    while (CatchPhase.load() != c.waitForPhase && platform::GetTickCount() - start < 60000) platform::Sleep(5);
    EXPECT_EQ(CatchPhase.load(), c.waitForPhase);
    const std::uint32_t asked = platform::GetTickCount();
    loader.Terminate();
    catching.join();
    const std::uint32_t took = platform::GetTickCount() - asked;

    EXPECT_FALSE(result);
    // One pass at most: four bursts of the pattern at 19200 baud and a greeting.
    EXPECT_LT(took, 10000u);
    EXPECT_EQ(CatchPhase.load(), 0);
    EXPECT_EQ(CatchFailureCount.load(), 0);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.RxCount(), 0u);
    EXPECT_EQ(port.CurrentTimeouts().ReadTotalTimeoutConstant, 200u) << "time-outs on";
    motor.Stop();
  }
}

// A run whose catch is ended by a termination request reports 10 and 9.
TEST_F(Catch, LoaderRunTerminatedWhileCatching) {
  sim::Scenario sc;
  sc.bootloaderType = 3;
  sc.hardwareType = 3;
  sc.faults.push_back({sim::Fault::Silent, -1, 0});
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  loader.Start();
  loader.SetCatchMode();
  ASSERT_TRUE(motor.WaitFor([](const sim::SimMotor& m) { return m.Telegrams().size() >= 2; }, 60000));
  loader.Terminate();
  ASSERT_TRUE(loader.WaitFor(30000));
  EXPECT_EQ(status.List(), (StatusList{{LS_RESETTING, 0}, {LS_ABORT, 0}, {LS_FAILED, 3}}));
  EXPECT_FALSE(loader.IsRunning());
}

// The adapter is pulled at the first knock: every attempt after it fails to
// open the port, and the run ends with status 9 instead of hanging.
TEST_F(Catch, LineThatHangsUpEndsTheRunWithStatus9) {
  sim::Scenario sc;
  sc.bootloaderType = 2;
  sc.faults.push_back({sim::Fault::HangUp, 1, 0});
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  loader.Start();
  loader.SetCatchMode();
  ASSERT_TRUE(loader.WaitFor(60000)) << "the run ends";
  const StatusList list = status.List();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), (std::pair<int, std::intptr_t>{LS_RESETTING, 0}));
  EXPECT_EQ(list.back().first, LS_FAILED);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& s) { return s.first == LS_FAILED; }), 1);
  EXPECT_EQ(loader.retry, MAXRETRY) << "every attempt was spent";
  EXPECT_TRUE(motor.SlavePath().empty()) << "the line is gone";
  EXPECT_TRUE(motor.Telegrams().empty()) << "the knock was the last thing the motor heard";
  motor.Stop();
}

// The shared catch pattern.
TEST(CatchSequence, PairsOfFFAndTheKnockByte) {
  const motor::CatchSequence s = motor::LongCatchSequence(0x5A);
  ASSERT_EQ(s.size(), 2048u);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    ASSERT_EQ(s[i], 0xFF) << i;
    ASSERT_EQ(s[i + 1], 0x5A) << i;
  }
  EXPECT_EQ(motor::CatchZeroPreamble.size(), 10u);
  for (std::uint8_t b : motor::CatchZeroPreamble) EXPECT_EQ(b, 0);
}

}  // namespace
