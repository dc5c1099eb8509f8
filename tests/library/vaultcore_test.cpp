// The library's worker thread against the simulated motor: the catch and the
// keep-alive, the switch of a running third-generation firmware into its
// bootloader, the Modbus road, the start of the application, and the
// hand-over of commands from the caller's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "platform/PortNames.h"
#include "platform/Pty.h"
#include "tests/SimScenarios.h"
#include "tests/Wait.h"
#include "tests/library/ModbusBench.h"
#include "tests/library/VaultBench.h"

namespace {

using fwtest::WaitFor;
using modbustest::Bytes;
using modbustest::ClockScale;
using modbustest::Payload;
namespace mi = modbusif;

constexpr int kPort = 46;

using Worker = vaulttest::Worker<kPort>;

// A classic type-2 motor whose bootloader greets at 19200 baud.
sim::Scenario ClassicMotor(bool inBootloader) {
  sim::Scenario sc = fwtest::WaitingBooter(30);
  sc.startInBootloader = inBootloader;
  return sc;
}

// A third-generation motor: firmware at 115200 baud with Modbus, a
// bootloader from version 50.
sim::Scenario G3Motor() {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.bootloaderType = 2;
  sc.booterVersion = 50;
  sc.fullVersion = 0x04030201;
  sc.hardwareRevision = 0x0305;
  return sc;
}

// The worker looks for a third-generation firmware before it greets a
// bootloader.
void OnTheSearchRoad(TVaultCore& core) { core.SearchFlag.store(true); }

// The values written to the register of the switch into the bootloader that
// are the switch's codes, in order.
std::vector<std::uint32_t> SwitchWrites(const sim::SimMotor& motor) {
  std::vector<std::uint32_t> out;
  for (const auto& w : motor.ModbusWrites()) {
    if (w.reg == mi::BOOT_SWITCH_REGISTER && (w.value == mi::BOOT_SWITCH_CODE_1 || w.value == mi::BOOT_SWITCH_CODE_2)) {
      out.push_back(w.value);
    }
  }
  return out;
}

std::string BooterText(TVaultCore& core) {
  int version = 0;
  std::string text;
  std::uint16_t hardware = 0;
  core.GetBooterData(version, text, hardware);
  return text;
}

// ---------------------------------------------------------------------------
// Catch and keep-alive.

TEST(VaultWorker, WaitsForACommandWithThePortClosed) {
  ClockScale clock(4);
  Worker w(ClassicMotor(true));
  ASSERT_TRUE(w.Start());
  platform::Sleep(600);
  EXPECT_EQ(w.Core().State.load(), ST_WAIT_COMMAND);
  EXPECT_FALSE(w.Core().Port->IsOpen());
  EXPECT_EQ(w.Motor().BytesHeard(), 0u);
  EXPECT_EQ(w.Core().ModbusProgress.load(), -1);
}

TEST(VaultWorker, OpensAndConnectsToAListeningBootloaderThenKeepsItAlive) {
  ClockScale clock(4);
  sim::Scenario sc = ClassicMotor(true);
  sc.hardwareRevision = 0x0102;
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 10000));
  EXPECT_TRUE(w.Core().Connected.load());
  EXPECT_EQ(w.Core().BooterVersion.load(), 30);
  EXPECT_EQ(BooterText(w.Core()), "V1.14");
  EXPECT_EQ(w.Core().HardwareRevision.load(), 0x0102);
  EXPECT_TRUE(w.Motor().Telegrams().empty()) << "a listening bootloader needs no telegram";
  // Greetings follow one another while nothing is asked.
  const std::size_t hellos = w.Frames(0xA0).size();
  ASSERT_TRUE(WaitFor([&] { return w.Frames(0xA0).size() >= hellos + 3; }, 3000));
  EXPECT_EQ(w.Core().State.load(), ST_BOOTER_READY);
}

TEST(VaultWorker, CatchesARunningClassicMotorWithTheRecoveryTelegrams) {
  ClockScale clock(4);
  Worker w(ClassicMotor(false));
  ASSERT_TRUE(w.Start());
  w.Core().LongCatch.store(true);
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 20000));
  EXPECT_TRUE(w.Core().Connected.load());
  // The knock, then the enter command of booter type 2, both to the broadcast address.
  const auto telegrams = w.Motor().Telegrams();
  ASSERT_GE(telegrams.size(), 2u);
  EXPECT_EQ(telegrams[0].command, 0x54);
  EXPECT_EQ(telegrams[0].fields, Bytes{0xFF});
  EXPECT_EQ(telegrams[1].command, 0x57);
  EXPECT_EQ(w.Motor().Mode(), sim::MotorMode::Bootloader);
}

TEST(VaultWorker, AHandshakeWithoutTheVersionIsNoConnection) {
  ClockScale clock(8);
  sim::Scenario sc = ClassicMotor(true);
  sc.faults.push_back({sim::Fault::InfoSilent, -1, 0});
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  // Two greetings answered, each followed by five unanswered info queries.
  ASSERT_TRUE(WaitFor([&] { return w.Frames(0xA8).size() >= 6u; }, 60000));
  EXPECT_FALSE(w.Core().Connected.load());
  EXPECT_EQ(w.Core().State.load(), ST_BOOTER_HELLO);
  EXPECT_EQ(BooterText(w.Core()), "N/A");
}

TEST(VaultWorker, FourLostGreetingsSendTheWorkerBackToTheCatch) {
  ClockScale clock(8);
  Worker w(ClassicMotor(true));
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 10000));
  w.Motor().SetFault(sim::Fault::Silent);
  ASSERT_TRUE(WaitFor([&] { return !w.Core().Connected.load(); }, 30000));
  // Three failures are forgiven; the fourth ends the connection.
  EXPECT_GE(w.Frames(0xA0).size(), 4u);
  ASSERT_TRUE(w.WaitState({ST_OPEN_PORT, ST_CHECK_SEARCH, ST_BOOTER_HELLO}, 3000));
  w.Motor().ClearFault(sim::Fault::Silent);
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 30000));
  EXPECT_TRUE(w.Core().Connected.load());
}

// ---------------------------------------------------------------------------
// The search road: a running third-generation firmware.

TEST(VaultWorker, SwitchesARunningFirmwareIntoItsBootloaderByModbus) {
  ClockScale clock(4);
  Worker w(G3Motor());
  ASSERT_TRUE(w.Start(OnTheSearchRoad));
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 20000));
  EXPECT_EQ(SwitchWrites(w.Motor()), (std::vector<std::uint32_t>{mi::BOOT_SWITCH_CODE_1, mi::BOOT_SWITCH_CODE_2}));
  // The restarted bootloader greets at the firmware's rate.
  EXPECT_EQ(w.Motor().ListenBaud(), 115200);
  EXPECT_EQ(w.Core().Port->BaudRate(), 115200);
  EXPECT_EQ(BooterText(w.Core()), "V4.3.2.1");
  EXPECT_EQ(w.Core().HardwareRevision.load(), 0x0305);
  EXPECT_TRUE(w.Core().FirmwareRunning.load());
  // The status came from register 1 of the motor at 0xFE.
  const auto telegrams = w.Motor().Telegrams();
  ASSERT_FALSE(telegrams.empty());
  EXPECT_EQ(telegrams[0].command, 0x50);
  EXPECT_EQ(telegrams[0].fields, (Bytes{0xFE, 0x01}));
}

TEST(VaultWorker, FirmwareThatCannotSwitchParksTheWorker) {
  ClockScale clock(4);
  sim::Scenario sc = G3Motor();
  sc.faults.push_back({sim::Fault::StatusNoBootSwitch, -1, 0});
  Worker w(sc);
  ASSERT_TRUE(w.Start(OnTheSearchRoad));
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_FW_NO_BOOT}, 10000));
  platform::Sleep(300);
  EXPECT_EQ(w.Core().State.load(), ST_FW_NO_BOOT);
  EXPECT_TRUE(SwitchWrites(w.Motor()).empty());
  EXPECT_FALSE(w.Core().FirmwareRunning.load());
}

TEST(VaultWorker, RefusedSwitchFailsWithACode) {
  ClockScale clock(4);
  sim::Scenario sc = G3Motor();
  sc.faults.push_back({sim::Fault::ModbusRefuseBootSwitch, -1, 0});
  Worker w(sc);
  ASSERT_TRUE(w.Start(OnTheSearchRoad));
  const std::size_t before = UpdateResults.size();
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_FAILED}, 10000));
  EXPECT_EQ(UpdateResults.CodesSince(before), std::vector<int>{RES_UNKNOWN});
  EXPECT_FALSE(w.Core().Connected.load());
}

TEST(VaultWorker, FirmwareThatDoesNotAnswerTheStatusIsCaughtAtTheSlowRate) {
  ClockScale clock(4);
  // A classic motor: its firmware runs at 19200 and hears nothing at 115200.
  Worker w(ClassicMotor(false));
  ASSERT_TRUE(w.Start(OnTheSearchRoad));
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 30000));
  EXPECT_EQ(w.Core().Port->BaudRate(), 19200);
  EXPECT_TRUE(SwitchWrites(w.Motor()).empty());
}

// ---------------------------------------------------------------------------
// The Modbus road.

struct Package {
  modbustest::ScratchDir dir;
  std::string path = dir.File("g3.zpk");
  Bytes rm4 = Payload(2100, 7);
  bool Write() {
    fwtools::PackageBuilder b;
    b.Add(TYPE_INFO, 10, 1, Payload(40, 1));
    b.AddErase(3);
    b.AddData(0x08004000u, rm4, TYPE_RM4);
    return b.WriteFile(path);
  }
};

TEST(VaultWorker, ModbusUpdateRunsWithoutOpenPortAndReturnsToWaiting) {
  ClockScale clock(4);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  Worker w(G3Motor());
  ASSERT_TRUE(w.Start());
  const std::size_t before = UpdateResults.size();
  const std::uint32_t stepsBefore = w.Core().StepsDone();
  ASSERT_EQ(w.Core().StartUpdateExtended(pkg.path, MOTOR_FIRMWARE), 1);
  EXPECT_TRUE(w.Core().FirmwareRunning.load());
  ASSERT_TRUE(w.WaitState({ST_MODBUS_PREPARE, ST_MODBUS_UPDATE}, 3000));
  ASSERT_TRUE(w.WaitState({ST_FINISHED}, 30000));
  // Back to waiting, since the firmware runs.
  ASSERT_TRUE(w.WaitState({ST_WAIT_COMMAND}, 5000));
  EXPECT_TRUE(UpdateResults.CodesSince(before).empty());
  std::vector<sim::ModbusFileRecord> flashed;
  for (const auto& f : w.Motor().ModbusFiles()) {
    if (f.accepted) flashed.push_back(f);
  }
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].fileType, MOTOR_FIRMWARE);
  EXPECT_EQ(flashed[0].file, pkg.rm4);
  // The status before the download and the answer of the started firmware after it.
  int statusReads = 0;
  for (const auto& t : w.Motor().Telegrams()) statusReads += t.command == 0x50 ? 1 : 0;
  EXPECT_GE(statusReads, 2);
  EXPECT_FALSE(w.Core().Port->IsOpen());
  // Each chunk sent is a step of the update.
  std::uint32_t chunks = 0;
  for (const auto& r : w.Motor().ModbusRequests()) chunks += r.function == mi::FC_TRANSFER_DATA ? 1 : 0;
  EXPECT_GT(chunks, 0u);
  EXPECT_EQ(w.Core().StepsDone() - stepsBefore, chunks);
}

TEST(VaultWorker, ModbusRoadFailuresLeaveTheirCodes) {
  struct Row {
    const char* what;
    sim::Fault fault;
    int code;
    int endsIn;  // parked when the firmware was not seen to run, else back to waiting
  } rows[] = {
      {"status bit 30 clear", sim::Fault::StatusNoBootSwitch, RES_FW_NO_BOOT, ST_FAILED},
      {"motor silent", sim::Fault::Silent, RES_MOTOR_NOT_RESPONDING, ST_FAILED},
      {"download refused by a locked device", sim::Fault::ModbusDeviceLocked, RES_MOTOR_NOT_RESPONDING,
       ST_WAIT_COMMAND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClockScale clock(4);
    Package pkg;
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = G3Motor();
    sc.faults.push_back({row.fault, -1, 0});
    Worker w(sc);
    ASSERT_TRUE(w.Start());
    const std::size_t before = UpdateResults.size();
    ASSERT_EQ(w.Core().StartUpdateExtended(pkg.path, MOTOR_FIRMWARE), 1);
    ASSERT_TRUE(w.WaitState({ST_FAILED}, 20000));
    const auto codes = UpdateResults.CodesSince(before);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), row.code);
    platform::Sleep(1500);
    EXPECT_EQ(w.Core().State.load(), row.endsIn);
  }
}

TEST(VaultWorker, DownloadThatFailsWithoutACodeStillLeavesOne) {
  ClockScale clock(4);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  Worker w(G3Motor());
  ASSERT_TRUE(w.Start());
  // An aborted manager refuses every download at once and names no failure.
  w.Core().Manager.AbortFlag.store(true);
  const std::size_t before = UpdateResults.size();
  ASSERT_EQ(w.Core().StartUpdateExtended(pkg.path, MOTOR_FIRMWARE), 1);
  ASSERT_TRUE(w.WaitState({ST_FAILED}, 10000));
  EXPECT_EQ(UpdateResults.CodesSince(before), std::vector<int>{RES_ABORTED});
}

TEST(VaultWorker, ModbusStartIsTakenWhileTheHandshakeKeepsFailing) {
  ClockScale clock(4);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  Worker w(G3Motor());
  ASSERT_TRUE(w.Start());
  // Without the search flag the worker greets at 19200, which this motor never hears.
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_HELLO}, 5000));
  ASSERT_EQ(w.Core().StartUpdateExtended(pkg.path, MOTOR_FIRMWARE), 1);
  ASSERT_TRUE(w.WaitState({ST_MODBUS_PREPARE, ST_MODBUS_UPDATE}, 20000));
  ASSERT_TRUE(w.WaitState({ST_FINISHED, ST_WAIT_COMMAND}, 30000));
  int flashed = 0;
  for (const auto& f : w.Motor().ModbusFiles()) flashed += f.accepted ? 1 : 0;
  EXPECT_EQ(flashed, 1);
}

TEST(VaultWorker, StaleJobCommandIsDroppedByTheHandshakeAStartCommandIsNot) {
  ClockScale clock(4);
  sim::Scenario sc = ClassicMotor(true);
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  const TVaultCore::TRequestPtr job = w.Core().Submit(CMD_READ_ACCESS);
  ASSERT_TRUE(job);
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 10000));
  platform::Sleep(300);
  EXPECT_EQ(w.Core().State.load(), ST_BOOTER_READY);
  EXPECT_EQ(w.Core().Command.load(), CMD_NONE);
  // Its caller learns it at once rather than when its wait runs out.
  EXPECT_EQ(w.Core().OutcomeOf(job).outcome, TVaultCore::TOutcome::Failed);

  // A start of the application asked for before the connection waits for it.
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.Core().Submit(CMD_START_FIRMWARE));
  EXPECT_FALSE(w.Core().Connected.load());
  EXPECT_TRUE(WaitFor([&] { return w.Frames(0xA7).size() >= 1u; }, 10000));
}

// A job asked for while a handshake is under way found no connection yet,
// but the connection that this handshake makes is the one it waits for: it
// is taken after the handshake, not dropped with the requests from before.
TEST(VaultWorker, AJobAskedForDuringTheHandshakeIsTakenAfterIt) {
  ClockScale clock(4);
  sim::Scenario sc = ClassicMotor(true);
  // Each answer of the handshake takes 400 ms: the handshake lasts a while.
  sc.replyDelayMs = 400;
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_HELLO}, 5000));
  // The greeting has gone out; its answer is on its way.
  ASSERT_TRUE(WaitFor([&] { return w.Frames(0xA0).size() >= 1u; }, 5000));
  const TVaultCore::TRequestPtr job = w.Core().Submit(CMD_CUSTOM_COMMAND);
  ASSERT_TRUE(job);
  ASSERT_FALSE(w.Core().Connected.load());
  EXPECT_TRUE(w.WaitState({ST_CUSTOM_READY}, 10000));
  EXPECT_EQ(w.Core().OutcomeOf(job).outcome, TVaultCore::TOutcome::Taken);
  EXPECT_TRUE(w.Core().Connected.load());
}

// ---------------------------------------------------------------------------
// Start of the application.

// A motor that starts in its bootloader at 19200 and whose firmware answers
// its status at 19200 too.
sim::Scenario StartableMotor() {
  sim::Scenario sc = ClassicMotor(true);
  sc.modbusMotorType = mi::MOTOR_TYPE_STD;
  sc.runningBaud = 19200;
  return sc;
}

TEST(VaultWorker, StartFirmwareEndsWhenTheStartedFirmwareAnswers) {
  ClockScale clock(10);
  Worker w(StartableMotor());
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 10000));
  EXPECT_EQ(w.Core().StartFirmware(), 1);
  EXPECT_EQ(w.Core().State.load(), ST_FINISHED);
  EXPECT_EQ(w.Motor().Mode(), sim::MotorMode::Firmware);
  EXPECT_FALSE(w.Core().Port->IsOpen());
  EXPECT_FALSE(w.Core().Connected.load());

  // In an end state nothing takes the command: no success for a start that
  // did not happen, and the command does not stay behind.
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(w.Core().StartFirmware(), -1);
  EXPECT_GE(platform::GetTickCount() - start, TVaultCore::START_FIRMWARE_WAIT_MS);
  EXPECT_EQ(w.Core().Command.load(), CMD_NONE);
}

TEST(VaultWorker, FirmwareSilentAfterTheStartFailsWithNoAnswer) {
  ClockScale clock(10);
  sim::Scenario sc = StartableMotor();
  sc.startAppDelayMs = 600000;  // the firmware does not come up
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 10000));
  const std::size_t before = UpdateResults.size();
  EXPECT_EQ(w.Core().StartFirmware(), -1);
  ASSERT_TRUE(w.WaitState({ST_FAILED}, 5000));
  EXPECT_EQ(UpdateResults.CodesSince(before), std::vector<int>{RES_NO_ANSWER});
}

// The classic road ends in ST_START_APP; the test hands the connected worker
// straight to it, as the last classic step would.
TEST(VaultWorker, FpgaLoadReportAfterTheStartOfTheApplication) {
  ClockScale clock(4);
  sim::Scenario sc = StartableMotor();
  sc.booterVersion = 50;
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.MoveState(ST_BOOTER_READY, ST_START_APP, 10000));
  ASSERT_TRUE(w.WaitState({ST_FINISHED}, 10000));
  EXPECT_EQ(w.Core().FpgaProgress.load(), 100);
  EXPECT_GE(w.Frames(0xA7).size(), 1u);
}

TEST(VaultWorker, FpgaReportThatNeverEndsIsBounded) {
  ClockScale clock(20);
  sim::Scenario sc = StartableMotor();
  sc.booterVersion = 50;
  sc.faults.push_back({sim::Fault::FpgaReportStuck, -1, 0});
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.MoveState(ST_BOOTER_READY, ST_START_APP, 10000));
  ASSERT_TRUE(WaitFor([&] { return w.Core().FpgaProgress.load() == 50; }, 5000));
  const std::uint32_t start = platform::GetTickCount();
  ASSERT_TRUE(w.WaitState({ST_FINISHED}, TVaultCore::FPGA_REPORT_LIMIT_MS + 30000));
  EXPECT_GE(platform::GetTickCount() - start, TVaultCore::FPGA_REPORT_LIMIT_MS - 5000);
  EXPECT_EQ(w.Core().FpgaProgress.load(), 50);
}

// A report cut by a close whose request is gone by the end of the pass (its
// caller gave up and took it back) leaves the worker in ST_START_APP, and the
// state runs again: the report goes on, and the application, started once,
// is not started a second time. The test raises the close flag without a
// request, which is what the worker sees then.
TEST(VaultWorker, TheStartOfTheApplicationGoesOutOncePerUpdate) {
  ClockScale clock(4);
  sim::Scenario sc = StartableMotor();
  sc.booterVersion = 50;
  sc.faults.push_back({sim::Fault::FpgaReportStuck, -1, 0});
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.MoveState(ST_BOOTER_READY, ST_START_APP, 10000));
  ASSERT_TRUE(WaitFor([&] { return w.Core().FpgaProgress.load() == 50; }, 5000));
  ASSERT_EQ(w.Frames(0xA7).size(), 1u);
  w.Core().CloseRequest.store(true);
  platform::Sleep(300);
  w.Core().CloseRequest.store(false);
  EXPECT_EQ(w.Core().State.load(), ST_START_APP);
  ASSERT_TRUE(WaitFor([&] { return w.Core().FpgaProgress.load() == 50; }, 5000)) << "the report did not go on";
  platform::Sleep(500);
  EXPECT_EQ(w.Frames(0xA7).size(), 1u) << "the application was started again";
}

TEST(VaultWorker, StoppingDuringTheFpgaReportEndsIt) {
  ClockScale clock(4);
  sim::Scenario sc = StartableMotor();
  sc.booterVersion = 50;
  sc.faults.push_back({sim::Fault::FpgaReportStuck, -1, 0});
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.MoveState(ST_BOOTER_READY, ST_START_APP, 10000));
  ASSERT_TRUE(WaitFor([&] { return w.Core().FpgaProgress.load() == 50; }, 5000));
  const std::uint32_t start = platform::GetTickCount();
  w.Core().Terminate();
  w.Stop();
  EXPECT_LT(platform::GetTickCount() - start, 5000u);
}

// ---------------------------------------------------------------------------
// OpenPort from a caller's thread.

// An OpenPort that finds an update under way is refused at once and
// touches neither the port nor the connection: it looks before it waits for
// the port (which the worker holds for a whole pass), and again once it has
// it, as the worker may have taken a start meanwhile. The worker's thread
// never runs here: the test plays its part.
TEST(VaultWorker, OpenPortDuringAnUpdateTouchesNeitherThePortNorTheConnection) {
  platform::PseudoTerminal pty;
  ASSERT_TRUE(pty.Create(19200));
  ASSERT_TRUE(platform::MapPortToDevice(kPort, pty.SlavePath()));
  TVaultCore core(kPort);
  core.Connected.store(true);
  {
    SCOPED_TRACE("an update runs, in the middle of a pass");
    core.State.store(ST_WRITE_DATA);
    std::unique_lock<std::mutex> pass(core.PortLock);
    auto open = std::async(std::launch::async, [&] { return core.OpenPortFromCaller(20000); });
    const bool atOnce = open.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    pass.unlock();
    EXPECT_TRUE(atOnce) << "OpenPort waited for the worker's pass";
    EXPECT_FALSE(open.get());
  }
  {
    SCOPED_TRACE("the worker takes a start while OpenPort waits for the port");
    core.State.store(ST_BOOTER_READY);
    std::unique_lock<std::mutex> pass(core.PortLock);
    auto open = std::async(std::launch::async, [&] { return core.OpenPortFromCaller(20000); });
    const bool waiting = WaitFor([&] { return core.PortWaiters.load() > 0; }, 5000);
    core.State.store(ST_ERASE_BLOCKS);
    pass.unlock();
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(open.get());
  }
  EXPECT_TRUE(core.Connected.load());
  EXPECT_FALSE(core.Port->IsOpen());
  EXPECT_EQ(core.State.load(), ST_ERASE_BLOCKS);
  platform::UnmapPort(kPort);
}

// ---------------------------------------------------------------------------
// Closing and destruction.

TEST(VaultWorker, CloseRequestClosesThePortAndFinishes) {
  ClockScale clock(4);
  Worker w(ClassicMotor(true));
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Core().OpenPortFromCaller(2000));
  ASSERT_TRUE(w.WaitState({ST_BOOTER_READY}, 10000));
  const TVaultCore::TRequestPtr close = w.Core().RequestClose();
  EXPECT_TRUE(w.Core().CloseRequest.load());
  EXPECT_EQ(w.Core().WaitEnded(close, 10000).outcome, TVaultCore::TOutcome::Done);
  EXPECT_EQ(w.Core().State.load(), ST_FINISHED);
  EXPECT_FALSE(w.Core().Port->IsOpen());
  EXPECT_FALSE(w.Core().Connected.load());
  EXPECT_FALSE(w.Core().CloseRequest.load());
}

TEST(VaultWorker, DestroyingAWorkerInTheMiddleOfADownloadEndsIt) {
  ClockScale clock(4);
  Package pkg;
  pkg.rm4 = Payload(60000, 3);
  ASSERT_TRUE(pkg.Write());
  Worker w(G3Motor());
  ASSERT_TRUE(w.Start());
  ASSERT_EQ(w.Core().StartUpdateExtended(pkg.path, MOTOR_FIRMWARE), 1);
  ASSERT_TRUE(WaitFor([&] { return w.Core().Manager.LastProgress.load() > 0; }, 20000));
  const std::uint32_t start = platform::GetTickCount();
  w.Core().Terminate();
  w.Core().Manager.AbortFlag.store(true);
  w.Stop();
  EXPECT_LT(platform::GetTickCount() - start, 10000u);
}

}  // namespace
