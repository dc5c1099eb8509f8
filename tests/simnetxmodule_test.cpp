// The simulated motor's netX module and module receiver, spoken to through a
// raw line: what the roads' tests never make them do (a wrong CRC, a line
// before the wake-up, a frame before the start command).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Pty.h"
#include "sim/Simmotor.h"
#include "sim/Simprotocol.h"
#include "tests/BuiltProgram.h"
#include "tests/TestClock.h"

namespace {

using sim::Bytes;

// One clock speed-up serves the fixture and, through FLASHWRIGHT_CLOCK_SCALE, the motorsim child
// process, so both sides of the line keep the same clock rate.
constexpr double kScale = fwtest::ClockSpeedUp(5.0);

// Converts text and Bytes char for char, with no encoding step, so an expected console answer can
// be written as a string literal.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each test owns one simulated motor and one raw line opened on that motor's slave path; the clock
// scale is set for the test and put back to 1.0 afterwards.
class SimNetxModule : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockScale(kScale); }
  // The line is closed before the motor is destroyed, and the scale goes back to 1.0 so a sped-up
  // clock does not carry over into the next test.
  void TearDown() override {
    line.Close();
    sm.reset();
    platform::SetClockScale(1.0);
  }
  // Returns false if the motor fails to start or its slave path cannot be opened; the line always
  // starts at 19200 baud.
  bool StartMotor(const sim::Scenario& s) {
    sm = std::make_unique<sim::SimMotor>(s);
    return sm->Start() && line.Open(sm->SlavePath(), 19200);
  }
  // Writes bytes and holds what the motor says against the answer expected:
  // that many bytes however late a busy machine lets them come, then
  // whatever more comes before the line falls quiet.
  testing::AssertionResult Answers(const std::string& text, const std::string& expected) {
    if (!line.Write(Text(text))) return testing::AssertionFailure() << "the write failed";
    // Waits up to 5000 ms for exactly as many bytes as expected; the quiet read that follows
    // catches anything extra, so an answer that is too long also fails.
    Bytes said = line.Read(expected.size(), 5000);
    const Bytes more = line.ReadUntilQuiet(50);
    said.insert(said.end(), more.begin(), more.end());
    if (AsText(said) == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "said \"" << AsText(said) << "\", expected \"" << expected << "\"";
  }

  // The three guard words in their order, each acknowledged, bring up the
  // console, which is then spoken to at its own rate.
  testing::AssertionResult WakeConsole() {
    // Each guard word goes in array order inside a MODULE_WORD_CONTROL telegram, and each must be
    // answered with three ACK bytes before the next one is sent.
    for (std::uint32_t guard : motor::NETX_GUARD_WORDS) {
      if (!line.Write(sim::ModuleCommandTelegram(motor::MODULE_WORD_CONTROL, guard)))
        return testing::AssertionFailure() << "the write failed";
      const Bytes ack = line.Read(3);
      if (ack != Bytes(3, motor::ACK)) return testing::AssertionFailure() << "guard word not acknowledged";
    }
    // The rate is switched only once the motor reports console mode; switching earlier would leave
    // the remaining guard acknowledgements at the old rate.
    if (!sm->WaitForMode(sim::MotorMode::NetxConsole, 5000)) return testing::AssertionFailure() << "no console";
    if (!line.SetLineRate(115200)) return testing::AssertionFailure() << "rate not set";
    return testing::AssertionSuccess();
  }

  std::unique_ptr<sim::SimMotor> sm;
  platform::RawLine line;
};

TEST_F(SimNetxModule, ConsoleWakesOnlyOnItsKnockAndChecksTheImageCrc) {
  sim::Scenario sc;
  sc.bootloaderType = 6;
  sc.netxEraseMs = 100;
  ASSERT_TRUE(StartMotor(sc));
  ASSERT_TRUE(WakeConsole());

  EXPECT_TRUE(Answers("DUMP 1C000200\n", "")) << "deaf before the wake-up";
  EXPECT_TRUE(Answers("*#", ""));
  // Only after the "*#" knock does the console echo a line, with CRLF, and then answer it.
  EXPECT_TRUE(Answers("DUMP 1C000200\n", "DUMP 1C000200\r\n1C000200: 00000045\r\n"));

  // "1234" has the CRC-16/IBM-3740 0x5349.
  EXPECT_TRUE(Answers("LOAD 00001000 00000004 5348\n", "LOAD 00001000 00000004 5348\r\n"));
  // The LOAD line named 5348, one less than the CRC of "1234", so the data is refused with "?" and
  // the four bytes stay at 0xFF.
  EXPECT_TRUE(Answers("1234", "?\r\n")) << "a wrong CRC is refused";
  EXPECT_EQ(sm->NetxMemory(0x1000, 4), Bytes(4, 0xFF));
  EXPECT_TRUE(Answers("LOAD 00001000 00000004 5349\n", "LOAD 00001000 00000004 5349\r\n"));
  EXPECT_TRUE(Answers("1234", ""));
  // The accepted data reaches netX memory after the answer, so this polls for up to 2000 ms rather
  // than checking at once.
  EXPECT_TRUE(sm->WaitFor([](const sim::SimMotor& m) { return m.NetxMemory(0x1000, 4) == Text("1234"); }, 2000));

  // The line is still echoed before the refusal, which shows that the echo comes before the check.
  EXPECT_TRUE(Answers("FILL 00001000 0a0b0c0d\n", "FILL 00001000 0a0b0c0d\r\n?\r\n")) << "lower-case digits are refused";
  EXPECT_TRUE(Answers("FILL 1C000200 10000000\n", "FILL 1C000200 10000000\r\n"));
  EXPECT_TRUE(sm->WaitFor([](const sim::SimMotor& m) { return m.NetxResets() == 1; }, 2000));
  EXPECT_TRUE(sm->WaitForMode(sim::MotorMode::Firmware, 5000)) << "the reset bit restarts the firmware";
}

// The netX console's line faults strike only the lines that begin with the
// fault line's text, as many times as they are switched on.
TEST_F(SimNetxModule, LineFaultsStrikeTheLinesTheyName) {
  // One fault case: its trace label, the fault switched on once, the prefix of the lines it may
  // strike, and the exchanges written and expected in order.
  struct Row {
    const char* what;
    sim::Fault fault;
    const char* faultLine;
    std::vector<std::pair<std::string, std::string>> exchanges;  // line written, what the console says
  };
  const Row rows[] = {
      {"a character changed on its way in is taken and echoed", sim::Fault::NetxLineChanged, "FILL 00001000 ",
       {{"FILL 00002000 00000001\n", "FILL 00002000 00000001\r\n"},
        {"FILL 00001000 00000001\n", "FILL 00001000 00000009\r\n"},
        {"FILL 00001000 00000001\n", "FILL 00001000 00000001\r\n"}}},
      {"a noise byte before the echo", sim::Fault::NetxEchoNoise, "DUMP",
       {{"FILL 00002000 00000001\n", "FILL 00002000 00000001\r\n"},
        {"DUMP 00002000\n", "ZDUMP 00002000\r\n00002000: 00000001\r\n"},
        {"DUMP 00002000\n", "DUMP 00002000\r\n00002000: 00000001\r\n"}}},
      {"a late echo is overtaken by the next line's", sim::Fault::NetxEchoLate, "FILL 00003000",
       {{"FILL 00003000 00000001\nFILL 00004000 00000002\n", "FILL 00004000 00000002\r\nFILL 00003000 00000001\r\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Scenario sc;
    sc.bootloaderType = 6;
    sc.netxEraseMs = 100;
    sc.netxFaultLine = row.faultLine;
    sc.netxChangeAt = 21;
    sc.netxChangeTo = '9';
    sc.noiseByte = 'Z';
    sc.replyLateMs = 300;
    // Count 1: the fault strikes at most once in each row.
    sc.faults.push_back({row.fault, 1, 0});
    ASSERT_TRUE(StartMotor(sc));
    ASSERT_TRUE(WakeConsole());
    // Each row wakes the console with the knock before its exchanges begin.
    EXPECT_TRUE(Answers("*#", ""));
    for (const auto& [text, said] : row.exchanges) EXPECT_TRUE(Answers(text, said)) << text;
    if (row.fault == sim::Fault::NetxLineChanged) {
      const Bytes word = sm->NetxMemory(0x1000, 4);
      EXPECT_EQ(word, (Bytes{1, 0, 0, 0})) << "the line sent again set the word right";
      // Index 1 holds the changed FILL line, so the console recorded the line as it arrived, not
      // as it was written.
      EXPECT_EQ(sm->NetxLines()[1], "FILL 00001000 00000009") << "the console took the changed line";
    }
    // Each row gets a fresh motor and line; the last row leaves TearDown a closed line and a null
    // motor.
    line.Close();
    sm.reset();
  }
}

TEST_F(SimNetxModule, AKnockLostLeavesTheConsoleAsleepUntilTheNext) {
  sim::Scenario sc;
  sc.bootloaderType = 6;
  sc.netxEraseMs = 100;
  // With the fault set for one strike, the first knock is swallowed and the second one wakes the
  // console.
  sc.faults.push_back({sim::Fault::NetxKnockLost, 1, 0});
  ASSERT_TRUE(StartMotor(sc));
  ASSERT_TRUE(WakeConsole());
  EXPECT_TRUE(Answers("*#", ""));
  EXPECT_TRUE(Answers("DUMP 1C000200\n", "")) << "still asleep";
  EXPECT_TRUE(Answers("*#", ""));
  EXPECT_TRUE(Answers("DUMP 1C000200\n", "DUMP 1C000200\r\n1C000200: 00000045\r\n"));
}

// The reply faults of the running firmware strike the reads of the register
// named, and only while the condition's register holds less than its bound.
TEST_F(SimNetxModule, ReplyFaultsStrikeTheReadsTheyName) {
  sim::Scenario sc;
  sc.registers = {{25, 1}, {155, 0x1234}, {49, 7}};
  // Noise is added only to replies for register 155, and only while register 25 holds less than 1.
  sc.replyFaultRegister = 155;
  sc.replyFaultWhileRegister = 25;
  sc.replyFaultWhileBelow = 1;
  sc.noiseByte = 0x5A;
  sc.faults.push_back({sim::Fault::RegisterReplyNoise, -1, 0});
  ASSERT_TRUE(StartMotor(sc));
  const auto ask = [this](std::uint8_t reg) {
    line.Write(sim::ReadRegisterRequest(0xFF, reg));
    // A quiet read collects the whole reply without knowing its length, and with it any noise byte
    // in front.
    return line.ReadUntilQuiet(50);
  };
  const Bytes reply155 = sim::ReadRegisterReply(155, 4, 0x1234);
  // Register 25 starts at 1, which is not below 1, so this reply comes back unchanged.
  EXPECT_EQ(ask(155), reply155) << "register 25 still holds 1";
  sm->SetRegister(25, 0);
  Bytes noisy = reply155;
  noisy.insert(noisy.begin(), 0x5A);
  EXPECT_EQ(ask(155), noisy);
  EXPECT_EQ(ask(49), sim::ReadRegisterReply(49, 4, 7)) << "another register";

  // Late: the reply comes after the time given, not at once.
  sm->ClearFaults();
  sm->SetFault(sim::Fault::RegisterReplyLate, 1);
  sm->Configure([](sim::Scenario& s) { s.replyLateMs = 400; });
  line.Write(sim::ReadRegisterRequest(0xFF, 155));
  // A 40 ms read against the 400 ms delay must come back empty; the longer read then gets the
  // whole reply.
  EXPECT_TRUE(line.Read(reply155.size(), 40).empty()) << "nothing at first";
  EXPECT_EQ(line.Read(reply155.size(), 5000), reply155);
}

TEST_F(SimNetxModule, GuardWordsOutOfOrderLeaveTheFirmwareRunning) {
  sim::Scenario sc;
  sc.bootloaderType = 6;
  sc.netxEraseMs = 100;
  ASSERT_TRUE(StartMotor(sc));
  // Order 1, 0, 2. Every word is still acknowledged, yet the console does not come up within 500
  // ms.
  for (std::uint32_t guard : {motor::NETX_GUARD_WORDS[1], motor::NETX_GUARD_WORDS[0], motor::NETX_GUARD_WORDS[2]}) {
    ASSERT_TRUE(line.Write(sim::ModuleCommandTelegram(motor::MODULE_WORD_CONTROL, guard)));
    EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
  }
  EXPECT_FALSE(sm->WaitForMode(sim::MotorMode::NetxConsole, 500));
}

// A module data frame: address 0xFF, length 131, sequence number, 128 data bytes, two zeros.
Bytes ModuleFrame(std::uint8_t command, std::uint8_t seq, std::uint8_t fill) {
  // 133 fields: address at 0, length at 1, sequence at 2, data at 3..130 filled with fill, and
  // zeros at 131 and 132.
  Bytes fields(3 + 128 + 2, fill);
  fields[0] = 0xFF;
  fields[1] = 131;
  fields[2] = seq;
  fields[131] = 0;
  fields[132] = 0;
  return sim::TelegramBytes(command, fields);
}

TEST_F(SimNetxModule, ModuleTakesFramesOnlyAfterItsResetAndStartCommand) {
  sim::Scenario sc;
  sc.bootloaderType = 8;
  sc.moduleResetSequenceMs = 100;
  ASSERT_TRUE(StartMotor(sc));
  auto write = [this](int reg, std::uint32_t value) {
    EXPECT_TRUE(line.Write(sim::WriteRegisterRequest(0xFF, static_cast<std::uint8_t>(reg), 4, value)));
    EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
  };
  auto read = [this](int reg) {
    EXPECT_TRUE(line.Write(sim::ReadRegisterRequest(0xFF, static_cast<std::uint8_t>(reg))));
    // 0x52 three times, 0, register, n = 4, four value bytes (each with its complement), end sync.
    const Bytes r = line.Read(19);
    // A short read returns 0xDEAD, which matches none of the values the test expects, so the
    // expectation fails instead of reading past the end.
    if (r.size() != 19) return 0xDEADu;
    // Value bytes sit at odd offsets 9 to 15 because each one is followed by its complement; they
    // are put together low byte first.
    return static_cast<std::uint32_t>(r[9]) | static_cast<std::uint32_t>(r[11]) << 8 |
           static_cast<std::uint32_t>(r[13]) << 16 | static_cast<std::uint32_t>(r[15]) << 24;
  };
  EXPECT_EQ(read(25) & 0x0C00u, 0x0C00u) << "busy";
  EXPECT_EQ(read(35) & 0x400u, 0x400u) << "needs its reset";

  write(24, 0x17E);
  ASSERT_TRUE(line.Write(ModuleFrame(0x5B, 0, 0x11)));
  // While the module is busy and has not been reset, it sends no ACK within 300 ms.
  EXPECT_TRUE(line.Read(3, 300).empty()) << "a busy module takes no frames";

  write(51, 0x70);
  write(24, 999);
  write(24, 0x159);
  // Read right away, the reset sequence (moduleResetSequenceMs 100) is still running; the 150 ms
  // sleep outlasts it.
  EXPECT_EQ(read(51), 1u) << "still resetting";
  platform::Sleep(150);
  EXPECT_EQ(read(51), 0u);
  EXPECT_EQ(read(25) & 0x0C00u, 0u);
  EXPECT_EQ(read(162), 0u) << "nothing received yet";
  write(24, 0x17E);
  // The 0x5A frame's data becomes ModuleInfo. The two 0x5B frames, sequence 0 then 1, are joined
  // into one 256-byte block, and register 162 then reads 1.
  ASSERT_TRUE(line.Write(ModuleFrame(0x5A, 0, 0x22)));
  EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
  ASSERT_TRUE(line.Write(ModuleFrame(0x5B, 0, 0x33)));
  EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
  ASSERT_TRUE(line.Write(ModuleFrame(0x5B, 1, 0x44)));
  EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
  EXPECT_EQ(read(162), 1u);
  Bytes block(128, 0x33);
  block.insert(block.end(), 128, 0x44);
  EXPECT_EQ(sm->ModuleBlocks(), std::vector<Bytes>{block});
  EXPECT_EQ(sm->ModuleInfo(), Bytes(128, 0x22));

  // Sequence 5 after 1 is still acknowledged, but register 162 drops to 0.
  ASSERT_TRUE(line.Write(ModuleFrame(0x5B, 5, 0x55)));
  EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
  EXPECT_EQ(read(162), 0u) << "a frame out of sequence spoils the result";
}

TEST_F(SimNetxModule, MotorsimSavesWhatTheModuleReceivedAndEndsWhenTheLineFallsQuiet) {
  // A random number and a tick count keep the link path apart from other runs that share the temp
  // directory.
  const std::string tag = std::to_string(std::random_device{}()) + "_" + std::to_string(platform::GetTickCount64());
  const std::string link = ::testing::TempDir() + "fw_motorsim_module_" + tag;
  const std::string saved = link + ".module";
  platform::ProcessResult result;
  std::thread runner([&] {
    result = platform::RunProcess(fwtest::BuiltProgram("motorsim"),
                                  {"--boot", "8", "--module-ready", "--link", link, "--quiet-exit", "500",
                                   "--save-module", saved, "--seconds", "60"},
                                  {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(kScale)}}, "", 120000);
  });
  bool ready = false;
  // Polls up to 2000 times, 2 ms apart, for motorsim to create its link.
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = platform::FileExists(link);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Timed from the moment the link appears, so process start-up is not counted toward the
  // 30-second bound.
  const auto started = std::chrono::steady_clock::now();
  if (ready && line.Open(link, 19200)) {
    EXPECT_TRUE(line.Write(sim::WriteRegisterRequest(0xFF, 24, 4, 0x17E)));
    EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
    EXPECT_TRUE(line.Write(ModuleFrame(0x5B, 0, 0x5C)));
    EXPECT_EQ(line.Read(3), Bytes(3, motor::ACK));
  }
  // The thread is joined before any ASSERT can return, because destroying a joinable std::thread
  // calls std::terminate.
  runner.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "ended long before --seconds";
  std::ifstream in(saved, std::ios::binary);
  // Only the single frame's 128 data bytes are expected in the saved file, which shows that
  // "--quiet-exit 500" ended the run after the line fell quiet.
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), Bytes(128, 0x5C));
  std::remove(saved.c_str());
}

}  // namespace
