// The simulated motor's Modbus slave over a raw line: addressing, framing
// by function code, silence on a bad CRC, exceptions, and the file-transfer
// receiver's answers.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "modbus/Common_defines.h"
#include "platform/Pty.h"
#include "sim/Simmodbus.h"
#include "sim/Simmotor.h"
#include "tests/TestClock.h"
#include "tests/library/ModbusBench.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace mi = modbusif;

// A simulated motor and a raw line on its slave side at the Modbus rate.
class SimModbusLine : public ::testing::Test {
 protected:
  void Start(const sim::Scenario& sc) {
    motor = std::make_unique<sim::SimMotor>(sc);
    ASSERT_TRUE(motor->Start());
    ASSERT_TRUE(line.Open(motor->SlavePath(), 115200));
  }
  // Sends a request and gives what comes back within a short while; the
  // while is longer where a sanitizer slows the motor's answer.
  Bytes Ask(const Bytes& request) {
    EXPECT_TRUE(line.Write(request));
    return line.ReadUntilQuiet(static_cast<std::uint32_t>(60 * fwtest::kSlowdown));
  }

  std::unique_ptr<sim::SimMotor> motor;
  platform::RawLine line;
};

class SimModbus : public SimModbusLine {
 protected:
  void SetUp() override {
    sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
    sc.registers[0x200] = 0x12345678;
    Start(sc);
  }
};

Bytes Read200(std::uint8_t address) { return sim::ModbusFrame(address, 3, {0x04, 0x00, 0x00, 0x02}); }

TEST_F(SimModbus, AnswersItsAddressAndTheWildcardOnly) {
  const Bytes value = sim::ModbusFrame(254, 3, {0x04, 0x56, 0x78, 0x12, 0x34});
  EXPECT_EQ(Ask(Read200(254)), value);
  EXPECT_EQ(Ask(Read200(255)), value);
  EXPECT_TRUE(Ask(Read200(17)).empty());
  // Address 0 is heard by all and answered by none, even for a write it carries out.
  EXPECT_TRUE(Ask(sim::ModbusFrame(0, 16, {0x04, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00})).empty());
  EXPECT_EQ(motor->Register(0x200), 1u);
}

TEST_F(SimModbus, BadCrcIsMetWithSilenceAndTheNextFrameIsAnswered) {
  Bytes broken = Read200(254);
  broken.back() ^= 0x01;
  EXPECT_TRUE(Ask(broken).empty());
  EXPECT_FALSE(Ask(Read200(254)).empty());
  const auto heard = motor->ModbusRequests();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_FALSE(heard[0].crcOk);
  EXPECT_FALSE(heard[0].answered);
  EXPECT_TRUE(heard[1].answered);
}

TEST_F(SimModbus, FramesAreCutByTheLengthOfTheirFunctionCode) {
  // Two requests in one burst: each is cut by its own length.
  Bytes two = sim::ModbusFrame(254, 16, {0x04, 0x00, 0x00, 0x02, 0x04, 0xAB, 0xCD, 0x00, 0x00});
  const Bytes status = sim::ModbusFrame(254, mi::FC_GET_FILE_STATUS, {0x00, 0x00});
  two.insert(two.end(), status.begin(), status.end());
  const Bytes reply = Ask(two);
  const Bytes echo = sim::ModbusFrame(254, 16, {0x04, 0x00, 0x00, 0x02});
  // No transfer announced: status 3, no entries.
  const Bytes noTransfer = sim::ModbusFrame(254, mi::FC_FILE_STATUS_REPLY, {0x00, 0x03, 0x03, 0x00, 0x00});
  Bytes both = echo;
  both.insert(both.end(), noTransfer.begin(), noTransfer.end());
  EXPECT_EQ(reply, both);
  EXPECT_EQ(motor->Register(0x200), 0xABCDu);
}

TEST_F(SimModbus, UnknownRegisterIsAnIllegalAddress) {
  EXPECT_EQ(Ask(sim::ModbusFrame(254, 3, {0x10, 0x00, 0x00, 0x02})), sim::ModbusFrame(254, 0x83, {0x02}));
}

// A data frame of the file transfer: wire number, then n bytes of wire + 1.
Bytes DataFrame(std::uint16_t wire, std::size_t n) {
  Bytes body(4 + n, static_cast<std::uint8_t>(wire + 1));
  body[0] = static_cast<std::uint8_t>((n + 2) >> 8);
  body[1] = static_cast<std::uint8_t>((n + 2) & 0xFF);
  body[2] = static_cast<std::uint8_t>(wire >> 8);
  body[3] = static_cast<std::uint8_t>(wire);
  return sim::ModbusFrame(254, mi::FC_TRANSFER_DATA, body);
}

TEST_F(SimModbus, ReceiverListsMissingChunksAndFlashesACompleteFile) {
  // Announce 2500 bytes in 3 chunks; send chunks 0 and 2.
  const Bytes initiate = sim::ModbusFrame(254, mi::FC_INITIATE_FILE_TRANSFER, {0x00, 0x07, 0x01, 0x00, 0x03, 0x00, 0x00, 0x09, 0xC4});
  const Bytes initReply = Ask(initiate);
  ASSERT_EQ(initReply.size(), 15u);
  EXPECT_EQ(initReply[1], mi::FC_INITIATE_FILE_TRANSFER_REPLY);
  EXPECT_EQ(initReply[4], 0);
  EXPECT_TRUE(Ask(DataFrame(0, 1024)).empty());
  EXPECT_TRUE(Ask(DataFrame(2, 452)).empty());
  const Bytes statusRequest = sim::ModbusFrame(254, mi::FC_GET_FILE_STATUS, {0x00, 0x00});
  EXPECT_EQ(Ask(statusRequest), sim::ModbusFrame(254, mi::FC_FILE_STATUS_REPLY, {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01}));
  // Flashing an incomplete file is refused.
  // L = 29: file size 2500, then zeros, an image CRC of FF FF, no erase or extra bytes.
  Bytes startBody(2 + 29, 0);
  startBody[1] = 29;
  startBody[4] = 0x09;
  startBody[5] = 0xC4;
  startBody[2 + 25] = 0xFF;
  startBody[2 + 26] = 0xFF;
  const Bytes start = sim::ModbusFrame(254, mi::FC_START_FLASHING, startBody);
  EXPECT_EQ(Ask(start), sim::ModbusFrame(254, mi::FC_START_FLASHING, {0x00, 0x01, 0x01}));
  EXPECT_TRUE(Ask(DataFrame(1, 1024)).empty());
  EXPECT_EQ(Ask(statusRequest), sim::ModbusFrame(254, mi::FC_FILE_STATUS_REPLY, {0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Ask(start), sim::ModbusFrame(254, mi::FC_START_FLASHING, {0x00, 0x01, 0x00}));
  const auto files = motor->ModbusFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files[0].accepted);
  EXPECT_TRUE(files[1].accepted);
  EXPECT_EQ(files[1].chunkLengths, (std::vector<std::uint16_t>{1024, 1024, 452}));
  EXPECT_EQ(files[1].file.size(), 2500u);
}

}  // namespace

// ---- What the update library's worker needs of a third-generation motor ----

// Register 1 by register telegram to the Modbus slave address: 0x52 three
// times, 0 / FF, echo, n = 4, the value least significant byte first, end sync.
Bytes StatusReply(std::uint32_t value) {
  Bytes r = {0x52, 0x52, 0x52, 0x00, 0xFF, 0x01, 0xFE, 0x04, 0xFB};
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(value >> (8 * i));
    r.push_back(b);
    r.push_back(static_cast<std::uint8_t>(0xFF - b));
  }
  r.push_back(0xAA);
  r.push_back(0xAA);
  return r;
}
const Bytes kStatusRead = {0x50, 0x50, 0x50, 0xFE, 0x01, 0x01, 0xFE, 0xAA, 0xAA};

TEST_F(SimModbus, StatusRegisterByTelegramAtTheSlaveAddressThenModbusAtOnce) {
  // Bit 30: the firmware takes the Modbus road; bit 14 clear: motor type 0x7E.
  EXPECT_EQ(Ask(kStatusRead), StatusReply(0x40000000u));
  // The next request right after the answer is a Modbus frame of its own.
  EXPECT_FALSE(Ask(Read200(254)).empty());
  motor->SetFault(sim::Fault::StatusNoBootSwitch, 1);
  EXPECT_EQ(Ask(kStatusRead), StatusReply(0));
  EXPECT_EQ(Ask(kStatusRead), StatusReply(0x40000000u));
}

Bytes WriteCommand(std::uint32_t value) {
  return sim::ModbusFrame(254, 16,
                          {0x80, 0x1E, 0x00, 0x02, 0x04, static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 24),
                           static_cast<std::uint8_t>(value >> 16)});
}

TEST_F(SimModbus, SwitchIntoTheBootloaderTakesBothCodesInOrder) {
  const Bytes echo = sim::ModbusFrame(254, 16, {0x80, 0x1E, 0x00, 0x02});
  EXPECT_EQ(Ask(WriteCommand(mi::BOOT_SWITCH_CODE_2)), echo);
  EXPECT_EQ(Ask(WriteCommand(mi::BOOT_SWITCH_CODE_1)), echo);
  EXPECT_EQ(Ask(WriteCommand(mi::DOWNLOAD_LOCK_CODE)), echo);
  EXPECT_EQ(Ask(WriteCommand(mi::BOOT_SWITCH_CODE_2)), echo);
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware) << "the second code alone does not switch";
  EXPECT_EQ(Ask(WriteCommand(mi::BOOT_SWITCH_CODE_1)), echo);
  EXPECT_EQ(Ask(WriteCommand(mi::BOOT_SWITCH_CODE_2)), echo);
  ASSERT_TRUE(motor->WaitForMode(sim::MotorMode::Bootloader, 2000));
  // The bootloader greets at the firmware's rate.
  EXPECT_EQ(motor->ListenBaud(), 115200);
  EXPECT_EQ(Ask({0xA0, 0x00, 0x60}), (Bytes{0xA0, 0x00, 0x60}));
}

TEST_F(SimModbus, RefusedSwitchAnswersWithAnException) {
  motor->SetFault(sim::Fault::ModbusRefuseBootSwitch);
  EXPECT_EQ(Ask(WriteCommand(mi::BOOT_SWITCH_CODE_1)), sim::ModbusFrame(254, 0x90, {0x04}));
  EXPECT_EQ(Ask(WriteCommand(mi::BOOT_SWITCH_CODE_2)), sim::ModbusFrame(254, 0x90, {0x04}));
  platform::Sleep(100);
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
}

// The reply of n bytes to a request, waited for as long as a loaded machine needs.
Bytes Exchange(platform::RawLine& line, const Bytes& request, std::size_t n) {
  EXPECT_TRUE(line.Write(request));
  return line.Read(n, 3000);
}

TEST_F(SimModbus, DropOutLosesTheFileAndHearsNoneOfItUntilAnotherRequest) {
  motor->SetFault(sim::Fault::ModbusDropOut, 1);
  // 2500 bytes in 3 chunks.
  const Bytes initiate =
      sim::ModbusFrame(254, mi::FC_INITIATE_FILE_TRANSFER, {0x00, 0x07, 0x01, 0x00, 0x03, 0x00, 0x00, 0x09, 0xC4});
  const Bytes status = sim::ModbusFrame(254, mi::FC_GET_FILE_STATUS, {0x00, 0x00});
  ASSERT_EQ(Exchange(line, initiate, 15).size(), 15u);
  EXPECT_TRUE(Ask(DataFrame(0, 1024)).empty());
  // The middle chunk: the motor drops out; the rest of the file and its status go unanswered.
  EXPECT_TRUE(Ask(DataFrame(1, 1024)).empty());
  EXPECT_TRUE(Ask(DataFrame(2, 452)).empty());
  EXPECT_TRUE(Ask(status).empty());
  // Another request is answered, and the file is gone.
  EXPECT_EQ(Exchange(line, Read200(254), 9).size(), 9u);
  EXPECT_EQ(Exchange(line, status, 9), sim::ModbusFrame(254, mi::FC_FILE_STATUS_REPLY, {0x00, 0x03, 0x03, 0x00, 0x00}));
  // The next transfer goes through.
  ASSERT_EQ(Exchange(line, initiate, 15).size(), 15u);
  EXPECT_TRUE(Ask(DataFrame(0, 1024)).empty());
  EXPECT_TRUE(Ask(DataFrame(1, 1024)).empty());
  EXPECT_TRUE(Ask(DataFrame(2, 452)).empty());
  EXPECT_EQ(Exchange(line, status, 9), sim::ModbusFrame(254, mi::FC_FILE_STATUS_REPLY, {0x00, 0x03, 0x00, 0x00, 0x00}));
}

// ---- After the start of flashing ----

namespace {

class SimModbusFlashing : public SimModbusLine {
 protected:
  // A file of one 10-byte chunk, the module's application unless another
  // file type is given: announced, sent, flashing started.
  void FlashFile(std::uint8_t fileType = APP_COM_FIRMWARE) {
    const Bytes initiate =
        sim::ModbusFrame(254, mi::FC_INITIATE_FILE_TRANSFER, {0x00, 0x07, fileType, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A});
    ASSERT_EQ(Ask(initiate).size(), 15u);
    Bytes data = {0x00, 12, 0x00, 0x00};
    data.resize(data.size() + 10, 0x5A);
    EXPECT_TRUE(Ask(sim::ModbusFrame(254, mi::FC_TRANSFER_DATA, data)).empty());
    Bytes start(2 + 29, 0);
    start[1] = 29;
    start[5] = 10;
    start[2 + 25] = 0xFF;
    start[2 + 26] = 0xFF;
    ASSERT_EQ(Ask(sim::ModbusFrame(254, mi::FC_START_FLASHING, start)), sim::ModbusFrame(254, mi::FC_START_FLASHING, {0x00, 0x01, 0x00}));
  }
  // The read of the flash-progress register and its answer.
  static Bytes ReadProgress() { return sim::ModbusFrame(254, 3, {0x87, 0xFC, 0x00, 0x02}); }
  static Bytes Progress(std::uint32_t value) {
    return sim::ModbusFrame(254, 3,
                            {0x04, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value),
                             static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16)});
  }
};

TEST_F(SimModbusFlashing, ScriptedProgressIsReadOneValueAtATimeAndTheLastStays) {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashProgressReads = {mi::FlashProgressValue(950, 2, 3), mi::FlashProgressValue(12, 0, 0)};
  Start(sc);
  FlashFile();
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(950, 2, 3)));
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(12, 0, 0)));
  // Long past the flashing time: no restart, the last value again.
  platform::Sleep(1500);
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(12, 0, 0)));
}

TEST_F(SimModbusFlashing, StrayByteGoesOutAheadOfTheFirstAnswerAfterTheRestart) {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashTimeMs = 1000;
  sc.moduleDoneHoldMs = 0;
  sc.moduleResetMs = 200;
  sc.strayByte = 0xC3;
  sc.faults.push_back({sim::Fault::ModbusStrayByte, -1, 0});
  Start(sc);
  FlashFile();
  // While it flashes: plain answers.
  const Bytes whileFlashing = Ask(ReadProgress());
  ASSERT_FALSE(whileFlashing.empty());
  EXPECT_NE(whileFlashing[0], 0xC3);
  // Back from the restart.
  platform::Sleep(1400);
  Bytes stray = {0xC3};
  const Bytes restarted = Progress(0);
  stray.insert(stray.end(), restarted.begin(), restarted.end());
  EXPECT_EQ(Ask(ReadProgress()), stray);
  EXPECT_EQ(Ask(ReadProgress()), restarted);
}

TEST_F(SimModbusFlashing, AnAnnouncementWhileItFlashesCutsTheJobAndAJobLeftAloneEndsDone) {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashTimeMs = 1000;
  sc.moduleDoneHoldMs = 100;
  sc.moduleResetMs = 1000;
  Start(sc);
  FlashFile();
  platform::Sleep(300);
  FlashFile();  // its announcement cuts the first job
  auto files = motor->ModbusFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].end, sim::FlashEnd::Cut);
  EXPECT_GT(files[0].endPerMille, 200u);
  EXPECT_LT(files[0].endPerMille, 900u);
  EXPECT_EQ(files[1].end, sim::FlashEnd::Flashing);
  // Done once its time is up; watched to its end by a read once the module is back.
  platform::Sleep(1100);
  EXPECT_TRUE(Ask(ReadProgress()).empty()) << "away while it restarts";
  files = motor->ModbusFiles();
  EXPECT_EQ(files[1].end, sim::FlashEnd::Done);
  EXPECT_FALSE(files[1].watchedToEnd);
  platform::Sleep(1000);
  EXPECT_EQ(Ask(ReadProgress()), Progress(0));
  EXPECT_TRUE(motor->ModbusFiles()[1].watchedToEnd);
}

TEST_F(SimModbusFlashing, ARestartWhileFlashingIsAwayThenKnowsNothingOfTheJob) {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashTimeMs = 3000;
  sc.flashRestartAtPerMille = 300;
  sc.flashRestartAwayMs = 1000;
  sc.faults.push_back({sim::Fault::ModbusRestartWhileFlashing, 1, 0});
  Start(sc);
  FlashFile();
  const Bytes early = Ask(ReadProgress());
  ASSERT_EQ(early.size(), 9u);
  EXPECT_LT(((early[3] << 8 | early[4]) >> 4), 300);
  platform::Sleep(1000);
  EXPECT_TRUE(Ask(ReadProgress()).empty()) << "away";
  platform::Sleep(1000);
  EXPECT_EQ(Ask(ReadProgress()), Progress(0));
  const auto files = motor->ModbusFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].end, sim::FlashEnd::Restarted);
  EXPECT_EQ(files[0].endPerMille, 300u);
}

TEST_F(SimModbusFlashing, ProgressFaultsStrikeFromTheirPerMilleOn) {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashTimeMs = 2000;
  sc.moduleDoneHoldMs = 10000;  // no restart within the test
  sc.progressFaultAtPerMille = 500;
  sc.modbusLateMs = 500;
  sc.faults.push_back({sim::Fault::ModbusProgressLate, 1, 0});
  sc.faults.push_back({sim::Fault::ModbusProgressBadCrc, 1, 0});
  Start(sc);
  FlashFile();
  // Before half way: answered at once, sound.
  const Bytes early = Ask(ReadProgress());
  ASSERT_EQ(early.size(), 9u);
  EXPECT_TRUE(sim::ModbusCrcOk(early));
  platform::Sleep(1100);
  // The first read from half way on: late and damaged.
  EXPECT_TRUE(Ask(ReadProgress()).empty());
  const Bytes late = line.ReadUntilQuiet(static_cast<std::uint32_t>(600 * fwtest::kSlowdown));
  ASSERT_EQ(late.size(), 9u);
  EXPECT_FALSE(sim::ModbusCrcOk(late));
  const Bytes next = Ask(ReadProgress());
  ASSERT_EQ(next.size(), 9u);
  EXPECT_TRUE(sim::ModbusCrcOk(next));
}

TEST_F(SimModbus, FileStatusAndStartOfFlashingFaults) {
  motor->SetFault(sim::Fault::ModbusFileStatusSilent, 1);
  motor->SetFault(sim::Fault::ModbusFileStatusBadCrc, 1);
  motor->SetFault(sim::Fault::ModbusFlashingException, 1);
  const Bytes statusRequest = sim::ModbusFrame(254, mi::FC_GET_FILE_STATUS, {0x00, 0x00});
  EXPECT_TRUE(Ask(statusRequest).empty());
  const Bytes damaged = Ask(statusRequest);
  ASSERT_FALSE(damaged.empty());
  EXPECT_EQ(damaged[1], mi::FC_FILE_STATUS_REPLY);
  EXPECT_FALSE(sim::ModbusCrcOk(damaged));
  EXPECT_TRUE(sim::ModbusCrcOk(Ask(statusRequest)));
  Bytes startBody(2 + 29, 0);
  startBody[1] = 29;
  const Bytes start = sim::ModbusFrame(254, mi::FC_START_FLASHING, startBody);
  EXPECT_EQ(Ask(start), sim::ModbusFrame(254, mi::FC_START_FLASHING | mi::FC_EXCEPTION_FLAG, {0x04}));
  EXPECT_EQ(Ask(start), sim::ModbusFrame(254, mi::FC_START_FLASHING, {0x00, 0x01, 0x01}));
}

// ---- Replies a real line spoils, and what a flashing device does besides ----

// One reply fault, counted only for the replies to writes: a read goes
// through untouched, the write's reply comes as the fault has it (the write
// carried out all the same), and the next write's reply is sound.
struct ReplyFaultRow {
  const char* name;
  sim::Fault fault;
  // What the spoiled reply looks like against the sound one, from what came at
  // once and what came within a second after.
  std::function<void(const Bytes& sound, const Bytes& atOnce, const Bytes& later)> check;
};
void PrintTo(const ReplyFaultRow& row, std::ostream* os) { *os << row.name; }

class SimModbusReplyFault : public SimModbusLine, public ::testing::WithParamInterface<ReplyFaultRow> {};

TEST_P(SimModbusReplyFault, SpoilsTheSelectedReplyOnce) {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.registers[0x200] = 0x12345678;
  sc.modbusFaultRequest = 16;
  sc.modbusLateMs = 300;
  sc.modbusSplitMs = 300;
  sc.noiseByte = 0xC3;
  sc.faults.push_back({GetParam().fault, 1, 0});
  Start(sc);
  EXPECT_EQ(Ask(Read200(254)), sim::ModbusFrame(254, 3, {0x04, 0x56, 0x78, 0x12, 0x34})) << "not a write: untouched";
  const Bytes echo = sim::ModbusFrame(254, 16, {0x80, 0x1E, 0x00, 0x02});
  EXPECT_TRUE(line.Write(WriteCommand(mi::DOWNLOAD_LOCK_CODE)));
  const Bytes atOnce = line.ReadUntilQuiet(static_cast<std::uint32_t>(60 * fwtest::kSlowdown));
  const Bytes later = line.ReadUntilQuiet(static_cast<std::uint32_t>(600 * fwtest::kSlowdown));
  GetParam().check(echo, atOnce, later);
  EXPECT_EQ(motor->Register(mi::CommandRegister(mi::MOTOR_TYPE_STD)), mi::DOWNLOAD_LOCK_CODE) << "carried out";
  EXPECT_EQ(Ask(WriteCommand(mi::DOWNLOAD_END_CODE)), echo) << "once only";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimModbusReplyFault,
    ::testing::Values(
        ReplyFaultRow{"Lost", sim::Fault::ModbusReplyLost,
                      [](const Bytes&, const Bytes& atOnce, const Bytes& later) {
                        EXPECT_TRUE(atOnce.empty());
                        EXPECT_TRUE(later.empty());
                      }},
        ReplyFaultRow{"Late", sim::Fault::ModbusReplyLate,
                      [](const Bytes& sound, const Bytes& atOnce, const Bytes& later) {
                        EXPECT_TRUE(atOnce.empty());
                        EXPECT_EQ(later, sound);
                      }},
        ReplyFaultRow{"Split", sim::Fault::ModbusReplySplit,
                      [](const Bytes& sound, const Bytes& atOnce, const Bytes& later) {
                        EXPECT_EQ(atOnce, Bytes(sound.begin(), sound.begin() + 4));
                        EXPECT_EQ(later, Bytes(sound.begin() + 4, sound.end()));
                      }},
        ReplyFaultRow{"Damaged", sim::Fault::ModbusReplyDamaged,
                      [](const Bytes& sound, const Bytes& atOnce, const Bytes&) {
                        Bytes damaged = sound;
                        damaged[4] ^= 0x01;
                        EXPECT_EQ(atOnce, damaged);
                        EXPECT_FALSE(sim::ModbusCrcOk(atOnce));
                      }},
        ReplyFaultRow{"BehindNoise", sim::Fault::ModbusReplyNoise,
                      [](const Bytes& sound, const Bytes& atOnce, const Bytes&) {
                        Bytes noisy = {0xC3};
                        noisy.insert(noisy.end(), sound.begin(), sound.end());
                        EXPECT_EQ(atOnce, noisy);
                      }},
        ReplyFaultRow{"FromAnotherSlave", sim::Fault::ModbusWrongEcho,
                      [](const Bytes&, const Bytes& atOnce, const Bytes&) {
                        EXPECT_EQ(atOnce, sim::ModbusFrame(253, 16, {0x80, 0x1E, 0x00, 0x02}));
                      }}),
    [](const ::testing::TestParamInfo<ReplyFaultRow>& p) { return std::string(p.param.name); });

// A flash job of the motor image (file type 1: the module's application
// restarts anyway) under one strike of the fault, in the scenario as `set`
// leaves it.
class SimModbusMotorImage : public SimModbusFlashing {
 protected:
  void Flash(sim::Fault fault, const std::function<void(sim::Scenario&)>& set) {
    sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
    set(sc);
    sc.faults.push_back({fault, 1, 0});
    Start(sc);
    FlashFile(MOTOR_FIRMWARE);
  }
};

TEST_F(SimModbusMotorImage, AStaleProgressReplyIsTheValueOfAWhileAgo) {
  Flash(sim::Fault::ModbusProgressStale, [](sim::Scenario& sc) {
    sc.flashTimeMs = 2000;
    sc.progressFaultAtPerMille = 500;
    sc.modbusStaleMs = 800;
  });
  platform::Sleep(1300);
  const Bytes stale = Ask(ReadProgress());
  const Bytes next = Ask(ReadProgress());
  ASSERT_EQ(stale.size(), 9u);
  ASSERT_EQ(next.size(), 9u);
  const auto perMille = [](const Bytes& r) { return ((r[3] << 8 | r[4]) >> 4) & 0xFFF; };
  // Some 650 per mille then, read as some 250: 800 ms older, a sound reply.
  EXPECT_TRUE(sim::ModbusCrcOk(stale));
  EXPECT_LT(perMille(stale) + 300, perMille(next));
}

TEST_F(SimModbusMotorImage, ADeviceSilentAsItFlashesHearsAndActsAndItsFlashGoesOn) {
  Flash(sim::Fault::ModbusSilentWhileFlashing, [](sim::Scenario& sc) {
    sc.flashTimeMs = 2000;
    sc.flashRestartAtPerMille = 200;
    sc.flashRestartAwayMs = 1000;
  });
  EXPECT_EQ(Ask(ReadProgress()).size(), 9u) << "before its silence";
  platform::Sleep(500);
  EXPECT_TRUE(Ask(ReadProgress()).empty());
  EXPECT_TRUE(Ask(WriteCommand(mi::DOWNLOAD_FAILED_CODE)).empty());
  const auto writes = motor->ModbusWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, mi::DOWNLOAD_FAILED_CODE);
  EXPECT_TRUE(writes[0].whileFlashing);
  platform::Sleep(1600);
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(1000, 1, 1)));
  EXPECT_EQ(motor->ModbusFiles()[0].end, sim::FlashEnd::Done);
  EXPECT_EQ(Ask(WriteCommand(mi::DOWNLOAD_END_CODE)).size(), 8u);
  EXPECT_FALSE(motor->ModbusWrites().back().whileFlashing);
}

TEST_F(SimModbusMotorImage, ARestartRightAfterTheDoneReportIsAwayThenBackWithoutTheJob) {
  Flash(sim::Fault::ModbusRestartAfterDone, [](sim::Scenario& sc) {
    sc.flashTimeMs = 500;
    sc.restartAfterDoneMs = 200;
    sc.flashRestartAwayMs = 800;
  });
  platform::Sleep(700);
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(1000, 1, 1))) << "the done report";
  platform::Sleep(300);
  EXPECT_TRUE(Ask(WriteCommand(mi::DOWNLOAD_END_CODE)).empty()) << "restarting";
  platform::Sleep(1000);
  EXPECT_EQ(Ask(ReadProgress()), Progress(0));
  EXPECT_EQ(motor->ModbusFiles()[0].end, sim::FlashEnd::Done);
}

TEST_F(SimModbusMotorImage, AFlashThatHoldsStaysAtItsPerMilleThenGoesOn) {
  Flash(sim::Fault::ModbusFlashHolds, [](sim::Scenario& sc) {
    sc.flashTimeMs = 1000;
    sc.flashHoldAtPerMille = 300;
    sc.flashHoldMs = 2500;
  });
  // Held from 300 ms to 2800 ms after the start (an answer waited for under
  // a sanitizer takes a few hundred of them), done at 3500 ms.
  platform::Sleep(600);
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(300, 0, 1)));
  platform::Sleep(1000);
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(300, 0, 1)));
  platform::Sleep(2200);
  EXPECT_EQ(Ask(ReadProgress()), Progress(mi::FlashProgressValue(1000, 1, 1)));
}

}  // namespace
