// The simulated motor, spoken to through a raw descriptor on the slave side
// of its pseudo-terminal (not through the program's port class).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/BuiltProgram.h"
#include "tests/TestClock.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/PortNames.h"
#include "platform/Pty.h"
#include "platform/SerialLine.h"
#include "sim/Simmotor.h"
#include "sim/Simprotocol.h"

namespace {

using sim::Bytes;
using sim::Fault;
using sim::MotorMode;
using sim::Scenario;
using sim::SimMotor;

// Tests the simulated motor end to end. The file covers the telegram and frame builders and
// parsers of its protocol, the running firmware's register telegrams, the reset into the
// bootloader, the catch, the bootloader's frames and flash model, the line's rates and wire time,
// the fault switches, and the motorsim program run as a child process. Each fixture test speeds up
// the test clock in SetUp, starts a fresh SimMotor from a Scenario built by Model or InBootloader,
// and opens its own RawLine on the motor's slave path. Bytes are then exchanged through Transact,
// which sizes each answer from the motor's own byte counters instead of a read timeout. Afterwards
// the tests inspect what the motor recorded: its byte log, its telegram, frame, write and erase
// records, its mode history, memory and fault strikes. TearDown closes the line before the motor
// is destroyed and puts the clock scale back to 1.
constexpr double kScale = fwtest::ClockSpeedUp(10.0);
// Upper bound for every wait on the motor or the line, in milliseconds of the scaled clock; a
// passing test returns long before it, so only a failure pays this much.
constexpr std::uint32_t kLongWaitMs = 20000;  // clock ms; reached only when something is wrong

// Formats bytes as upper-case hex pairs each followed by a space, e.g. {0xA0, 0x05} gives "A0 05
// ", so that a mismatching reply can be printed in a failure message.
std::string Hex(const Bytes& b) {
  std::string s;
  // Four chars hold exactly the two hex digits, the space and snprintf's terminating NUL.
  char buf[4];
  for (std::uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned>(x));
    s += buf;
  }
  return s;
}

class SimMotorTest : public ::testing::Test {
 protected:
  // Every fixture test runs on the sped-up clock, so the motor's delays and the test's sleeps and
  // waits are all in the same scaled milliseconds.
  void SetUp() override { platform::SetClockScale(kScale); }
  // The line is closed before the motor is destroyed so the test's descriptor is not left open on
  // the slave of a pseudo-terminal that the motor's destruction tears down; the scale goes back to
  // 1 so later tests see the normal clock.
  void TearDown() override {
    line.Close();
    motor.reset();
    platform::SetClockScale(1.0);
  }

  // A fresh motor, and the test's own raw line on its slave side at lineBaud.
  bool StartMotor(const Scenario& s, int lineBaud) {
    // Closes any line left on a previous motor before that motor is replaced, as several tests
    // call StartMotor once per case.
    line.Close();
    motor = std::make_unique<SimMotor>(s);
    // Start must succeed before SlavePath names a device the line can open.
    if (!motor->Start()) return false;
    // The line's rate is chosen by the test and may differ from the motor's listening rate, which
    // is how the tests produce garbage bytes.
    return line.Open(motor->SlavePath(), lineBaud);
  }

  // Writes the request, waits until the motor has taken it off the line and
  // has nothing more to send, and returns every byte it answered.
  Bytes Transact(const Bytes& request) {
    // Counters are read before the write so only this request's bytes and this request's answer
    // are counted, whatever earlier exchanges left in the totals.
    const std::size_t heard0 = motor->BytesHeard();
    const std::size_t sent0 = motor->BytesSent();
    EXPECT_TRUE(line.Write(request));
    // Waits until the motor has heard every request byte (garbage bytes count as heard too, so a
    // request at the wrong rate does not stall here) and its transmitter is idle; an answer that a
    // fault holds back does not keep TxIdle false, so such an answer is read later by the test
    // itself.
    const bool done = motor->WaitFor(
        [&](const SimMotor& m) { return m.BytesHeard() >= heard0 + request.size() && m.TxIdle(); }, kLongWaitMs);
    EXPECT_TRUE(done) << "motor did not take the request off the line";
    // The answer's length is what the motor says it sent since the snapshot; zero gives an empty
    // reply without waiting out a timeout.
    const std::size_t n = motor->BytesSent() - sent0;
    // Reads exactly the counted bytes; if fewer arrive within the wait, the short result is
    // returned and flagged by the next check.
    const Bytes out = line.Read(n, kLongWaitMs);
    EXPECT_EQ(out.size(), n) << "the motor's answer did not reach the line";
    return out;
  }

  // Recreated by StartMotor for each case and reset in TearDown.
  std::unique_ptr<SimMotor> motor;
  // The test's own descriptor on the motor's slave side, reopened per case and switched between
  // rates with SetLineRate.
  platform::RawLine line;
};

// Base scenario for a booter type and hardware type (hardware 1 by default), with a 30 ms reset
// delay that the entering test checks as the gap between the Resetting and Bootloader entries of
// the mode history.
Scenario Model(int boot, int hw = 1) {
  Scenario s;
  s.bootloaderType = boot;
  s.hardwareType = hw;
  s.resetDelayMs = 30;
  return s;
}

// Same model, started already in its bootloader, for tests of the catch and the frames that skip
// the enter command; booter type 2 unless given.
Scenario InBootloader(int boot = 2) {
  Scenario s = Model(boot);
  s.startInBootloader = true;
  return s;
}

// The bootloader's catch rate of each booter type, as the catch names them
// (not from the shared table that the motor reads too).
int CatchBaud(int boot) {
  // Type 0 catches at 57600, type 1 at 38400, every other type at 19200; the tests open their line
  // at this rate when starting a motor in its bootloader.
  switch (boot) {
    case 0: return 57600;
    case 1: return 38400;
    default: return 19200;
  }
}

// ---- Parsers and builders ----

TEST(SimProtocol, BuildersGiveTheWireBytesOfTheProtocol) {
  // A module command telegram: three start bytes, the broadcast address 0xFF with its complement
  // 0x00, the count 8 with its complement, then the two words most significant byte first, each
  // byte followed by its complement (0x02, 0xFD), and the end sync 0xAA 0xAA.
  EXPECT_EQ(sim::ModuleCommandTelegram(0x02000000, 0x00000012),
            (Bytes{0x83, 0x83, 0x83, 0xFF, 0x00, 0x08, 0xF7, 0x02, 0xFD, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                   0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x12, 0xED, 0xAA, 0xAA}));
  // Register 152 is 0x98, followed by its complement 0x67.
  EXPECT_EQ(sim::ReadRegisterRequest(0xFF, 152), (Bytes{0x50, 0x50, 0x50, 0xFF, 0x00, 0x98, 0x67, 0xAA, 0xAA}));
  // A frame is a first byte, a length and a checksum that makes all bytes add up to 0 modulo 256:
  // 0xA0 + 0x00 + 0x60 = 0x100.
  EXPECT_EQ(sim::CommandFrame(motor::BL_HELLO), (Bytes{0xA0, 0x00, 0x60}));
  EXPECT_EQ(sim::CommandFrame(motor::BL_INFO), (Bytes{0xA8, 0x00, 0x58}));
  // With one data byte the length is 1 and the checksum covers it: 0xAB + 0x01 + 0x04 + 0x50 =
  // 0x100.
  EXPECT_EQ(sim::CommandFrame(motor::BL_SET_BAUD, {4}), (Bytes{0xAB, 0x01, 0x04, 0x50}));
  // FrameBytes takes the first byte as given, not added to a command number as CommandFrame does.
  EXPECT_EQ(sim::FrameBytes(0xB3, {}), (Bytes{0xB3, 0x00, 0x4D}));
}

TEST(SimProtocol, TelegramParserResynchronisesAfterNoiseAndBrokenTelegrams) {
  // The parser is fed byte by byte, reporting Done, Aborted or neither after each byte.
  sim::TelegramParser p;
  // Noise, a telegram broken by a wrong complement, then a good one.
  Bytes stream{0x00, 0x00, 0xFF, 0x69, 0x54, 0x54, 0x54, 0x01, 0x01};
  // Register 2, four bytes wide, value 256.
  Bytes good = sim::WriteRegisterRequest(0xFF, 2, 4, 256);
  stream.insert(stream.end(), good.begin(), good.end());
  int done = 0;
  int aborted = 0;
  sim::Telegram last;
  // A Done result is counted and its message kept, so the last complete telegram is the one
  // checked.
  for (std::uint8_t b : stream) {
    sim::ParseResult r = p.Feed(b);
    if (r == sim::ParseResult::Done) {
      ++done;
      last = p.Message();
    }
    if (r == sim::ParseResult::Aborted) ++aborted;
  }
  // The noise is dropped silently, the broken telegram aborts exactly once, and the parser is back
  // in step for the good one.
  EXPECT_EQ(done, 1);
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(last.command, motor::CMD_WRITE_REGISTER);
  // The fields are address, register, width and the value least significant byte first: 256 is
  // 0x00000100, giving 0x00, 0x01, 0x00, 0x00.
  EXPECT_EQ(last.fields, (Bytes{0xFF, 2, 4, 0x00, 0x01, 0x00, 0x00}));
}

TEST(SimProtocol, TelegramParserRejectsAWrongEndSyncAndAnOversizedCount) {
  // Each case is a byte stream that must never complete a telegram.
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes badSync = sim::ReadRegisterRequest(1, 5);
  // Replaces the last end-sync byte, so a telegram that is otherwise whole must not be accepted.
  badSync.back() = 0xAB;
  const Case cases[] = {
      {"wrong end sync", badSync},
      {"write with n = 5", sim::TelegramBytes(0x52, {1, 5, 5, 1, 2, 3, 4, 5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh parser per case so no state is carried between cases.
    sim::TelegramParser p;
    int done = 0;
    // Adds 1 for each Done result.
    for (std::uint8_t b : c.bytes) done += p.Feed(b) == sim::ParseResult::Done;
    EXPECT_EQ(done, 0);
  }
}

TEST(SimProtocol, FrameParserIsNotFooledByATelegramsEndSync) {
  // 0xAA is also a frame's first byte; a knock telegram's end sync must not
  // swallow the greeting that follows it.
  sim::FrameParser p;
  Bytes stream = sim::CommandTelegram(motor::CMD_KNOCK, 0xFF);
  // Ten zero bytes separate the telegram's end sync from the greeting.
  stream.insert(stream.end(), 10, 0x00);
  Bytes hello = sim::CommandFrame(motor::BL_HELLO);
  stream.insert(stream.end(), hello.begin(), hello.end());
  int done = 0;
  for (std::uint8_t b : stream) done += p.Feed(b) == sim::ParseResult::Done;
  // Exactly one frame: the greeting, with empty data, not a frame started by the telegram's 0xAA.
  ASSERT_EQ(done, 1);
  EXPECT_EQ(p.Message().first, 0xA0);
  EXPECT_TRUE(p.Message().data.empty());
}

TEST(SimProtocol, FrameParserSkipsCatchPatternAndChecksChecksum) {
  sim::FrameParser p;
  // A catch pattern of type 2 and three zero bytes come before the frames and must not produce a
  // frame.
  Bytes stream = sim::CatchPattern(motor::KNOCK_TYPE2, 8);
  stream.insert(stream.end(), {0, 0, 0});
  Bytes bad = sim::CommandFrame(motor::BL_INFO);
  // Flipping bit 0 of the checksum leaves the byte sum at 1 instead of 0, which the parser must
  // reject.
  bad.back() ^= 1;
  stream.insert(stream.end(), bad.begin(), bad.end());
  // Read-block data: address 0x8000 as four bytes least significant first (0x00, 0x80, 0x00,
  // 0x00), then length 80.
  Bytes good = sim::CommandFrame(motor::BL_READ_BLOCK, {0, 0x80, 0, 0, 80});
  stream.insert(stream.end(), good.begin(), good.end());
  int done = 0;
  int aborted = 0;
  for (std::uint8_t b : stream) {
    sim::ParseResult r = p.Feed(b);
    done += r == sim::ParseResult::Done;
    aborted += r == sim::ParseResult::Aborted;
  }
  // Only the bad checksum aborts; the catch pattern and zero bytes are skipped without an abort.
  EXPECT_EQ(aborted, 1);
  ASSERT_EQ(done, 1);
  EXPECT_EQ(p.Message().first, 0xA3);
  EXPECT_EQ(p.Message().data, (Bytes{0, 0x80, 0, 0, 80}));
}

// ---- Running firmware ----

TEST_F(SimMotorTest, RegisterReadAnswersTheSerialNumber) {
  Scenario s = Model(2);
  s.serialNumber = 0x12345678;
  ASSERT_TRUE(StartMotor(s, 19200));
  // Register 152 is the serial number; the reply carries the width 4 and the value least
  // significant byte first (0x78, 0x56, 0x34, 0x12), each byte followed by its complement.
  Bytes reply = Transact(sim::ReadRegisterRequest(0xFF, 152));
  EXPECT_EQ(reply, (Bytes{0x52, 0x52, 0x52, 0x00, 0xFF, 0x98, 0x67, 0x04, 0xFB, 0x78, 0x87, 0x56, 0xA9, 0x34,
                          0xCB, 0x12, 0xED, 0xAA, 0xAA}))
      << Hex(reply);
  EXPECT_EQ(motor->SerialNumber(), 0x12345678u);
}

TEST_F(SimMotorTest, RegisterWriteIsAcknowledgedStoredAndReadBackWithItsWidth) {
  ASSERT_TRUE(StartMotor(Model(2), 19200));
  // Width 2 with the value 0xFFFF8234: only its low two bytes travel and are stored, and the
  // acknowledge is three ACK bytes.
  EXPECT_EQ(Transact(sim::WriteRegisterRequest(0xFF, 40, 2, 0xFFFF8234)), (Bytes{0x11, 0x11, 0x11}));
  EXPECT_EQ(motor->Register(40), 0x8234u) << "only the n bytes sent are stored";
  // The read reply reports the stored width 2, not 4.
  EXPECT_EQ(Transact(sim::ReadRegisterRequest(0xFF, 40)), sim::ReadRegisterReply(40, 2, 0x8234));
}

TEST_F(SimMotorTest, TelegramsToAnotherAddressGoUnanswered) {
  Scenario s = Model(2);
  // The motor answers its own address 7 and the broadcast address 0xFF only.
  s.address = 7;
  ASSERT_TRUE(StartMotor(s, 19200));
  struct Case {
    std::uint8_t address;
    bool answered;
  } const cases[] = {{7, true}, {0xFF, true}, {8, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.address));
    Bytes reply = Transact(sim::CommandTelegram(motor::CMD_KNOCK, c.address));
    // An ignored telegram gives an empty reply, as Transact reads zero bytes when the motor sent
    // none.
    const Bytes expected = c.answered ? Bytes{0x11, 0x11, 0x11} : Bytes{};
    EXPECT_EQ(reply, expected);
  }
}

TEST_F(SimMotorTest, FactoryDefaultsSequenceIsAcknowledgedAndRecorded) {
  ASSERT_TRUE(StartMotor(Model(2), 19200));
  const Bytes ack{0x11, 0x11, 0x11};
  // A knock telegram, two identical register writes and a second knock-style telegram, each
  // acknowledged; the repeated write checks that duplicates are both answered and both recorded.
  EXPECT_EQ(Transact(sim::CommandTelegram(0x54, 0xFF)), ack);
  EXPECT_EQ(Transact(sim::WriteRegisterRequest(0xFF, 2, 4, 256)), ack);
  EXPECT_EQ(Transact(sim::WriteRegisterRequest(0xFF, 2, 4, 256)), ack);
  EXPECT_EQ(Transact(sim::CommandTelegram(0x55, 0xFF)), ack);
  // Every telegram heard is recorded in order with its command, fields and whether it was
  // answered.
  std::vector<sim::TelegramRecord> t = motor->Telegrams();
  ASSERT_EQ(t.size(), 4u);
  const std::uint8_t commands[] = {0x54, 0x52, 0x52, 0x55};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t[i].command, commands[i]);
    EXPECT_TRUE(t[i].answered);
  }
  EXPECT_EQ(t[1].fields, (Bytes{0xFF, 2, 4, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(motor->Register(2), 256u);
  // The 0x54 and 0x55 telegrams are acknowledged without starting a reset.
  EXPECT_EQ(motor->Mode(), MotorMode::Firmware) << "0x54 and 0x55 do not enter the bootloader";
}

TEST_F(SimMotorTest, ModuleCommandIsAcknowledgedOrRefusedBySwitch) {
  ASSERT_TRUE(StartMotor(Model(2), 19200));
  const Bytes request = sim::ModuleCommandTelegram(motor::MODULE_WORD_CONTROL, motor::MODULE_WORD_FACTORY_DEFAULTS);
  EXPECT_EQ(Transact(request), (Bytes{0x11, 0x11, 0x11}));
  // From here on the motor refuses the module command; the first request above was sent before the
  // switch.
  motor->SetFault(Fault::RefuseModuleCommand);
  // A refusal is three NAK bytes instead of three ACK bytes.
  EXPECT_EQ(Transact(request), (Bytes{motor::NAK, motor::NAK, motor::NAK}));
  std::vector<sim::TelegramRecord> t = motor->Telegrams();
  ASSERT_EQ(t.size(), 2u);
  // Both telegrams are recorded, the refused one as well; the module words appear most significant
  // byte first, unlike a register value.
  EXPECT_EQ(t[0].fields, (Bytes{0xFF, 8, 0x02, 0, 0, 0, 0, 0, 0, 0x12}));
}

// ---- Entering the bootloader ----

TEST_F(SimMotorTest, EnterCommandResetsIntoTheBootloaderAtItsCatchBaudAfterTheDelay) {
  struct Case {
    int boot;
    int hw;
    std::uint8_t command;
    int catchBaud;
  } const cases[] = {
      {0, 1, 0x56, 57600}, {1, 1, 0x33, 38400}, {1, 2, 0x42, 38400}, {1, 4, 0x60, 38400},
      {2, 1, 0x57, 19200}, {3, 3, 0x21, 19200}, {3, 5, 0x71, 19200}, {3, 6, 0x81, 19200},
      {4, 9, 0x57, 19200}, {5, 1, 0x57, 19200}, {7, 1, 0x57, 19200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("booter type " + std::to_string(c.boot) + " hardware " + std::to_string(c.hw));
    // Every case starts with the firmware at 19200, whatever booter type it models.
    ASSERT_TRUE(StartMotor(Model(c.boot, c.hw), 19200));
    EXPECT_EQ(Transact(sim::CommandTelegram(c.command, 0xFF)), (Bytes{0x11, 0x11, 0x11}));
    // Waits for the end of the 30 ms reset delay of Model.
    ASSERT_TRUE(motor->WaitForMode(MotorMode::Bootloader, kLongWaitMs));
    EXPECT_EQ(motor->ListenBaud(), c.catchBaud);
    // Reaching the bootloader is not yet being caught; that takes the catch pattern or a greeting.
    EXPECT_FALSE(motor->Caught());
    std::vector<sim::ModeChange> h = motor->ModeHistory();
    // Firmware at the start, Resetting, Bootloader: three entries.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].mode, MotorMode::Resetting);
    // A resetting motor listens at no rate, which is why bytes sent then are garbage.
    EXPECT_EQ(h[1].baud, 0);
    EXPECT_EQ(h[2].timeMs - h[1].timeMs, 30u) << "bootloader listens after the reset delay";
    // The reset follows the acknowledge: its last byte is out before the motor goes deaf.
    std::vector<sim::ByteRecord> log = motor->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().direction, sim::Direction::ToProgram);
    // The last logged byte is the acknowledge going out, no later than the start of the reset.
    EXPECT_LE(log.back().timeMs, h[1].timeMs);
  }
}

TEST_F(SimMotorTest, EnterCommandsOfOtherModelsAndRefusalsLeaveTheFirmwareRunning) {
  struct Case {
    const char* what;
    int boot;
    int hw;
    std::uint8_t command;
    bool refuse;
    Bytes reply;
  } const cases[] = {
      {"type 2 hears type 0's command", 2, 1, 0x56, false, {}},
      {"type 3 with hardware 3 hears type 1's command", 3, 3, 0x33, false, {}},
      {"type 1 with hardware 3 has no command", 1, 3, 0x00, false, {}},
      {"refused by switch", 2, 1, 0x57, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s = Model(c.boot, c.hw);
    if (c.refuse) s.faults.push_back({Fault::RefuseEnter});
    ASSERT_TRUE(StartMotor(s, 19200));
    EXPECT_EQ(Transact(sim::CommandTelegram(c.command, 0xFF)), c.reply);
    // 60 ms is twice the reset delay, so a reset that had started would show in the mode history
    // by now.
    platform::Sleep(60);
    EXPECT_EQ(motor->Mode(), MotorMode::Firmware);
    // A single history entry means the firmware never left its running mode.
    EXPECT_EQ(motor->ModeHistory().size(), 1u);
  }
}

TEST_F(SimMotorTest, EnterWithoutAcknowledgeStillResets) {
  Scenario s = Model(2);
  // The enter command is taken but not acknowledged.
  s.ackEnter = false;
  ASSERT_TRUE(StartMotor(s, 19200));
  // No bytes come back, yet the reset still happens.
  EXPECT_EQ(Transact(sim::CommandTelegram(0x57, 0xFF)), Bytes{});
  EXPECT_TRUE(motor->WaitForMode(MotorMode::Bootloader, kLongWaitMs));
}

TEST_F(SimMotorTest, UncaughtBootloaderStartsTheFirmwareAfterItsWindow) {
  Scenario s = Model(2);
  // After 200 ms in the bootloader without a catch, the firmware starts again.
  s.catchWindowMs = 200;
  ASSERT_TRUE(StartMotor(s, 19200));
  EXPECT_EQ(Transact(sim::CommandTelegram(0x57, 0xFF)), (Bytes{0x11, 0x11, 0x11}));
  // The bootloader's spell is only 200 ms: a test held up on a loaded machine
  // may first look when it is over, so the history tells.
  const auto inBootloaderOnce = [this] {
    for (const sim::ModeChange& m : motor->ModeHistory()) {
      if (m.mode == MotorMode::Bootloader) return true;
    }
    return false;
  };
  // Polls the history every millisecond until the bootloader has appeared once, so that the later
  // wait for Firmware is the return from the bootloader and not the firmware before the reset.
  const std::uint32_t start = platform::GetTickCount();
  while (!inBootloaderOnce() && platform::GetTickCount() - start < kLongWaitMs) platform::Sleep(1);
  ASSERT_TRUE(motor->WaitForMode(MotorMode::Firmware, kLongWaitMs));
  std::vector<sim::ModeChange> h = motor->ModeHistory();
  // Firmware, Resetting, Bootloader, Firmware.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].mode, MotorMode::Bootloader);
  // The bootloader stayed exactly its 200 ms window.
  EXPECT_EQ(h[3].timeMs - h[2].timeMs, 200u);
  // The firmware comes back at the default running rate of 19200.
  EXPECT_EQ(h[3].baud, 19200);
}

// ---- The catch ----

TEST_F(SimMotorTest, CatchPatternIsAnsweredWithTheAnswerByteOfEachType) {
  for (int boot : {0, 1, 2, 3, 4, 5, 7}) {
    SCOPED_TRACE("booter type " + std::to_string(boot));
    // The knock byte and the answer byte of each booter type come from the shared table, indexed
    // by the booter type.
    const motor::CatchValues cv = motor::CatchTable[static_cast<std::size_t>(boot)];
    Scenario s = InBootloader(boot);
    // EveryBurst lets an already caught bootloader answer the pattern; the default leaves it
    // unanswered, as the motorsim catch-answer test shows.
    s.catchAnswer = sim::CatchAnswer::EveryBurst;  // caught already, it answers all the same
    // The line is opened at the type's catch rate so the pattern is heard.
    ASSERT_TRUE(StartMotor(s, CatchBaud(boot)));
    // One answer for a whole burst, not one per pair.
    EXPECT_EQ(Transact(sim::CatchPattern(cv.knockByte, 64)), Bytes{cv.answerByte});
  }
}

TEST_F(SimMotorTest, CatchPatternOfAnotherTypeOrAtAnotherRateIsNotAnswered) {
  struct Case {
    const char* what;
    int boot;
    std::uint8_t knock;
    int lineBaud;
  } const cases[] = {
      {"type 0 knock to type 2", 2, motor::KNOCK_TYPE0, 19200},
      {"type 2 knock to type 3", 3, motor::KNOCK_TYPE2, 19200},
      {"right knock, wrong rate", 0, motor::KNOCK_TYPE0, 19200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s = InBootloader(c.boot);
    s.catchAnswer = sim::CatchAnswer::EveryBurst;  // would answer the right pattern
    ASSERT_TRUE(StartMotor(s, c.lineBaud));
    // Each case is silent: a knock of another type, or bytes at a rate the bootloader does not
    // listen at.
    EXPECT_EQ(Transact(sim::CatchPattern(c.knock, 64)), Bytes{});
  }
}

// Once caught, a bootloader of the first kind waits for the greeting and
// leaves further bursts of the pattern unanswered; one of the second kind
// answers each burst, also after the greeting.
TEST_F(SimMotorTest, CatchAnswerOnceThenHelloOrEveryBurst) {
  struct Case {
    const char* what;
    sim::CatchAnswer answer;
    // Expected answer to a second burst before the greeting.
    Bytes second;  // answer to the second burst
    // Expected answer to a burst sent after the greeting.
    Bytes third;   // answer to a burst after the greeting
  } const cases[] = {
      {"once, then the hello", sim::CatchAnswer::OnceThenHello, {}, {}},
      {"every burst", sim::CatchAnswer::EveryBurst, {motor::ANSWER_TYPE2}, {motor::ANSWER_TYPE2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s = Model(2);
    s.catchAnswer = c.answer;
    ASSERT_TRUE(StartMotor(s, 19200));
    // Enters the bootloader from the firmware, so it starts uncaught.
    EXPECT_EQ(Transact(sim::CommandTelegram(0x57, 0xFF)), (Bytes{0x11, 0x11, 0x11}));
    ASSERT_TRUE(motor->WaitForMode(MotorMode::Bootloader, kLongWaitMs));
    const Bytes burst = sim::CatchPattern(motor::KNOCK_TYPE2, 32);
    EXPECT_EQ(Transact(burst), Bytes{motor::ANSWER_TYPE2}) << "the first burst catches it";
    // The first burst catches it in both kinds.
    EXPECT_TRUE(motor->Caught());
    // A pause that ends the burst, however slowly the motor looks: a burst
    // written at once counts its own wire time (33 ms here) against it.
    platform::Sleep(4 * s.catchBurstGapMs);
    EXPECT_EQ(Transact(burst), c.second);
    // The greeting is answered in both kinds, whether a second burst was answered or not.
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), (Bytes{0xA0, 0x00, 0x60}));
    platform::Sleep(4 * s.catchBurstGapMs);
    EXPECT_EQ(Transact(burst), c.third);
  }
}

// A catch answer held back on the line: the bootloader is caught by the
// pattern and answers the greeting on time; the answer comes after it.
TEST_F(SimMotorTest, ALateCatchAnswerComesAfterWhatIsAnsweredMeanwhile) {
  constexpr std::uint32_t kLateMs = 3000;
  Scenario s = Model(2);
  s.replyLateMs = kLateMs;
  // The fault strikes on its first occasion, skipping none.
  s.faults.push_back({Fault::CatchAnswerLate, 1, 0});
  ASSERT_TRUE(StartMotor(s, 19200));
  EXPECT_EQ(Transact(sim::CommandTelegram(0x57, 0xFF)), (Bytes{0x11, 0x11, 0x11}));
  ASSERT_TRUE(motor->WaitForMode(MotorMode::Bootloader, kLongWaitMs));
  // The catch answer is held back, so Transact sees an idle motor with nothing sent and returns
  // empty; the bootloader is caught all the same.
  EXPECT_EQ(Transact(sim::CatchPattern(motor::KNOCK_TYPE2, 32)), Bytes{}) << "held back";
  EXPECT_TRUE(motor->Caught());
  // Time of the last pattern byte heard, the latest record in the log at this point.
  const std::uint32_t patternHeard = motor->Log().back().timeMs;
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), (Bytes{0xA0, 0x00, 0x60}));
  // The held-back answer arrives after the greeting's reply, read straight from the line since no
  // request was written for it.
  EXPECT_EQ(line.Read(1, kLongWaitMs), Bytes{motor::ANSWER_TYPE2});
  const sim::ByteRecord answer = motor->Log().back();
  EXPECT_EQ(answer.direction, sim::Direction::ToProgram);
  // The answer went out at least replyLateMs after the pattern was heard.
  EXPECT_GE(answer.timeMs - patternHeard, kLateMs);
  // The switch struck exactly once.
  EXPECT_EQ(motor->FaultStrikes(Fault::CatchAnswerLate), 1);
}

TEST_F(SimMotorTest, FullCatchEnterThenPatternThenHello) {
  ASSERT_TRUE(StartMotor(Model(0), 19200));
  EXPECT_EQ(Transact(sim::CommandTelegram(0x56, 0xFF)), (Bytes{0x11, 0x11, 0x11}));
  ASSERT_TRUE(motor->WaitForMode(MotorMode::Bootloader, kLongWaitMs));
  // Booter type 0's catch rate is 57600; the firmware was entered at 19200.
  ASSERT_TRUE(line.SetLineRate(57600));
  EXPECT_EQ(Transact(sim::CatchPattern(motor::KNOCK_TYPE0, 32)), Bytes{motor::ANSWER_TYPE0});
  EXPECT_TRUE(motor->Caught());
  // Ten zero bytes before the greeting frame must be skipped.
  Bytes hello = Bytes(10, 0x00);
  Bytes frame = sim::CommandFrame(motor::BL_HELLO);
  hello.insert(hello.end(), frame.begin(), frame.end());
  EXPECT_EQ(Transact(hello), (Bytes{0xA0, 0x00, 0x60}));
}

TEST_F(SimMotorTest, AlreadyInBootloaderAnswersTheFirstHelloAndIgnoresTelegrams) {
  ASSERT_TRUE(StartMotor(InBootloader(2), 19200));
  // The bootloader ignores telegrams entirely, so even a knock is not acknowledged.
  EXPECT_EQ(Transact(sim::CommandTelegram(0x54, 0xFF)), Bytes{}) << "the bootloader does not acknowledge a knock";
  // Ten zero bytes before the greeting must be skipped.
  Bytes request(10, 0x00);
  Bytes frame = sim::CommandFrame(motor::BL_HELLO);
  request.insert(request.end(), frame.begin(), frame.end());
  EXPECT_EQ(Transact(request), (Bytes{0xA0, 0x00, 0x60}));
  // A bootloader that starts in its bootloader counts as caught by its first greeting.
  EXPECT_TRUE(motor->Caught());
}

// ---- Frames ----

TEST_F(SimMotorTest, InfoFrameCarriesTheConfiguredModel) {
  Scenario s = InBootloader(7);
  s.versionWord = 0x0305;
  s.booterVersion = 52;
  s.hardwareId = 6;
  s.fpgaKind = 0x10;
  s.fpgaChecksum = 0xBEEF;
  ASSERT_TRUE(StartMotor(s, 19200));
  Bytes reply = Transact(sim::CommandFrame(motor::BL_INFO));
  // 3 frame bytes plus 10 data bytes.
  ASSERT_EQ(reply.size(), 13u) << Hex(reply);
  EXPECT_EQ(reply[0], 0xA8);
  // Only the low four bits of the second byte are checked for the data length.
  EXPECT_EQ(reply[1] & 0x0F, 10);
  EXPECT_EQ(Bytes(reply.begin() + 2, reply.begin() + 12),
            (Bytes{0x03, 0x05, 52, 6, 0, 0x10, 0, 0, 0xBE, 0xEF}));
  // Adds all bytes modulo 256 by truncating after each addition.
  std::uint8_t sum = 0;
  for (std::uint8_t b : reply) sum = static_cast<std::uint8_t>(sum + b);
  EXPECT_EQ(sum, 0) << "reply bytes add up to 0 modulo 256";
}

TEST_F(SimMotorTest, BaudChangeSwitchesAfterTheReplyForTypesThatAcceptIt) {
  // Booter type 7 reads the index in the ARM rates (19200 ... 921600): its
  // ARM road sends the ARM baud index when the raw announcement was missed.
  struct Case {
    int boot;
    bool accepts;
    // Index 4 means 57600 unless a case says otherwise.
    int newRate = 57600;
  } const cases[] = {{2, true}, {3, true}, {4, true}, {7, true, 230400}, {0, false}, {1, false}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("booter type " + std::to_string(c.boot));
    const int catchBaud = CatchBaud(c.boot);
    ASSERT_TRUE(StartMotor(InBootloader(c.boot), catchBaud));
    Bytes reply = Transact(sim::CommandFrame(motor::BL_SET_BAUD, {4}));
    if (!c.accepts) {
      // A type that does not accept stays silent and keeps its catch rate.
      EXPECT_EQ(reply, Bytes{});
      EXPECT_EQ(motor->ListenBaud(), catchBaud);
      continue;
    }
    // The reply to the change is sent at the old rate, before the switch, so the line still at the
    // catch rate can read it.
    EXPECT_EQ(reply, (Bytes{0xAB, 0x00, 0x55}));
    EXPECT_EQ(motor->ListenBaud(), c.newRate);
    // The old rate is garbage now; the new one is heard.
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), Bytes{});
    // Moves the test's line to the new rate so the next greeting is heard.
    ASSERT_TRUE(line.SetLineRate(c.newRate));
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), (Bytes{0xA0, 0x00, 0x60}));
  }
}

TEST_F(SimMotorTest, UnconfirmedBaudChangeFallsBackToTheCatchBaud) {
  Scenario s = InBootloader(2);
  // An unconfirmed change reverts after 100 ms.
  s.baudFallbackMs = 100;
  ASSERT_TRUE(StartMotor(s, 19200));
  // Index 4 moves booter type 2 to 57600.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_SET_BAUD, {4})), (Bytes{0xAB, 0x00, 0x55}));
  // The fallback is awaited on the motor's listening rate, not by a fixed sleep.
  ASSERT_TRUE(motor->WaitFor([](const SimMotor& m) { return m.ListenBaud() == 19200; }, kLongWaitMs));
  // The line never left 19200, so after the fallback the greeting is heard.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), (Bytes{0xA0, 0x00, 0x60}));
}

TEST_F(SimMotorTest, BlockReadSendsMemoryAndTheCheckWordOfTheBooterVersion) {
  Bytes data(80);
  // A fixed pattern (3, 10, 17, ...) so both check words are repeatable.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  struct Case {
    int booterVersion;
    std::uint32_t expected;
  } const cases[] = {
      {49, ~Crc32Update(data.data(), static_cast<int>(data.size()))},
      {50, ShiftCheck64(data.data(), static_cast<std::uint32_t>(data.size()))},
  };
  // The two words must differ, or the cases could not tell the two versions apart.
  ASSERT_NE(cases[0].expected, cases[1].expected);
  for (const Case& c : cases) {
    SCOPED_TRACE("booter version " + std::to_string(c.booterVersion));
    Scenario s = InBootloader(2);
    s.booterVersion = c.booterVersion;
    // Places the data at 0x8000, the address the request below names as 0x00, 0x80, 0x00, 0x00.
    s.memory.push_back({0x8000, data});
    ASSERT_TRUE(StartMotor(s, 19200));
    Bytes reply = Transact(sim::CommandFrame(motor::BL_READ_BLOCK, {0x00, 0x80, 0x00, 0x00, 80}));
    // The acknowledge frame, the 80 data bytes and a 4-byte check word.
    ASSERT_EQ(reply.size(), 3u + 80u + 4u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 3), (Bytes{0xA3, 0x00, 0x5D}));
    EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 83), data);
    // Assembles the check word from reply bytes 83 to 86, least significant first.
    const std::uint32_t word = static_cast<std::uint32_t>(reply[83]) | static_cast<std::uint32_t>(reply[84]) << 8 |
                               static_cast<std::uint32_t>(reply[85]) << 16 | static_cast<std::uint32_t>(reply[86]) << 24;
    EXPECT_EQ(word, c.expected) << "check word least significant byte first";
  }
}

// Joins several byte strings in order, used for expected runs of replies.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The flash bootloader over a raw line: the write header of each booter type,
// the payload it takes, its two BL_DONE replies, and what it stores.
TEST_F(SimMotorTest, BlockWritesTakeThePayloadOfTheirLengthFieldAndCheckIt) {
  // Acknowledge of the write header; every bootloader reply here is a frame whose bytes add to 0
  // modulo 256.
  const Bytes ack{0xA1, 0x00, 0x5F};
  // BL_DONE with status 0.
  const Bytes done0{0xA4, 0x01, 0x00, 0x5B};
  // BL_DONE with status 1, the transfer error of the wrong check word case.
  const Bytes done1{0xA4, 0x01, 0x01, 0x5A};
  Bytes block(6);
  // Bytes 0x30 to 0x35 make the 6-byte block.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0x30 + i);
  // The check word type 2 expects behind its block: the inverted CRC-32 of the six bytes.
  const std::uint32_t crcWord = ~Crc32Update(block.data(), 6);
  Bytes checked = block;
  // Appended least significant byte first, giving a 10-byte payload.
  for (int i = 0; i < 4; ++i) checked.push_back(static_cast<std::uint8_t>(crcWord >> (8 * i)));
  Bytes badCheck = checked;
  // Flips the top bit of the check word's last byte so the check fails.
  badCheck.back() ^= 0x80;
  struct Case {
    const char* what;
    int type;
    Bytes header;
    Bytes payload;
    Bytes replies;
    bool stored;
  } cases[] = {
      {"type 3: 24-bit address, length field without the two trailing bytes", 3, {0x01, 0x20, 0x00, 0x00, 0x04},
       block, Concat({done0, done0}), true},
      {"type 1: 16-bit address and the whole length", 1, {0x20, 0x00, 0x00, 0x06}, block, Concat({done0, done0}),
       true},
      {"type 2: check word behind the block", 2, {0x01, 0x20, 0x00, 0x00, 0x06}, checked, Concat({done0, done0}),
       true},
      {"type 2: a wrong check word is a transfer error", 2, {0x01, 0x20, 0x00, 0x00, 0x06}, badCheck,
       Concat({done1, done0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario sc = InBootloader(c.type);
    // Version 30 is below 50 for every case.
    sc.booterVersion = 30;
    ASSERT_TRUE(StartMotor(sc, CatchBaud(c.type)));
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_WRITE_BLOCK, c.header)), ack);
    EXPECT_EQ(Transact(c.payload), c.replies);
    // Type 1 takes a 16-bit address, the others a 24-bit one.
    const std::uint32_t address = c.type == 1 ? 0x2000u : 0x012000u;
    // A refused block leaves its area at 0xFF, erased flash.
    EXPECT_EQ(motor->ReadMemory(address, 6), c.stored ? block : Bytes(6, 0xFF));
    // Even the refused write is recorded, with stored false.
    ASSERT_EQ(motor->Writes().size(), 1u);
    EXPECT_EQ(motor->Writes()[0].stored, c.stored);
  }
}

// A payload that stops for a second is given up, and the byte that ends the
// pause is heard as the start of a frame, not lost.
TEST_F(SimMotorTest, PayloadGivenUpAfterAPauseLeavesTheNextFrameWhole) {
  Scenario s = InBootloader(4);
  // A payload pausing 1000 ms is given up.
  s.payloadGapMs = 1000;
  ASSERT_TRUE(StartMotor(s, CatchBaud(4)));
  // Header for 0x012000 with length 4, so 6 payload bytes are due.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_WRITE_BLOCK, {0x01, 0x20, 0x00, 0x00, 0x04})),
            (Bytes{0xA1, 0x00, 0x5F}));
  // Only 3 of the 6 bytes; no reply is due yet.
  EXPECT_EQ(Transact({0x30, 0x31, 0x32}), Bytes{});
  // 1500 ms is past the 1000 ms payload gap.
  platform::Sleep(1500);
  // The greeting's first byte after the pause starts a frame and is answered.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), (Bytes{0xA0, 0x00, 0x60}));
  // The abandoned payload leaves no write record and memory untouched.
  EXPECT_TRUE(motor->Writes().empty());
  EXPECT_EQ(motor->ReadMemory(0x012000, 6), Bytes(6, 0xFF));
}

// A bootloader that never gives a payload up takes whatever comes after a
// pause as the rest of it: here a greeting becomes the block's last bytes.
TEST_F(SimMotorTest, PayloadNeverGivenUpTakesTheNextFrameAsData) {
  Scenario sc = InBootloader(4);
  // A gap of 0 means the payload is never given up.
  sc.payloadGapMs = 0;
  ASSERT_TRUE(StartMotor(sc, CatchBaud(4)));
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_WRITE_BLOCK, {0x01, 0x20, 0x00, 0x00, 0x04})),
            (Bytes{0xA1, 0x00, 0x5F}));
  // Half of the 6 bytes due.
  EXPECT_EQ(Transact({0x30, 0x31, 0x32}), Bytes{});
  platform::Sleep(1500);
  // The greeting's three bytes complete the 6-byte payload, so both BL_DONE replies come instead
  // of a greeting reply.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), (Bytes{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B}));
  ASSERT_EQ(motor->Writes().size(), 1u);
  EXPECT_TRUE(motor->Writes()[0].stored);
  // The block holds 0x30, 0x31, 0x32 and then the greeting's bytes as data.
  EXPECT_EQ(motor->ReadMemory(0x012000, 6), (Bytes{0x30, 0x31, 0x32, 0xA0, 0x00, 0x60}));
}

// The header of a block or EPP write is taken, its acknowledge lost: the
// bootloader waits for the payload all the same and stores it.
TEST_F(SimMotorTest, LostWriteAcknowledgeLeavesTheBootloaderWaitingForThePayload) {
  // The two BL_DONE replies with status 0 that end a stored write.
  const Bytes bothDone{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B};
  struct Case {
    const char* what;
    int command;
    Bytes header;
    bool epp;
  } const cases[] = {
      {"block write", motor::BL_WRITE_BLOCK, {0x20, 0x00, 0x00, 0x04}, false},
      {"EPP write", motor::BL_LOAD_EPP, {0x01, 0x00, 0x00, 0x04}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario sc = InBootloader(1);
    // Loses the first write acknowledge only.
    sc.faults.push_back({Fault::WriteAckLost, 1, 0});
    ASSERT_TRUE(StartMotor(sc, CatchBaud(1)));
    // The header is taken but its acknowledge never reaches the line.
    EXPECT_EQ(Transact(sim::CommandFrame(c.command, c.header)), Bytes{});
    // The bootloader still takes the four payload bytes and ends with both BL_DONE replies.
    EXPECT_EQ(Transact({0x41, 0x42, 0x43, 0x44}), bothDone);
    ASSERT_EQ(motor->Writes().size(), 1u);
    EXPECT_EQ(motor->Writes()[0].epp, c.epp);
    EXPECT_TRUE(motor->Writes()[0].stored);
    // An EPP write goes to the EPP store, a block write to flash memory.
    const Bytes stored = c.epp ? motor->ReadEpp(0x0100, 4) : motor->ReadMemory(0x2000, 4);
    EXPECT_EQ(stored, (Bytes{0x41, 0x42, 0x43, 0x44}));
    // Only the one acknowledge was lost.
    EXPECT_EQ(Transact(sim::CommandFrame(c.command, c.header)), (Bytes{static_cast<std::uint8_t>(0xA0 + c.command), 0x00,
                                                                      static_cast<std::uint8_t>(0x60 - c.command)}));
  }
}

// A motor that dies at a write header: the header is heard and nothing after
// it, neither the payload nor a greeting; the headers before it are answered.
TEST_F(SimMotorTest, MotorThatDiesAtAWriteHeaderSaysNothingMore) {
  for (int command : {motor::BL_WRITE_BLOCK, motor::BL_LOAD_EPP}) {
    SCOPED_TRACE(command);
    Scenario sc = InBootloader(1);
    // The fault skips one occasion and strikes on the second write header.
    sc.faults.push_back({Fault::DiesAtWriteHeader, 1, 1});
    ASSERT_TRUE(StartMotor(sc, CatchBaud(1)));
    const Bytes header = sim::CommandFrame(command, {0x20, 0x00, 0x00, 0x04});
    // The header acknowledge: 0xA0 plus the command, length 0, then 0x60 minus the command as the
    // checksum.
    const std::uint8_t ack = static_cast<std::uint8_t>(0xA0 + command);
    EXPECT_EQ(Transact(header), (Bytes{ack, 0x00, static_cast<std::uint8_t>(0x60 - command)}));
    // The first write completes normally with both BL_DONE replies.
    EXPECT_EQ(Transact({0x41, 0x42, 0x43, 0x44}), (Bytes{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B}));
    // The second header is heard and logged but not acknowledged.
    EXPECT_EQ(Transact(header), Bytes{}) << "the second header is the last thing it hears";
    EXPECT_EQ(Transact({0x41, 0x42, 0x43, 0x44}), Bytes{});
    // Once dead, even a greeting goes unanswered.
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), Bytes{});
    EXPECT_EQ(motor->FaultStrikes(Fault::DiesAtWriteHeader), 1);
    // Only the first write was recorded.
    EXPECT_EQ(motor->Writes().size(), 1u);
    // A dead motor listens at no rate.
    EXPECT_EQ(motor->ListenBaud(), 0);
  }
}

TEST_F(SimMotorTest, EraseIsAnsweredByTypeAndLeavesItsAreaErased) {
  for (int type : {0, 2}) {
    SCOPED_TRACE(type);
    Scenario sc = InBootloader(type);
    // Eight 0x11 bytes placed inside area 2 so the erase can be seen.
    sc.memory.push_back({0x21000, Bytes(8, 0x11)});
    ASSERT_TRUE(StartMotor(sc, CatchBaud(type)));
    // Accepted (status 0); booter type 2 reports the end of the erase with BL_DONE.
    const Bytes expected = type == 2 ? Bytes{0xA2, 0x01, 0x00, 0x5D, 0xA4, 0x01, 0x00, 0x5B} : Bytes{0xA2, 0x01, 0x00, 0x5D};
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_ERASE, {0x02})), expected);
    EXPECT_EQ(motor->ReadMemory(0x21000, 8), Bytes(8, 0xFF));
    ASSERT_EQ(motor->Erases().size(), 1u);
    // The erase is recorded with the area number sent in the frame.
    EXPECT_EQ(motor->Erases()[0].area, 2);
  }
}

// A write programs flash as flash takes it: it clears bits and never sets
// them, so a block written again without its area's erase holds both writes
// ANDed, and the write record says that it met cells that were not erased.
TEST_F(SimMotorTest, FlashWriteClearsBitsUntilItsAreaIsErased) {
  ASSERT_TRUE(StartMotor(InBootloader(4), CatchBaud(4)));
  // Booter type 4 states the length without the block's two trailing bytes.
  const Bytes header = sim::CommandFrame(motor::BL_WRITE_BLOCK, {0x02, 0x10, 0x00, 0x00, 0x02});
  // One write: header acknowledged, then the 4-byte block ending with both BL_DONE replies.
  const auto write = [&](const Bytes& block) {
    EXPECT_EQ(Transact(header), (Bytes{0xA1, 0x00, 0x5F}));
    EXPECT_EQ(Transact(block), (Bytes{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B}));
  };
  write({0xF0, 0x0F, 0x3C, 0xFF});
  write({0x0F, 0xFF, 0x33, 0x00});
  // The second write ANDs into the first: 0xF0 & 0x0F = 0x00, 0x0F & 0xFF = 0x0F, 0x3C & 0x33 =
  // 0x30, 0xFF & 0x00 = 0x00.
  EXPECT_EQ(motor->ReadMemory(0x21000, 4), (Bytes{0x00, 0x0F, 0x30, 0x00}));
  // Area 2 covers 0x21000, so the erase brings those cells back to 0xFF.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_ERASE, {0x02})), (Bytes{0xA2, 0x01, 0x00, 0x5D}));
  write({0x0F, 0xFF, 0x33, 0x00});
  // After the erase, the same block is stored as sent.
  EXPECT_EQ(motor->ReadMemory(0x21000, 4), (Bytes{0x0F, 0xFF, 0x33, 0x00}));
  const std::vector<sim::WriteRecord> writes = motor->Writes();
  ASSERT_EQ(writes.size(), 3u);
  // The first write met erased cells.
  EXPECT_FALSE(writes[0].unerased);
  EXPECT_TRUE(writes[1].unerased) << "written again without an erase";
  EXPECT_FALSE(writes[2].unerased) << "written after its area's erase";
}

// A bootloader below version 50 keeps its own code and its defaults record
// in the first 64 KiB, whose halves its areas 1 and 2 erase as well.
TEST_F(SimMotorTest, OlderBootloaderErasesItsOwnHalvesWithAreasOneAndTwo) {
  for (int version : {30, 50}) {
    SCOPED_TRACE(version);
    Scenario sc = InBootloader(4);
    sc.booterVersion = version;
    // Bytes in the low half (0x3000), the high half (0x8000) of the first 64 KiB, and in areas 1
    // (0x10000) and 2 (0x20000).
    sc.memory = {{0x3000, Bytes(4, 0x11)}, {0x8000, Bytes(4, 0x22)}, {0x10000, Bytes(4, 0x33)}, {0x20000, Bytes(4, 0x44)}};
    ASSERT_TRUE(StartMotor(sc, CatchBaud(4)));
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_ERASE, {0x02})), (Bytes{0xA2, 0x01, 0x00, 0x5D}));
    EXPECT_EQ(motor->ReadMemory(0x20000, 4), Bytes(4, 0xFF));
    // 0x8000 is in the upper half of the first 64 KiB, erased by area 2 only below version 50.
    EXPECT_EQ(motor->ReadMemory(0x8000, 4), version < 50 ? Bytes(4, 0xFF) : Bytes(4, 0x22));
    // The lower half survives area 2 in both versions.
    EXPECT_EQ(motor->ReadMemory(0x3000, 4), Bytes(4, 0x11));
    EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_ERASE, {0x01})), (Bytes{0xA2, 0x01, 0x00, 0x5D}));
    EXPECT_EQ(motor->ReadMemory(0x10000, 4), Bytes(4, 0xFF));
    // 0x3000 is in the lower half, erased by area 1 only below version 50.
    EXPECT_EQ(motor->ReadMemory(0x3000, 4), version < 50 ? Bytes(4, 0xFF) : Bytes(4, 0x11));
  }
}

TEST_F(SimMotorTest, UnwrittenMemoryReadsAsErasedFlash) {
  ASSERT_TRUE(StartMotor(InBootloader(2), 19200));
  // Address 0x3000 with length 120, which holds no configured memory.
  Bytes reply = Transact(sim::CommandFrame(motor::BL_READ_BLOCK, {0x00, 0x30, 0x00, 0x00, 120}));
  // The acknowledge frame, 120 bytes and the check word.
  ASSERT_EQ(reply.size(), 3u + 120u + 4u);
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 123), Bytes(120, 0xFF));
}

TEST_F(SimMotorTest, RawSerialReadAndWrite) {
  Scenario s = InBootloader(2);
  s.serialNumber = 0x12345678;
  ASSERT_TRUE(StartMotor(s, 19200));
  // The serial number read comes least significant byte first, and the seven bytes add up to
  // 0x200, zero modulo 256.
  EXPECT_EQ(Transact(sim::FrameBytes(0xB3, {})), (Bytes{0xB3, 0x04, 0x78, 0x56, 0x34, 0x12, 0x35}));
  // The write is acknowledged with an empty frame.
  EXPECT_EQ(Transact(sim::FrameBytes(0xB4, {0x01, 0x02, 0x03, 0x04})), (Bytes{0xB4, 0x00, 0x4C}));
  // Each raw serial write is recorded as its four bytes.
  std::vector<std::array<std::uint8_t, 4>> writes = motor->SerialWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(motor->SerialNumber(), 0x01020304u) << "0xB4 sends the serial number most significant byte first";
}

TEST_F(SimMotorTest, StartAppReturnsToTheRunningFirmware) {
  Scenario s = InBootloader(0);
  // The firmware comes back at 38400, not at the bootloader's 57600.
  s.runningBaud = 38400;
  ASSERT_TRUE(StartMotor(s, 57600));
  // BL_START_APP is not answered.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_START_APP)), Bytes{}) << "no reply to BL_START_APP";
  ASSERT_TRUE(motor->WaitForMode(MotorMode::Firmware, kLongWaitMs));
  EXPECT_EQ(motor->ListenBaud(), 38400);
  // Follows the motor to its running rate so the next telegram is heard.
  ASSERT_TRUE(line.SetLineRate(38400));
  EXPECT_EQ(Transact(sim::CommandTelegram(0x54, 0xFF)), (Bytes{0x11, 0x11, 0x11}));
}

// ---- The line ----

TEST_F(SimMotorTest, BytesAtAnotherRateAreGarbageAndUnanswered) {
  // The line runs at 9600 while the firmware listens at 19200.
  ASSERT_TRUE(StartMotor(Model(2), 9600));
  const Bytes request = sim::ReadRegisterRequest(0xFF, 152);
  EXPECT_EQ(Transact(request), Bytes{});
  std::vector<sim::ByteRecord> log = motor->Log();
  // Every byte is logged, one record each, even though none was understood.
  ASSERT_EQ(log.size(), request.size());
  for (const sim::ByteRecord& r : log) {
    EXPECT_EQ(r.direction, sim::Direction::ToMotor);
    EXPECT_TRUE(r.garbage);
    // The logged rate is the line's rate, 9600, not the motor's.
    EXPECT_EQ(r.baud, 9600);
  }
  // ProgramBytes(false) leaves garbage bytes out, ProgramBytes(true) keeps them.
  EXPECT_TRUE(motor->ProgramBytes(false).empty());
  EXPECT_EQ(motor->ProgramBytes(true), request);
  // No garbage byte makes a telegram.
  EXPECT_TRUE(motor->Telegrams().empty());

  ASSERT_TRUE(line.SetLineRate(19200));
  // Once the rates match, the same request gets its full 19-byte reply.
  EXPECT_EQ(Transact(request).size(), 19u);
}

TEST_F(SimMotorTest, BytesWhileResettingAreGarbage) {
  Scenario s = Model(2);
  // A 5000 ms reset delay keeps the motor resetting while the greeting is sent.
  s.resetDelayMs = 5000;
  ASSERT_TRUE(StartMotor(s, 19200));
  EXPECT_EQ(Transact(sim::CommandTelegram(0x57, 0xFF)), (Bytes{0x11, 0x11, 0x11}));
  // Checked at once, well before the 5000 ms delay ends.
  ASSERT_EQ(motor->Mode(), MotorMode::Resetting);
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO)), Bytes{});
  std::vector<sim::ByteRecord> log = motor->Log();
  ASSERT_GE(log.size(), 3u);
  // The three bytes of the greeting frame, the last three records, are all garbage.
  for (std::size_t i = log.size() - 3; i < log.size(); ++i) EXPECT_TRUE(log[i].garbage);
}

TEST_F(SimMotorTest, ByteLogRecordsBothDirectionsInOrderWithWireTimes) {
  Scenario s = InBootloader(2);
  // 200 bytes of 0x5A at address 0.
  s.memory.push_back({0, Bytes(200, 0x5A)});
  ASSERT_TRUE(StartMotor(s, 19200));
  const Bytes request = sim::CommandFrame(motor::BL_READ_BLOCK, {0, 0, 0, 0, 200});
  const Bytes reply = Transact(request);
  // 3 acknowledge bytes, 200 data bytes and 4 check word bytes.
  ASSERT_EQ(reply.size(), 207u);
  std::vector<sim::ByteRecord> log = motor->Log();
  ASSERT_EQ(log.size(), request.size() + reply.size());
  // Records are in wire order: the request bytes first, then the reply, with times never
  // decreasing.
  for (std::size_t i = 0; i < log.size(); ++i) {
    const bool toMotor = i < request.size();
    EXPECT_EQ(log[i].direction, toMotor ? sim::Direction::ToMotor : sim::Direction::ToProgram) << i;
    EXPECT_EQ(log[i].byte, toMotor ? request[i] : reply[i - request.size()]) << i;
    EXPECT_FALSE(log[i].garbage);
    if (i > 0) {
      EXPECT_LE(log[i - 1].timeMs, log[i].timeMs);
    }
  }
  EXPECT_EQ(motor->ProgramBytes(), request);
  EXPECT_EQ(motor->MotorBytes(), reply);
  // 207 bytes of 10 bits at 19200 baud take 107.8 ms of the clock, whatever its speed-up.
  const std::uint32_t span = log.back().timeMs - log[request.size()].timeMs;
  // The bounds allow a millisecond either way around the wire time.
  EXPECT_GE(span, 106u);
  EXPECT_LE(span, 108u);

  const std::string slave = motor->SlavePath();
  // Names the log file after the last part of the slave path, so runs on different
  // pseudo-terminals write different files.
  const std::string path = ::testing::TempDir() + "sim_log_" + slave.substr(slave.rfind('/') + 1) + ".txt";
  ASSERT_TRUE(motor->DumpLog(path));
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  ASSERT_NE(first.find(' '), std::string::npos) << first;
  // The first line, after its first field, gives the direction, the byte 0xA3 (the read-block
  // request's first byte) and the rate.
  EXPECT_EQ(first.substr(first.find(' ')), " H>M A3 19200");
  // Removes the log so temporary files do not pile up.
  std::remove(path.c_str());
}

TEST_F(SimMotorTest, ReplyToAProgramAtAnotherRateArrivesGarbled) {
  Scenario s = Model(2);
  // A 1000 ms turnaround leaves time to change the line's rate before the acknowledge is sent.
  s.replyDelayMs = 1000;
  ASSERT_TRUE(StartMotor(s, 19200));
  const Bytes knock = sim::CommandTelegram(0x54, 0xFF);
  ASSERT_TRUE(line.Write(knock));
  // Waits only until the knock is heard, not for the reply.
  ASSERT_TRUE(motor->WaitFor([&](const SimMotor& m) { return m.BytesHeard() >= knock.size(); }, kLongWaitMs));
  // The program changes its rate while the motor is still turning round.
  ASSERT_TRUE(line.SetLineRate(9600));
  // Waits until the motor says the three acknowledge bytes went out.
  ASSERT_TRUE(motor->WaitForMotorBytes(3, kLongWaitMs));
  const Bytes got = line.Read(3, kLongWaitMs);
  ASSERT_EQ(got.size(), 3u);
  // At the wrong rate none of them reads as ACK.
  for (std::uint8_t b : got) EXPECT_NE(b, motor::ACK);
  std::vector<sim::ByteRecord> log = motor->Log();
  ASSERT_EQ(log.size(), knock.size() + 3);
  for (std::size_t i = knock.size(); i < log.size(); ++i) {
    // The log keeps the intended byte but marks it garbage at the line's new rate.
    EXPECT_EQ(log[i].byte, motor::ACK) << "the log keeps what the motor meant to send";
    EXPECT_TRUE(log[i].garbage);
    EXPECT_EQ(log[i].baud, 9600);
  }
}

TEST_F(SimMotorTest, APauseInsideATelegramMakesTheFirmwareStartOver) {
  const Scenario sc = Model(2);
  ASSERT_TRUE(StartMotor(sc, 19200));
  const Bytes read = sim::ReadRegisterRequest(0xFF, 152);
  // The first 4 bytes of the read request.
  const Bytes head(read.begin(), read.begin() + 4);
  const Bytes tail(read.begin() + 4, read.end());
  // Half a telegram gets no reply.
  EXPECT_EQ(Transact(head), Bytes{});
  // A pause of one and a half times the reset gap forces the firmware to start over.
  platform::Sleep(sc.gapResetMs * 3 / 2);
  // The tail alone is not a telegram.
  EXPECT_EQ(Transact(tail), Bytes{});
  EXPECT_EQ(Transact(read).size(), 19u) << "a whole telegram after the broken one is answered";
  // Only the whole telegram is recorded; the broken halves left no record.
  EXPECT_EQ(motor->Telegrams().size(), 1u);
}

TEST_F(SimMotorTest, WireTimeOfTheProgramsBytesDecidesWhatTheBootloaderHears) {
  // Timed on a clock that runs only twice as fast, so that a loaded machine's
  // scheduling stays small against the 270 ms measured.
  platform::SetClockScale(fwtest::ClockSpeedUp(2.0));
  // The enter command and the catch pattern in one write, as the catch of
  // booter type 2 sends them. Written at once (a raw descriptor), the
  // pattern falls into the reset; written through a serial line, whose
  // bytes arrive at the wire's pace, its tail reaches the bootloader, which answers.
  Bytes request = sim::CommandTelegram(0x57, 0xFF);
  const Bytes pattern = sim::CatchPattern(motor::KNOCK_TYPE2, 256);
  // The catch pattern follows the enter command in one byte string.
  request.insert(request.end(), pattern.begin(), pattern.end());
  struct Case {
    bool serialLine;
    Bytes reply;
  } const cases[] = {
      {false, {0x11, 0x11, 0x11}},
      {true, {0x11, 0x11, 0x11, motor::ANSWER_TYPE2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serialLine ? "serial line" : "raw descriptor");
    ASSERT_TRUE(StartMotor(Model(2), 19200));
    if (c.serialLine) {
      // The raw line must be closed so only the serial line talks to the motor.
      line.Close();
      constexpr int kSimPort = 43;
      // Maps the port number to the motor's slave path so SerialLine::Open by number reaches it;
      // UnmapPort undoes this below.
      ASSERT_TRUE(platform::MapPortToDevice(kSimPort, motor->SlavePath()));
      std::unique_ptr<platform::SerialLine> port = platform::SerialLine::Create();
      ASSERT_EQ(port->Open(kSimPort), platform::LineResult::Ok);
      platform::LineSettings settings;
      settings.baudRate = 19200;
      ASSERT_EQ(port->SetSettings(settings), platform::LineResult::Ok);
      // Write timeouts set before writing the whole request.
      ASSERT_EQ(port->SetTimeouts(platform::CommTimeouts{0, 0, 0, 0, 0}), platform::LineResult::Ok);
      std::uint32_t written = 0;
      ASSERT_EQ(port->Write(request.data(), static_cast<std::uint32_t>(request.size()), 5000, written),
                platform::LineResult::Ok);
      EXPECT_EQ(written, request.size());
      // Waits until the motor heard all bytes, sent at least the expected reply and is idle.
      ASSERT_TRUE(motor->WaitFor(
          [&](const SimMotor& m) { return m.BytesHeard() >= request.size() && m.BytesSent() >= c.reply.size() && m.TxIdle(); },
          kLongWaitMs));
      // Room for the reply, at most four bytes here.
      std::uint8_t got[8] = {};
      std::uint32_t n = 0;
      // Read timeouts set before reading the reply.
      ASSERT_EQ(port->SetTimeouts(platform::CommTimeouts{0, 0, 500, 0, 0}), platform::LineResult::Ok);
      // The result is not asserted; the reply comparison below shows a short read.
      port->Read(got, static_cast<std::uint32_t>(c.reply.size()), 5000, n);
      EXPECT_EQ(Bytes(got, got + n), c.reply);
      port->Close();
      platform::UnmapPort(kSimPort);
    } else {
      EXPECT_EQ(Transact(request), c.reply);
    }
    // Caught only when the pattern's tail arrived after the reset.
    EXPECT_EQ(motor->Caught(), c.serialLine);
    std::vector<sim::ByteRecord> log = motor->Log();
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::size_t heard = 0;
    // Finds the times of the first and last bytes heard.
    for (const sim::ByteRecord& r : log) {
      if (r.direction != sim::Direction::ToMotor) continue;
      if (heard++ == 0) first = r.timeMs;
      last = r.timeMs;
    }
    // Every byte was heard, even those that fell into the reset.
    EXPECT_EQ(heard, request.size());
    if (c.serialLine) {
      // 519 bytes of 10 bits at 19200 baud: the last arrives 270 ms of the
      // clock after the first (a real millisecond of the motor's waking is
      // ten of this clock).
      EXPECT_GE(last - first, 240u);
      EXPECT_LE(last - first, 330u);
    } else {
      // With a raw descriptor the whole request arrives within 5 ms.
      EXPECT_LE(last - first, 5u) << "all at once";
    }
  }
}

TEST_F(SimMotorTest, ProgramClosingAndReopeningItsPortDoesNotDisturbTheMotor) {
  ASSERT_TRUE(StartMotor(Model(2), 19200));
  const Bytes request = sim::CommandTelegram(0x54, 0xFF);
  EXPECT_EQ(Transact(request), (Bytes{0x11, 0x11, 0x11}));
  // Three closes and reopens, each followed by a knock.
  for (int i = 0; i < 3; ++i) {
    line.Close();
    // The line stays closed for 20 ms each time before reopening.
    platform::Sleep(20);
    ASSERT_TRUE(line.Open(motor->SlavePath(), 19200));
    EXPECT_EQ(Transact(request), (Bytes{0x11, 0x11, 0x11}));
  }
  EXPECT_EQ(motor->Mode(), MotorMode::Firmware);
  // The first knock and one knock per reopen: four telegrams.
  EXPECT_EQ(motor->Telegrams().size(), 4u);
}

TEST_F(SimMotorTest, StopAndStartKeepTheLineAndTheState) {
  ASSERT_TRUE(StartMotor(Model(2), 19200));
  // Register 9 gets 77 before the stop.
  EXPECT_EQ(Transact(sim::WriteRegisterRequest(0xFF, 9, 4, 77)), (Bytes{0x11, 0x11, 0x11}));
  const std::string path = motor->SlavePath();
  // The test's line stays open across the stop and start.
  motor->Stop();
  EXPECT_FALSE(motor->IsStarted());
  ASSERT_TRUE(motor->Start());
  // The same pseudo-terminal is kept, so the open line still reaches the motor.
  EXPECT_EQ(motor->SlavePath(), path);
  // The register survives the stop.
  EXPECT_EQ(Transact(sim::ReadRegisterRequest(0xFF, 9)), sim::ReadRegisterReply(9, 4, 77));
}

// ---- Fault switches ----

TEST_F(SimMotorTest, FaultSwitchesSpoilTheirAnswer) {
  // The reply carries 12345, the serial number of the default scenario, which the ShortSerialReply
  // case shows as 0x39, 0x30.
  const Bytes readReply = sim::ReadRegisterReply(152, 4, 12345);
  // Returns a copy of a byte string with byte i replaced by v.
  auto with = [](Bytes b, std::size_t i, std::uint8_t v) {
    b[i] = v;
    return b;
  };
  Bytes blockData(16, 0x42);
  // The block read's expected check word for 16 bytes of 0x42.
  const std::uint32_t goodWord = FlashCheckWord(30, blockData.data(), 16);
  Bytes goodBlock{0xA3, 0x00, 0x5D};
  goodBlock.insert(goodBlock.end(), blockData.begin(), blockData.end());
  // The check word follows the data, least significant byte first; goodBlock[19] is its first
  // byte.
  for (int i = 0; i < 4; ++i) goodBlock.push_back(static_cast<std::uint8_t>(goodWord >> (8 * i)));

  struct Case {
    Fault fault;
    bool bootloader;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {Fault::Silent, false, sim::ReadRegisterRequest(0xFF, 152), {}},
      {Fault::Silent, true, sim::CommandFrame(motor::BL_HELLO), {}},
      {Fault::Silent, true, sim::CatchPattern(motor::KNOCK_TYPE2, 16), {}},
      {Fault::WrongFirstByte, false, sim::ReadRegisterRequest(0xFF, 152), with(readReply, 0, 0x50)},
      {Fault::WrongFirstByte, true, sim::CommandFrame(motor::BL_HELLO), {0xA1, 0x00, 0x60}},
      {Fault::BadFrameChecksum, true, sim::CommandFrame(motor::BL_HELLO), {0xA0, 0x00, 0x61}},
      {Fault::BadComplement, false, sim::ReadRegisterRequest(0xFF, 152), with(readReply, 6, 0x66)},
      {Fault::RegisterReplyForeign, false, sim::ReadRegisterRequest(0xFF, 152),
       with(with(readReply, 3, 0x01), 4, 0xFE)},
      {Fault::WrongEndSync, false, sim::ReadRegisterRequest(0xFF, 152), with(readReply, readReply.size() - 1, 0x55)},
      {Fault::ShortAck, false, sim::WriteRegisterRequest(0xFF, 2, 4, 256), {0x11, 0x11}},
      {Fault::WrongAckByte, false, sim::CommandTelegram(0x54, 0xFF), {0x11, 0x11, 0x12}},
      {Fault::RefuseModuleCommand, false, sim::ModuleCommandTelegram(0x02000000, 0x12), {0x15, 0x15, 0x15}},
      {Fault::RefuseEnter, false, sim::CommandTelegram(0x57, 0xFF), {}},
      {Fault::NeverAnswerCatch, true, sim::CatchPattern(motor::KNOCK_TYPE2, 16), {}},
      {Fault::CorruptCheckWord, true, sim::CommandFrame(motor::BL_READ_BLOCK, {0, 0, 0, 0, 16}),
       with(goodBlock, 19, static_cast<std::uint8_t>(goodBlock[19] ^ 1))},
      {Fault::DropFrame, true, sim::CommandFrame(motor::BL_INFO), {}},
      {Fault::ShortSerialReply, true, sim::FrameBytes(0xB3, {}), {0xB3, 0x04, 0x39, 0x30}},
      {Fault::ReadReplyLength6, false, sim::ReadRegisterRequest(0xFF, 152), sim::ReadRegisterReply(152, 6, 12345)},
      {Fault::SerialSilent, false, sim::ReadRegisterRequest(0xFF, 152), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sim::FaultName(c.fault)) + (c.bootloader ? " in the bootloader" : " in the firmware"));
    // Bootloader cases start in the bootloader, firmware cases in the running firmware, both
    // booter type 2.
    Scenario s = c.bootloader ? InBootloader(2) : Model(2);
    // Answers every burst so Silent and NeverAnswerCatch give an answer on the second try.
    s.catchAnswer = sim::CatchAnswer::EveryBurst;  // the pattern is answered again once the fault has struck
    // The block read cases read 16 bytes at address 0.
    s.memory.push_back({0, blockData});
    // Each fault strikes once on the first occasion.
    s.faults.push_back({c.fault, 1, 0});
    ASSERT_TRUE(StartMotor(s, 19200));
    Bytes reply = Transact(c.request);
    EXPECT_EQ(reply, c.reply) << Hex(reply);
    // A switch with count 1 strikes once: the same request is then answered
    // soundly (after a pause, so that a catch pattern makes a burst of its own).
    platform::Sleep(4 * s.catchBurstGapMs);
    Bytes again = Transact(c.request);
    EXPECT_FALSE(again.empty());
    // The second answer is not the spoiled one, so the fault is spent.
    EXPECT_NE(again, c.reply);
  }
}

TEST_F(SimMotorTest, FaultSkipLetsTheFirstOccasionsPass) {
  Scenario s = InBootloader(2);
  // Count 1 and skip 2: the third greeting is dropped.
  s.faults.push_back({Fault::DropFrame, 1, 2});
  ASSERT_TRUE(StartMotor(s, 19200));
  const Bytes hello = sim::CommandFrame(motor::BL_HELLO);
  // Two greetings answered, the third dropped, the fourth answered again.
  const Bytes answers[] = {{0xA0, 0x00, 0x60}, {0xA0, 0x00, 0x60}, {}, {0xA0, 0x00, 0x60}};
  for (const Bytes& expected : answers) EXPECT_EQ(Transact(hello), expected);
  std::vector<sim::FrameRecord> frames = motor->Frames();
  ASSERT_EQ(frames.size(), 4u);
  // The dropped frame is still recorded, as unanswered.
  EXPECT_FALSE(frames[2].answered);
  EXPECT_TRUE(frames[3].answered);
}

// The serial-number switch counts only the reads of register 152: a read of
// another register neither goes unanswered nor uses up an occasion.
TEST_F(SimMotorTest, SerialSilentCountsOnlyReadsOfTheSerialNumber) {
  Scenario s = Model(2);
  s.serialNumber = 4711;
  // Skips one read of register 152 and strikes on the second.
  s.faults.push_back({Fault::SerialSilent, 1, 1});
  ASSERT_TRUE(StartMotor(s, 19200));
  const Bytes serial = sim::ReadRegisterRequest(0xFF, 152);
  const Bytes serialReply = sim::ReadRegisterReply(152, 4, 4711);
  // Register 9, never written, reads 0 with width 4, and does not use up an occasion.
  EXPECT_EQ(Transact(sim::ReadRegisterRequest(0xFF, 9)), sim::ReadRegisterReply(9, 4, 0));
  // The first serial read is the skipped occasion.
  EXPECT_EQ(Transact(serial), serialReply) << "skipped";
  EXPECT_EQ(Transact(sim::ReadRegisterRequest(0xFF, 9)), sim::ReadRegisterReply(9, 4, 0));
  // The second serial read is the struck one.
  EXPECT_EQ(Transact(serial), Bytes{}) << "struck";
  // After striking, the switch is spent.
  EXPECT_EQ(Transact(serial), serialReply) << "spent";
  std::vector<sim::TelegramRecord> telegrams = motor->Telegrams();
  ASSERT_EQ(telegrams.size(), 5u);
  // Five telegrams; the fourth, index 3, is the unanswered serial read.
  EXPECT_FALSE(telegrams[3].answered);
  EXPECT_TRUE(telegrams[4].answered);
}

// The late serial number: the same answer, but only after serialLateMs, and
// only on the occasions of the switch.
TEST_F(SimMotorTest, SerialLateAnswersTheSerialNumberLate) {
  Scenario s = Model(2);
  // The late answer waits 400 ms.
  s.serialLateMs = 400;
  s.faults.push_back({Fault::SerialLate, 1, 0});
  ASSERT_TRUE(StartMotor(s, 19200));
  const Bytes serial = sim::ReadRegisterRequest(0xFF, 152);
  const Bytes serialReply = sim::ReadRegisterReply(152, 4, s.serialNumber);
  std::vector<std::uint32_t> waited;
  for (int i = 0; i < 2; ++i) {
    // Only this exchange's records are measured.
    const std::size_t before = motor->Log().size();
    EXPECT_EQ(Transact(serial), serialReply);
    const std::vector<sim::ByteRecord> log = motor->Log();
    std::uint32_t heard = 0;
    std::uint32_t answered = 0;
    // heard ends as the time of the last request byte, answered as the time of the first reply
    // byte.
    for (std::size_t k = before; k < log.size(); ++k) {
      if (log[k].direction == sim::Direction::ToMotor) heard = log[k].timeMs;
      if (log[k].direction == sim::Direction::ToProgram && answered == 0) answered = log[k].timeMs;
    }
    // Time from the last request byte to the first reply byte.
    waited.push_back(answered - heard);
  }
  // The first read waited at least serialLateMs.
  EXPECT_GE(waited[0], 400u) << "struck";
  // The second read came sooner.
  EXPECT_LT(waited[1], 400u) << "spent";
}

// The line's spoiling of one bootloader reply: only the replies whose first
// byte is selected count, and the reply itself stays whole.
TEST_F(SimMotorTest, ReplyFaultsSpoilOnlyTheSelectedReplyOnItsWay) {
  const Bytes hello = sim::CommandFrame(motor::BL_HELLO, {});
  const Bytes info = sim::CommandFrame(motor::BL_INFO, {});
  // A reply's first byte is BL_FRAME_BASE plus its command.
  const std::uint8_t infoFirst = static_cast<std::uint8_t>(motor::BL_FRAME_BASE + motor::BL_INFO);
  const std::uint8_t helloFirst = static_cast<std::uint8_t>(motor::BL_FRAME_BASE + motor::BL_HELLO);
  struct Case {
    Fault fault;
    const char* what;
  } const cases[] = {{Fault::ReplyDoubled, "doubled"}, {Fault::NoiseBeforeReply, "noise"}, {Fault::ReplyLate, "late"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s = InBootloader(2);
    // Only replies starting with the info frame's first byte count as occasions.
    s.faultReplyFirst = infoFirst;
    // Noise byte sent before the reply under NoiseBeforeReply.
    s.noiseByte = 0x5A;
    // Delay of a reply under ReplyLate.
    s.replyLateMs = 400;
    s.faults.push_back({c.fault, 1, 0});
    ASSERT_TRUE(StartMotor(s, 19200));
    const Bytes helloReply = Transact(hello);
    // The greeting reply is unspoiled.
    ASSERT_EQ(helloReply.size(), 3u);
    EXPECT_EQ(helloReply[0], helloFirst) << "a reply not selected is not counted";
    // Records before the info exchanges, used to time the late reply.
    const std::size_t before = motor->Log().size();
    // The first info reply is the struck occasion, the second is clean.
    const Bytes spoilt = Transact(info);
    const Bytes clean = Transact(info);
    // Three frame bytes plus ten info bytes.
    ASSERT_EQ(clean.size(), 3u + 10u);
    EXPECT_EQ(clean[0], infoFirst);
    switch (c.fault) {
      case Fault::ReplyDoubled: {
        Bytes twice = clean;
        twice.insert(twice.end(), clean.begin(), clean.end());
        // The reply came twice, back to back.
        EXPECT_EQ(spoilt, twice);
        break;
      }
      case Fault::NoiseBeforeReply: {
        Bytes noisy{0x5A};
        noisy.insert(noisy.end(), clean.begin(), clean.end());
        // The noise byte 0x5A comes first, then the whole reply.
        EXPECT_EQ(spoilt, noisy);
        break;
      }
      default: {
        EXPECT_EQ(spoilt, clean);
        const std::vector<sim::ByteRecord> log = motor->Log();
        std::uint32_t heard = 0;
        std::uint32_t answered = 0;
        // Stops at the first reply byte; heard is the last request byte before it.
        for (std::size_t k = before; k < log.size() && answered == 0; ++k) {
          if (log[k].direction == sim::Direction::ToMotor) heard = log[k].timeMs;
          if (log[k].direction == sim::Direction::ToProgram) answered = log[k].timeMs;
        }
        // The reply waited at least replyLateMs.
        EXPECT_GE(answered - heard, 400u);
        break;
      }
    }
  }
}

// A block read's acknowledge frame and its data are one reply: doubled as a whole.
TEST_F(SimMotorTest, ADoubledBlockReadRepeatsTheFrameAndItsData) {
  Scenario s = InBootloader(2);
  // 16 bytes of 0x42 at 0x8000.
  s.memory.push_back({0x8000, Bytes(16, 0x42)});
  // The fault has no selected first byte here and strikes on the block read.
  s.faults.push_back({Fault::ReplyDoubled, 1, 0});
  ASSERT_TRUE(StartMotor(s, 19200));
  const Bytes reply = Transact(sim::CommandFrame(motor::BL_READ_BLOCK, {0x00, 0x80, 0x00, 0x00, 16}));
  // Frame, data and check word, all twice: 2 × 23 bytes.
  ASSERT_EQ(reply.size(), 2u * (3u + 16u + 4u));
  // The first 23 bytes equal the second 23.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 23), Bytes(reply.begin() + 23, reply.end()));
}

// The checksum fault of the line counts only the replies selected, as the
// other reply faults do.
TEST_F(SimMotorTest, ASpoiledChecksumCountsOnlyTheSelectedReplies) {
  Scenario s = InBootloader(2);
  // Only info replies, whose first byte is 0xA8, count.
  s.faultReplyFirst = 0xA8;
  s.faults.push_back({Fault::ReplyBadChecksum, 1, 0});
  ASSERT_TRUE(StartMotor(s, 19200));
  // The greeting reply is not selected and stays clean.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_HELLO, {})), (Bytes{0xA0, 0x00, 0x60}));
  const Bytes spoilt = Transact(sim::CommandFrame(motor::BL_INFO, {}));
  const Bytes clean = Transact(sim::CommandFrame(motor::BL_INFO, {}));
  ASSERT_EQ(clean.size(), 3u + 10u);
  ASSERT_EQ(spoilt.size(), clean.size());
  // All bytes match except the checksum.
  EXPECT_EQ(Bytes(spoilt.begin(), spoilt.end() - 1), Bytes(clean.begin(), clean.end() - 1));
  // The spoiled checksum is the clean one plus one.
  EXPECT_EQ(static_cast<std::uint8_t>(spoilt.back() - 1), clean.back());
}

// A copy that the line brings later: what the motor answers meanwhile
// comes behind it.
TEST_F(SimMotorTest, ADoubledReplyWithAGapComesAgainLaterAndWhatFollowsWaits) {
  Scenario s = InBootloader(2);
  s.faultReplyFirst = 0xA8;
  // The copy comes 300 ms after the first.
  s.replyDoubledGapMs = 300;
  s.faults.push_back({Fault::ReplyDoubled, 1, 0});
  ASSERT_TRUE(StartMotor(s, 19200));
  const Bytes info = sim::CommandFrame(motor::BL_INFO, {});
  const Bytes hello = sim::CommandFrame(motor::BL_HELLO, {});
  // The info request and the greeting are sent in one write.
  Bytes request = info;
  request.insert(request.end(), hello.begin(), hello.end());
  const Bytes got = Transact(request);
  // The info reply twice and the greeting reply once.
  ASSERT_EQ(got.size(), 2u * 13u + 3u);
  // The first 13 bytes equal the second 13.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 13), Bytes(got.begin() + 13, got.begin() + 26));
  // The greeting reply comes after the copy.
  EXPECT_EQ(Bytes(got.begin() + 26, got.end()), (Bytes{0xA0, 0x00, 0x60})) << "the greeting's answer overtook the copy";
  std::vector<std::uint32_t> sent;
  for (const auto& r : motor->Log()) {
    if (r.direction == sim::Direction::ToProgram) sent.push_back(r.timeMs);
  }
  // Each reply byte has a log record.
  ASSERT_EQ(sent.size(), got.size());
  // Between the last byte of the first reply and the first byte of the copy the line was quiet at
  // least 250 ms of the 300 ms gap.
  EXPECT_GE(sent[13] - sent[12], 250u) << "the copy came back to back";
}

// Without a fallback, a bootloader whose baud change is not confirmed stays
// at the new rate until the next change; it hears nothing at the old one,
// not even the first byte of a frame, and what comes at the new rate after
// such a byte is heard as it is.
TEST_F(SimMotorTest, WithoutFallbackTheNewRateHoldsAndBytesAtTheOldOneAreDropped) {
  Scenario s = InBootloader(2);
  // A fallback time of 0 means no fallback.
  s.baudFallbackMs = 0;
  ASSERT_TRUE(StartMotor(s, 19200));
  // Index 5 moves booter type 2 to 115200.
  EXPECT_EQ(Transact(sim::CommandFrame(motor::BL_SET_BAUD, {5})), (Bytes{0xAB, 0x00, 0x55}));
  EXPECT_EQ(motor->ListenBaud(), 115200);
  // 3000 ms without a confirmation does not move it back.
  platform::Sleep(3000);
  EXPECT_EQ(motor->ListenBaud(), 115200) << "it fell back without being asked";
  const Bytes info = sim::CommandFrame(motor::BL_INFO, {});
  // The first byte at the old rate, the rest at the new: no frame.
  EXPECT_EQ(Transact(Bytes{info[0]}), Bytes{});
  ASSERT_TRUE(line.SetLineRate(115200));
  // The rest at the new rate makes no frame without its first byte.
  EXPECT_EQ(Transact(Bytes(info.begin() + 1, info.end())), Bytes{});
  // A pause separates the broken fragment from the whole frame that follows.
  platform::Sleep(400);
  const Bytes reply = Transact(info);
  // The whole info request at the new rate is answered in full.
  ASSERT_EQ(reply.size(), 3u + 10u);
  EXPECT_EQ(reply[0], 0xA8);
  EXPECT_EQ(motor->ListenBaud(), 115200);
}

TEST(SimFaultNames, EveryFaultHasANameThatParsesBack) {
  // Walks every value from 0 to Count minus 1.
  for (int i = 0; i < static_cast<int>(Fault::Count); ++i) {
    const Fault f = static_cast<Fault>(i);
    // Count is set first so a parse that returns true without writing would fail the comparison.
    Fault back = Fault::Count;
    ASSERT_TRUE(sim::ParseFaultName(sim::FaultName(f), back)) << i;
    EXPECT_EQ(back, f);
  }
  Fault unused;
  // An unknown name is refused.
  EXPECT_FALSE(sim::ParseFaultName("no-such-fault", unused));
}

// ---- The motorsim program ----

TEST(Motorsim, PrintsTheSlavePathAnswersAndWritesItsLog) {
  // Names of this run alone: the same suite may run twice at once on one machine.
  const std::string tag = std::to_string(std::random_device{}()) + std::to_string(platform::GetTickCount64());
  // Names for the link and the log are unique to this run.
  const std::string dir = ::testing::TempDir();
  const std::string link = dir + "motorsim_link_" + tag;
  const std::string logPath = dir + "motorsim_log_" + tag + ".txt";
  // Removes any log left over from an earlier run with the same name.
  std::remove(logPath.c_str());
  platform::ProcessResult result;
  // RunProcess blocks until the program exits, so it runs on its own thread while the test talks
  // to the motor.
  std::thread runner([&] {
    // Booter type 2, serial number 4660, a link to the slave path, a log file and a one-second
    // run, with a 20000 ms limit.
    result = platform::RunProcess(fwtest::BuiltProgram("motorsim"),
                                  {"--boot", "2", "--serial", "4660", "--link", link, "--log", logPath, "--seconds", "1"},
                                  {}, "", 20000);
  });
  platform::RawLine raw;
  bool opened = false;
  // Retries for about two seconds, 2 ms apart, until the program has made the link.
  for (int i = 0; i < 1000 && !opened; ++i) {
    opened = raw.Open(link, 19200);
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Bytes reply;
  if (opened) {
    // A serial-number read, answered with 19 bytes.
    const Bytes request = sim::ReadRegisterRequest(0xFF, 152);
    EXPECT_TRUE(raw.Write(request));
    reply = raw.Read(19, 3000);
    raw.Close();
  }
  // Joined before any ASSERT, since an assertion would return with the thread still joinable and
  // its destructor would call std::terminate.
  runner.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(reply.size(), 19u);
  // 4660 is returned with width 4.
  EXPECT_EQ(reply, sim::ReadRegisterReply(152, 4, 4660));
  EXPECT_EQ(result.exitCode, 0);
  // Prefix test: the output starts with the slave path of a pseudo-terminal.
  EXPECT_EQ(result.output.rfind("/dev/pts/", 0), 0u) << result.output;
  std::ifstream in(logPath);
  std::string line;
  int toMotor = 0;
  int toProgram = 0;
  while (std::getline(in, line)) {
    // Counts each log line by its direction mark.
    toMotor += line.find(" H>M ") != std::string::npos;
    toProgram += line.find(" M>H ") != std::string::npos;
  }
  // Nine request bytes heard, nineteen reply bytes sent.
  EXPECT_EQ(toMotor, 9);
  EXPECT_EQ(toProgram, 19);
  // Removes the log.
  std::remove(logPath.c_str());
}

// The answer behaviour by flag: a bootloader that is caught already (it
// starts in its bootloader) answers two bursts of the pattern with
// --catch-answer every, and leaves them unanswered by default or with once.
TEST(Motorsim, CatchAnswerFlag) {
  struct Case {
    std::vector<std::string> flag;
    std::size_t answers;
  };
  // Default and "once" give no answers to a bootloader already caught; "every" gives one per
  // burst.
  const Case cases[] = {{{}, 0}, {{"--catch-answer", "once"}, 0}, {{"--catch-answer", "every"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.empty() ? "default" : c.flag[1]);
    const std::string tag = std::to_string(std::random_device{}()) + std::to_string(platform::GetTickCount64());
    const std::string link = ::testing::TempDir() + "motorsim_link_" + tag;
    // Booter type 2, started in its bootloader, with a one-second run; each case appends its own
    // flag.
    std::vector<std::string> args = {"--boot", "2", "--in-bootloader", "--link", link, "--seconds", "1"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    platform::ProcessResult result;
    // RunProcess blocks, so it runs on its own thread.
    std::thread runner([&] { result = platform::RunProcess(fwtest::BuiltProgram("motorsim"), args, {}, "", 20000); });
    platform::RawLine raw;
    bool opened = false;
    // Retries for about two seconds, 2 ms apart, until the link exists.
    for (int i = 0; i < 1000 && !opened; ++i) {
      opened = raw.Open(link, 19200);
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Bytes answers;
    if (opened) {
      for (int burst = 0; burst < 2; ++burst) {
        EXPECT_TRUE(raw.Write(sim::CatchPattern(motor::KNOCK_TYPE2, 32)));
        // Reads until the line stays quiet for 150 ms, which also ends the burst on the motor's
        // side.
        const Bytes got = raw.ReadUntilQuiet(150);  // longer than a burst's closing pause
        answers.insert(answers.end(), got.begin(), got.end());
      }
      raw.Close();
    }
    // Joined before any ASSERT, since a joinable thread's destructor would call std::terminate.
    runner.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(result.exitCode, 0);
    // Each answer is the type 2 answer byte.
    EXPECT_EQ(answers, Bytes(c.answers, motor::ANSWER_TYPE2));
  }
}

TEST(Motorsim, RejectsUnknownFlagsAndFaultNames) {
  // An unknown flag, an unknown fault name, an unknown booter type, an unknown catch answer and a
  // flag with no value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-such-flag"}, std::vector<std::string>{"--fault", "sometimes"},
        std::vector<std::string>{"--boot", "9"}, std::vector<std::string>{"--catch-answer", "twice"},
        std::vector<std::string>{"--rx-wire-time"}}) {
    platform::ProcessResult r = platform::RunProcess(fwtest::BuiltProgram("motorsim"), args, {}, "", 20000);
    // Each list makes the program exit with code 2.
    EXPECT_EQ(r.exitCode, 2) << args[0];
    // A bad flag prints nothing, not even the slave path.
    EXPECT_TRUE(r.output.empty()) << "no slave path is printed";
  }
}

}  // namespace
