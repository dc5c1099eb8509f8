// The bootloader catch against the simulated motor: every booter type is
// caught from its running firmware, by its answer byte with the catch mode
// off whichever way its bootloader answers, or by the greeting where only
// that can work; the knock falls back to 19200 baud, the fifth silent knock
// leaves only the bootloader catch, stale acknowledge bytes are not taken for
// a reply, a lost adapter ends the run in every phase, and a termination
// request ends a catch in bounded time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/TestClock.h"
#include "loader/Tvexload.h"
#include "tests/StatusRecorder.h"
#include "loader/shared/Catchsequence.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"

namespace {

constexpr int kPort = 42;
// The motor follows the same clock: bytes, pauses and time-outs all run four
// times faster, and the catch's order of events stays what it is.
constexpr double kClockScale = fwtest::ClockSpeedUp(4.0);
// Booter type 1 changes its rate 10 clock milliseconds after the enter
// command, which the motor must have read by then (it takes the rate of the
// line as it reads): its tests run at half the speed-up, and under the
// sanitizers slower than real time, which leaves a loaded test machine
// enough real time for that.
constexpr double kType1ClockScale = 2.0 / fwtest::kSlowdown;

using fwtest::StatusList;

using StatusLog = fwtest::StatusRecorder;

// A loader whose package state is set by hand; the roads after the catch are
// stand-ins that succeed.
class CatchLoad : public TVexLoad {
 public:
  CatchLoad(TSerCom* port, StatusLog& log, int booterType, int hardware) : TVexLoad(0, port, log.Sink()) {
    hardwareType = hardware;
    SetBootloaderType(booterType);
  }
  ~CatchLoad() override { StopThread(); }
  using TVexLoad::catchBaud;
  using TVexLoad::enterCommand;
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

// The enter telegram of a command to the broadcast address.
sim::Bytes EnterTelegram(std::uint8_t command) { return {command, command, command, 0xFF, 0x00, 0xAA, 0xAA}; }

// Runs the catch on a thread of its own and asks it to terminate when it is
// still at it after limitMs of the clock (it then returns false). A TSerErr
// that leaves the catch is given back in error.
bool CatchWithin(CatchLoad& loader, std::uint32_t limitMs, std::string* error = nullptr) {
  std::atomic<bool> done{false};
  bool result = false;
  std::thread catching([&] {
    try {
      result = loader.CatchBooter();
    } catch (const TSerErr& e) {
      if (error) *error = e.Message();
    } catch (...) {
      if (error) *error = "another exception";
    }
    done = true;
  });
  const std::uint32_t start = platform::GetTickCount();
  while (!done && platform::GetTickCount() - start < limitMs) platform::Sleep(10);
  if (!done) loader.Terminate();
  catching.join();
  return result;
}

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
  int enter;     // the enter command the catch must send
};
void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << "type " << c.type << ", hardware " << c.hardware << ", enter 0x" << std::hex << c.enter << std::dec;
}

class CatchEveryType : public Catch, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CatchEveryType, IsCaughtFromItsRunningFirmware) {
  const TypeCase c = GetParam();
  if (c.type == 1) platform::SetClockScale(kType1ClockScale);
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
  bool entered = false;
  for (const sim::TelegramRecord& t : motor.Telegrams()) entered |= t.command == c.enter;
  EXPECT_TRUE(entered) << "the firmware heard its enter command";
  ExpectGreetingAnswered(loader);
  motor.Stop();
}

INSTANTIATE_TEST_SUITE_P(BooterTypes, CatchEveryType,
                         ::testing::Values(TypeCase{0, 1, 0x56}, TypeCase{1, 1, 0x33}, TypeCase{1, 2, 0x42},
                                           TypeCase{2, 1, 0x57}, TypeCase{3, 3, 0x21}, TypeCase{3, 6, 0x81},
                                           TypeCase{4, 1, 0x57}, TypeCase{5, 1, 0x57}, TypeCase{7, 1, 0x57}),
                         [](const ::testing::TestParamInfo<TypeCase>& param) {
                           return "Type" + std::to_string(param.param.type) + "Hardware" +
                                  std::to_string(param.param.hardware);
                         });

// The catch rate and enter command of every booter type, as the catch
// names them (not from the table that the loader and the motor both read).
TEST_F(Catch, CatchRateAndEnterCommandOfEveryBooterType) {
  struct Case {
    int type;
    int hardware;
    int catchBaud;
    int enter;
  };
  const Case cases[] = {
      {0, 1, 57600, 0x56}, {1, 1, 38400, 0x33}, {1, 2, 38400, 0x42}, {1, 4, 38400, 0x60}, {1, 3, 38400, 0x00},
      {2, 1, 19200, 0x57}, {3, 3, 19200, 0x21}, {3, 5, 19200, 0x71}, {3, 6, 19200, 0x81}, {3, 1, 19200, 0x00},
      {4, 1, 19200, 0x57}, {4, 9, 19200, 0x57}, {5, 1, 19200, 0x57}, {7, 1, 19200, 0x57},
  };
  StatusLog status;
  for (const Case& c : cases) {
    SCOPED_TRACE("booter type " + std::to_string(c.type) + " hardware " + std::to_string(c.hardware));
    CatchLoad loader(nullptr, status, c.type, c.hardware);
    EXPECT_EQ(loader.catchBaud, c.catchBaud);
    EXPECT_EQ(loader.enterCommand, c.enter);
  }
  // One knock and answer pair each for types 0, 1, 2 and 4, one shared by 3, 5 and 7.
  auto pair = [](int type) {
    const motor::CatchValues& v = motor::CatchTable[static_cast<std::size_t>(type)];
    return std::pair<int, int>{v.knockByte, v.answerByte};
  };
  EXPECT_EQ(pair(5), pair(3));
  EXPECT_EQ(pair(7), pair(3));
  const int own[] = {0, 1, 2, 3, 4};
  for (int a : own) {
    for (int b : own) {
      if (a != b) {
        EXPECT_NE(pair(a), pair(b)) << a << " and " << b;
      }
    }
  }
}

struct AnswerCase {
  const char* name;
  int type;
  int hardware;
  sim::CatchAnswer answer;
  bool lateBootloader;  // see CatchByAnswerByte
};
void PrintTo(const AnswerCase& r, std::ostream* os) { *os << r.name; }

class CatchByAnswerByte : public Catch, public ::testing::WithParamInterface<AnswerCase> {};

// The answer byte, with the catch mode off: for booter types 0 and 5 it is
// the only way to be caught, for 2 and 7 the first (they greet only when no
// byte came back at all), for 1 and 3 it ends the wait before the greeting.
// Each case shows the way the bootloader was caught, for both ways a
// bootloader may answer the pattern.
TEST_P(CatchByAnswerByte, WithTheCatchModeOff) {
  const AnswerCase c = GetParam();
  if (c.type == 1) platform::SetClockScale(kType1ClockScale);
  sim::Scenario sc;
  sc.bootloaderType = c.type;
  sc.hardwareType = c.hardware;
  sc.catchAnswer = c.answer;
  if (c.lateBootloader) {
    // A bootloader that answers once is caught by the first pattern it hears.
    // For booter type 0 that is normally a pattern of the enter step, whose
    // greeting is then read behind the answer byte; the catch step's pattern
    // goes unanswered, and only the catch mode's greeting could catch it.
    // Here the firmware refuses the enter command four times and starts its
    // bootloader 1.7 s after the fifth: after the enter step's last pattern
    // (1.0 s), well before the end of the catch step's (2.4 s).
    sc.faults.push_back({sim::Fault::RefuseEnter, 4, 0});
    sc.resetDelayMs = 1700;
  }
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;

  std::string error;
  EXPECT_TRUE(CatchWithin(loader, 60000, &error)) << error;
  EXPECT_TRUE(motor.Caught());
  const std::uint8_t answer = motor::CatchTable[static_cast<std::size_t>(c.type)].answerByte;
  EXPECT_GE(Count(motor.MotorBytes(), {answer}), 1u) << "the bootloader answered the pattern";
  const std::vector<sim::FrameRecord> frames = motor.Frames();
  switch (c.type) {
    case 0:
      if (c.lateBootloader) {
        EXPECT_TRUE(frames.empty()) << "caught at once by the answer byte, without any greeting";
      } else {
        // Every try's greeting is read behind the enter command's
        // acknowledge or behind an answer byte, so all five tries are made.
        EXPECT_EQ(Count(motor.ProgramBytes(), EnterTelegram(0x56)), 5u);
        // The tries' greetings, and none after the catch step's pattern.
        // (A try's greeting may be missing: the program changes its rate at
        // once after the failed reply, which a motor that is slow to read
        // hears at the new rate.)
        ASSERT_FALSE(frames.empty());
        EXPECT_LE(frames.size(), 5u);
        std::uint32_t lastPattern = 0;
        for (const sim::ByteRecord& r : motor.Log()) {
          if (r.direction == sim::Direction::ToMotor && r.byte == motor::KNOCK_TYPE0) lastPattern = r.timeMs;
        }
        EXPECT_LT(frames.back().timeMs, lastPattern) << "no greeting after the catch step";
      }
      break;
    case 5:
    case 7:
      EXPECT_TRUE(frames.empty()) << "caught at once by the answer byte, without any greeting";
      break;
    case 2:
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.front().first, 0xAB) << "the first frame is the confirmation's baud change, not a greeting";
      EXPECT_EQ(port.GetBaudRate(), 57600);
      break;
    default: {
      // Types 1 and 3 greet after every pattern; the wait before the greeting
      // ends at the answer byte instead of running its 200 ms.
      std::uint32_t patternEnd = 0;
      std::uint32_t preamble = 0;
      const std::uint8_t knock = motor::CatchTable[static_cast<std::size_t>(c.type)].knockByte;
      for (const sim::ByteRecord& r : motor.Log()) {
        if (r.direction != sim::Direction::ToMotor) continue;
        if (r.byte == knock) patternEnd = r.timeMs;
        if (r.byte == 0x00 && patternEnd != 0 && preamble == 0) preamble = r.timeMs;
      }
      ASSERT_NE(preamble, 0u);
      EXPECT_LT(preamble - patternEnd, 150u);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.front().first, 0xA0);
      EXPECT_TRUE(frames.front().answered);
      break;
    }
  }
  ExpectGreetingAnswered(loader);
  motor.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    BooterTypes, CatchByAnswerByte,
    ::testing::Values(AnswerCase{"Type0EveryBurst", 0, 1, sim::CatchAnswer::EveryBurst, false},
                      AnswerCase{"Type0Once", 0, 1, sim::CatchAnswer::OnceThenHello, true},
                      AnswerCase{"Type1EveryBurst", 1, 1, sim::CatchAnswer::EveryBurst, false},
                      AnswerCase{"Type1Once", 1, 1, sim::CatchAnswer::OnceThenHello, false},
                      AnswerCase{"Type2EveryBurst", 2, 1, sim::CatchAnswer::EveryBurst, false},
                      AnswerCase{"Type2Once", 2, 1, sim::CatchAnswer::OnceThenHello, false},
                      AnswerCase{"Type3EveryBurst", 3, 3, sim::CatchAnswer::EveryBurst, false},
                      AnswerCase{"Type3Once", 3, 3, sim::CatchAnswer::OnceThenHello, false},
                      AnswerCase{"Type5EveryBurst", 5, 1, sim::CatchAnswer::EveryBurst, false},
                      AnswerCase{"Type5Once", 5, 1, sim::CatchAnswer::OnceThenHello, false},
                      AnswerCase{"Type7EveryBurst", 7, 1, sim::CatchAnswer::EveryBurst, false},
                      AnswerCase{"Type7Once", 7, 1, sim::CatchAnswer::OnceThenHello, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

class CatchByGreeting : public Catch, public ::testing::WithParamInterface<int> {};

// A bootloader that never answers the pattern (but answers frames): only a
// greeting can catch it, the catch mode's or, for types 2 and 7, their own.
TEST_P(CatchByGreeting, OnlyAGreetingCatchesABootloaderThatNeverAnswersThePattern) {
  const int type = GetParam();
  {
    sim::Scenario sc;
    sc.bootloaderType = type;
    sc.faults.push_back({sim::Fault::NeverAnswerCatch, -1, 0});
    CatchBench bench(sc);
    ASSERT_TRUE(bench.started);
    auto& [motor, started, port, status, loader] = bench;
    loader.SetCatchMode();
    std::string error;
    EXPECT_TRUE(CatchWithin(loader, 60000, &error)) << error;
    EXPECT_TRUE(motor.Caught());
    const std::uint8_t answer = motor::CatchTable[static_cast<std::size_t>(type)].answerByte;
    EXPECT_EQ(Count(motor.MotorBytes(), {answer}), 0u);
    const std::vector<sim::FrameRecord> frames = motor.Frames();
    auto setBaud = std::find_if(frames.begin(), frames.end(), [](const sim::FrameRecord& f) { return f.first == 0xAB; });
    ASSERT_NE(setBaud, frames.begin()) << "a greeting came first";
    const sim::FrameRecord& greeting = *std::prev(setBaud);
    EXPECT_EQ(greeting.first, 0xA0);
    EXPECT_TRUE(greeting.answered);
    motor.Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(BooterTypes, CatchByGreeting, ::testing::Values(0, 2, 5, 7),
                         [](const ::testing::TestParamInfo<int>& param) { return "Type" + std::to_string(param.param); });

// A bootloader that answers the pattern once: the first try of the type-0
// enter step reads its greeting's reply behind the enter command's
// acknowledge and the answer byte; the second try's greeting is answered and
// ends the enter step. The catch step's pattern then goes unanswered, and the
// catch mode's greeting catches the bootloader.
TEST_F(Catch, Type0EnterStepEndsAtTheTryWhoseGreetingIsAnswered) {
  sim::Scenario sc;
  sc.bootloaderType = 0;
  sc.catchAnswer = sim::CatchAnswer::OnceThenHello;
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  loader.SetCatchMode();
  std::string error;
  EXPECT_TRUE(CatchWithin(loader, 60000, &error)) << error;
  EXPECT_TRUE(motor.Caught());
  EXPECT_EQ(Count(motor.ProgramBytes(), EnterTelegram(0x56)), 2u) << "the second try's greeting was answered";
  EXPECT_EQ(Count(motor.MotorBytes(), {motor::ANSWER_TYPE0}), 1u);
  // The second try's greeting and the catch mode's, both answered. (The first
  // try's may be missing: the program changes its rate at once after its
  // failed reply, which a motor that is slow to read hears at the new rate.)
  const std::vector<sim::FrameRecord> frames = motor.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_LE(frames.size(), 3u);
  for (const sim::FrameRecord& f : frames) {
    EXPECT_EQ(f.first, 0xA0);
    EXPECT_TRUE(f.answered);
  }
  ExpectGreetingAnswered(loader);
}

// After an acknowledged knock the rest of the acknowledge waits in the
// receive ring, and a failed baud change leaves the rest of the enter
// command's there. Neither may be read as the reply to the next baud change:
// the bootloader has moved to the new rate by the time it has answered.
TEST_F(Catch, Type4TakesNoStaleAcknowledgeForTheReplyToItsBaudChange) {
  sim::Scenario sc;
  sc.bootloaderType = 4;
  CatchBench bench(sc);
  ASSERT_TRUE(bench.started);
  auto& [motor, started, port, status, loader] = bench;
  std::string error;
  EXPECT_TRUE(CatchWithin(loader, 60000, &error)) << error;
  EXPECT_TRUE(motor.Caught());
  EXPECT_EQ(port.GetBaudRate(), 57600);
  EXPECT_EQ(motor.ListenBaud(), 57600);
  int baudChanges = 0;
  for (const sim::FrameRecord& f : motor.Frames()) {
    if (f.first != 0xAB) continue;
    ++baudChanges;
    EXPECT_TRUE(f.answered);
  }
  EXPECT_EQ(baudChanges, 2) << "the catch step's and the confirmation's, each taken at its first answer";
  ExpectGreetingAnswered(loader);
}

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

// The adapter is pulled in each phase of the catch: every attempt after it
// fails (no pass of the catch repeats without the line's work), and the run
// ends after its ten attempts with status 9 instead of running on until the
// front end gives up.
TEST_F(Catch, LineThatHangsUpEndsTheRunWithStatus9InEveryPhase) {
  struct Case {
    const char* what;
    int type;
    bool inBootloader;
    int silentFrames;  // greetings left unanswered first
    int heardFirst;    // telegrams or frames heard before the one that pulls the plug (the
                       // run begins with the serial number's read)
    int phaseAfter;    // the phase the catch is left in
  };
  const Case cases[] = {
      {"phase 0, at the knock", 2, false, 0, 1, 0},
      {"phase 1, at the confirmation's baud change", 2, true, 0, 1, 0},
      {"phase 2, type 0, at the enter step", 0, false, 0, 2, 2},
      {"phase 2, type 2, at the enter command in front of the pattern", 2, false, 0, 2, 2},
      {"phase 2, type 4, at the enter command in front of the baud change", 4, false, 0, 2, 2},
      {"phase 2, type 5", 5, false, 0, 2, 2},
      {"phase 2, type 7", 7, false, 0, 2, 2},
      {"phase 3, at the catch step's greeting", 2, true, 5, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc;
    sc.bootloaderType = c.type;
    sc.startInBootloader = c.inBootloader;
    if (c.silentFrames > 0) sc.faults.push_back({sim::Fault::Silent, c.silentFrames, 0});
    sc.faults.push_back({sim::Fault::HangUp, 1, c.heardFirst});
    CatchBench bench(sc);
    ASSERT_TRUE(bench.started);
    auto& [motor, started, port, status, loader] = bench;
    loader.Start();
    loader.SetCatchMode();
    const bool ended = loader.WaitFor(30000);
    EXPECT_TRUE(ended) << "the run ends";
    if (!ended) {
      loader.Terminate();
      loader.WaitFor(30000);
    }
    const StatusList list = status.List();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), (std::pair<int, std::intptr_t>{LS_RESETTING, 0}));
    EXPECT_EQ(list.back(), (std::pair<int, std::intptr_t>{LS_FAILED, c.type}));
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& s) { return s.first != LS_RESETTING; }), 1)
        << "one final status, no abort";
    EXPECT_EQ(loader.retry, MAXRETRY) << "every attempt was spent";
    EXPECT_EQ(CatchPhase.load(), c.phaseAfter);
    EXPECT_TRUE(motor.SlavePath().empty()) << "the line is gone";
    EXPECT_FALSE(loader.IsRunning());
    motor.Stop();
  }
}

// What leaves the catch when the adapter is pulled at the enter command: the
// error of the port that can no longer be opened (the greeting of the catch
// mode reopens it) or that has lost its device; the phase reached stays for
// the next attempt.
TEST_F(Catch, LostAdapterLeavesTheCatchWithThePortsError) {
  struct Case {
    int type;
    const char* error;
  } const cases[] = {{2, "Error opening port"}, {4, "Error reading port"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("booter type " + std::to_string(c.type));
    CatchPhase = 0;
    CatchFailureCount = 0;
    sim::Scenario sc;
    sc.bootloaderType = c.type;
    sc.faults.push_back({sim::Fault::HangUp, 1, 1});  // the knock is heard, the enter command pulls the plug
    CatchBench bench(sc);
    ASSERT_TRUE(bench.started);
    auto& [motor, started, port, status, loader] = bench;
    loader.SetCatchMode();
    std::string error;
    EXPECT_FALSE(CatchWithin(loader, 30000, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(loader.Terminated()) << "the catch ended by itself";
    EXPECT_EQ(CatchPhase.load(), 2);
    motor.Stop();
  }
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
