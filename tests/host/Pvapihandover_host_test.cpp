// A host program hands work to the library's worker and takes it back: a
// close followed by an open, a close that cuts an update or comes during a
// job, a blocking update that gives up, a read without a connection before a
// start, a job or an open asked for while an update is about to run or runs,
// a re-target that cannot be had. And every failure of an update ends: a
// download that breaks off each time, a port that cannot be opened, a second
// start behind one that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "modbus/Common_defines.h"
#include "platform/PortNames.h"
#include "platform/SerialLine.h"
#include "tests/host/HostBench.h"
#include "tools/Packagebuilder.h"

namespace {

using hosttest::BooterWithFirmware;
using hosttest::Bytes;
using hosttest::ClassicPackage;
using hosttest::ClockScale;
using hosttest::ConnectToBootloader;
using hosttest::Ends;
using hosttest::Flashed;
using hosttest::FlashedOnce;
using hosttest::G3Motor;
using hosttest::Initiates;
using hosttest::Library;
using hosttest::ModbusPackage;
using hosttest::Payload;
using hosttest::Scratch;
using hosttest::WaitConnected;
using hosttest::WaitUntil;
namespace mi = modbusif;

constexpr int kPort = 46;
constexpr int kOtherPort = 45;
using hosttest::kProgressEnded;

using Motor = hosttest::MotorOn<kPort>;

// A classic motor of version 30 whose flash holds an older defaults record.
sim::Scenario BooterWithDefaults() {
  sim::Scenario sc = BooterWithFirmware(0x1E);
  sc.defaultsRecord = sim::DefaultsRecordKind::Legacy;
  sc.motorType = 7;
  return sc;
}

int ReadDefaults(const Library& lib) {
  int a[12] = {};
  std::string s13, s14;
  return lib->GetDefaultsString(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                &s13, &s14);
}

// The switch codes the firmware was sent (each restarts it into its bootloader).
std::size_t SwitchWrites(const sim::SimMotor& m) {
  std::size_t n = 0;
  for (const auto& w : m.ModbusWrites()) n += w.reg == mi::BOOT_SWITCH_REGISTER ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// Hand-overs.

// The close is over when ClosePort returns: nothing of it is left to close
// the port that the next OpenPort opens, also when the worker had already
// finished (after the start of the application) when the close was asked for.
TEST(LibraryHandOver, ClosePortThenOpenPortConnects) {
  ClockScale clock(4);
  Motor motor(BooterWithFirmware(0x1E));
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(lib->ClosePort(), 1);
    EXPECT_FALSE(lib->GetConnected());
    ASSERT_EQ(lib->OpenPort(), 1);
    ASSERT_TRUE(WaitConnected(lib, 20000));
  }
  // The worker has finished before the close is asked for.
  ASSERT_EQ(lib->StartFmw(), 1);
  ASSERT_EQ(motor->Mode(), sim::MotorMode::Firmware);
  EXPECT_EQ(lib->ClosePort(), 1);
  ASSERT_EQ(lib->OpenPort(), 1);
  // The catch brings the running application back into its bootloader.
  EXPECT_TRUE(WaitConnected(lib, 20000));
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Bootloader);
}

// A blocking update that gives up takes its start back. Left behind, the
// start would run on the next OpenPort: the catch of a running firmware
// fails, and the worker hands its waiting Modbus start to the motor from
// the handshake.
TEST(LibraryHandOver, ABlockingUpdateThatGaveUpStartsNothingLater) {
  ClockScale clock(10);
  ModbusPackage pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(hosttest::ParkOnTheSearchRoad(*motor, lib, kPort));
  ASSERT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE), 47);

  // The firmware would take a download now, and the worker no longer looks
  // for it first: it greets a bootloader, which never answers.
  motor->ClearFault(sim::Fault::StatusNoBootSwitch);
  lib->SetG3SearchFlag(0);
  ASSERT_EQ(lib->Configure(kPort), 1);
  ASSERT_EQ(lib->OpenPort(), 1);
  // Two handshakes with their recovery telegrams (the first would have
  // handed a waiting start over): some 4100 bytes each.
  EXPECT_TRUE(WaitUntil([&] { return motor->BytesHeard() >= 2 * 4100; }, 30000));
  EXPECT_EQ(Initiates(*motor), 0u);
  EXPECT_TRUE(motor->ModbusFiles().empty());
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
}

// A read job that finds no connection leaves the worker where a Modbus
// start is taken: the start after it runs at once, on a port that was never
// opened and on one that was closed.
TEST(LibraryHandOver, AReadWithoutAConnectionLeavesTheWorkerWhereAModbusStartRuns) {
  ClockScale clock(4);
  ModbusPackage pkg;
  ASSERT_TRUE(pkg.Write());
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "port closed by ClosePort" : "port never opened");
    Motor motor(G3Motor());
    ASSERT_TRUE(motor.Ok());
    Library lib;
    if (closed) {
      ASSERT_NO_FATAL_FAILURE(hosttest::ParkOnTheSearchRoad(*motor, lib, kPort));
      EXPECT_EQ(lib->ClosePort(), 1);
      motor->ClearFault(sim::Fault::StatusNoBootSwitch);
    } else {
      ASSERT_TRUE(lib.Bound());
      lib->SetG3SearchFlag(1);
      ASSERT_EQ(lib->Configure(kPort), 1);
    }
    EXPECT_EQ(ReadDefaults(lib), -111);
    const int before = lib->GetUpdateResult();
    ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, MOTOR_FIRMWARE), 1);
    EXPECT_TRUE(WaitUntil([&] { return Initiates(*motor) > 0; }, 10000)) << "the start runs at once";
    EXPECT_TRUE(Ends(lib, 60000));
    EXPECT_EQ(lib->GetUpdateResult(), before);
    EXPECT_TRUE(FlashedOnce(*motor, pkg.rm4));
  }
}

// A start that waits where none is taken (the firmware cannot switch) stays
// untouched by a read job that finds no connection, even once the firmware
// could switch; and it goes with a close, so that nothing runs later.
TEST(LibraryHandOver, AWaitingModbusStartIsLeftAloneByAReadAndGoesWithAClose) {
  ClockScale clock(4);
  ModbusPackage pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(hosttest::ParkOnTheSearchRoad(*motor, lib, kPort));
  ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, MOTOR_FIRMWARE), 1);
  motor->ClearFault(sim::Fault::StatusNoBootSwitch);
  EXPECT_EQ(ReadDefaults(lib), -111);
  // Sent back to the catch, the worker would look for the firmware again and
  // switch it into its bootloader, where the Modbus start fails.
  platform::Sleep(3000);
  EXPECT_EQ(SwitchWrites(*motor), 0u);
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);

  EXPECT_EQ(lib->ClosePort(), 1);
  platform::Sleep(3000);
  EXPECT_EQ(Initiates(*motor), 0u) << "the start given before the close ran";
  EXPECT_TRUE(motor->ModbusFiles().empty());
}

// A classic start that waits for a connection goes with a close too: the
// next OpenPort connects and updates nothing.
TEST(LibraryHandOver, AClassicStartGivenBeforeAClosePortDoesNotRunOnTheNextOpenPort) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage pkg(dir, 2);
  ASSERT_TRUE(pkg.Write());
  Motor motor(BooterWithFirmware(0x1E));
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  motor->SetFault(sim::Fault::Silent);
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_EQ(lib->UpdateFirmware(pkg.path), 1);
  EXPECT_EQ(lib->ClosePort(), 1);
  motor->ClearFault(sim::Fault::Silent);
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, 20000));
  // The greetings after the handshake would have taken the start.
  const std::size_t heard = motor->Frames().size();
  ASSERT_TRUE(WaitUntil([&] { return motor->Frames().size() >= heard + 3; }, 10000));
  EXPECT_TRUE(motor->Erases().empty());
  EXPECT_TRUE(lib->GetConnected());
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Bootloader);
}

// A close that cuts an update leaves 47
// ("Process aborted ..."): what waits for the update reports a failure, and
// the close itself has worked.
TEST(LibraryHandOver, AClosePortThatCutsAnUpdateIsReportedAsAFailure) {
  ClockScale clock(4);
  {
    SCOPED_TRACE("classic update, during its data blocks");
    Scratch dir;
    ClassicPackage pkg(dir, 12);
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = BooterWithFirmware(0x1E);
    sc.flashWriteMs = 300;
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
    lib->SetUpdateBaudrate(5);
    std::future<int> blocking =
        std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, 4351); });
    // Two of thirteen blocks written (an idle worker shows 1000).
    EXPECT_TRUE(WaitUntil(
        [&] {
          const int p = lib->GetUpdateProgress();
          return p >= 100 && p < 1000;
        },
        20000));
    EXPECT_EQ(lib->ClosePort(), 1);
    EXPECT_FALSE(lib->GetConnected());
    const std::vector<sim::WriteRecord> writes = motor->Writes();
    EXPECT_GE(writes.size(), 2u);
    EXPECT_LT(writes.size(), 13u) << "the close came after the whole update";
    EXPECT_EQ(blocking.get(), 47);
    EXPECT_EQ(lib->GetUpdateResult(), 47);
    EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);
    EXPECT_FALSE(pkg.InMotor(*motor)) << "the EPP block was never written";
    EXPECT_EQ(motor->Mode(), sim::MotorMode::Bootloader) << "the application was never started";
  }
}

// A close asked for while the started firmware's answer is awaited comes
// after that answer: the poll runs within its pass, and the road closes the
// port itself. The start has worked, and says so.
TEST(LibraryHandOver, AClosePortDuringTheAnswerOfTheStartedFirmwareComesAfterIt) {
  ClockScale clock(4);
  sim::Scenario sc = BooterWithFirmware(0x1E);
  sc.startAppDelayMs = 8000;
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  const int before = lib->GetUpdateResult();
  std::future<int> started = std::async(std::launch::async, [&] { return lib->StartFmw(); });
  EXPECT_TRUE(WaitUntil([&] { return motor->Mode() == sim::MotorMode::Resetting; }, 10000));
  EXPECT_EQ(lib->ClosePort(), 1);
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware) << "the close came before the firmware's answer";
  EXPECT_EQ(started.get(), 1);
  EXPECT_EQ(lib->GetUpdateResult(), before);
  EXPECT_FALSE(lib->GetConnected());
}

// A ClosePort that gives up while a long job keeps the worker parked has
// closed nothing, then or later: the job ends and hands the worker back, and
// the connection stays. A second caller's ClosePort, asked for while the
// first waits, gets its own answer at the end of its own wait, not the
// first one's.
TEST(LibraryHandOver, AClosePortThatGaveUpDuringAJobClosesNothingLater) {
  ClockScale clock(4);
  Scratch dir;
  Motor motor(BooterWithFirmware(0x1E));
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  // A bootloader slow to answer each block: 80 blocks take some 36 s of the
  // clock, longer than both closes wait, while few bytes cross the line.
  motor->Configure([](sim::Scenario& sc) { sc.replyDelayMs = 400; });
  int start = 0, length = 80 * 512, done = 0;
  std::future<int> read = std::async(std::launch::async, [&] {
    return lib->GetFlashData(dir.File("flash.bin"), &start, &length, &done);
  });
  EXPECT_TRUE(WaitUntil([&] { return std::atomic_ref<int>(done).load() > 0; }, 20000));
  std::future<int> first = std::async(std::launch::async, [&] { return lib->ClosePort(); });
  platform::Sleep(5000);
  const std::uint32_t secondCalled = platform::GetTickCount();
  std::future<int> second = std::async(std::launch::async, [&] { return lib->ClosePort(); });
  EXPECT_EQ(first.get(), 0);
  EXPECT_TRUE(lib->GetConnected());
  EXPECT_EQ(second.get(), 0);
  EXPECT_GE(platform::GetTickCount() - secondCalled, 19000u) << "the second close answered at the first one's give-up";
  EXPECT_TRUE(lib->GetConnected());
  EXPECT_EQ(read.get(), 1);
  EXPECT_EQ(done, length);
  motor->Configure([](sim::Scenario& sc) { sc.replyDelayMs = 0; });
  platform::Sleep(3000);
  EXPECT_TRUE(lib->GetConnected());
  EXPECT_NE(lib->GetUpdateProgress(), kProgressEnded);
  // The worker is at the host's service again.
  EXPECT_EQ(lib->StartFmw(), 1);
}

// A read job that comes right after OpenPort, while the worker greets the
// bootloader, leaves the handshake whole: the connection shows with its
// bootloader's version, and the next job parks the worker at once.
TEST(LibraryHandOver, AReadRightAfterOpenPortLeavesTheHandshakeWhole) {
  ClockScale clock(4);
  Motor motor(BooterWithDefaults());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(lib->OpenPort(), 1);
    const int first = ReadDefaults(lib);
    EXPECT_TRUE(first == -111 || first == 1) << first;
    ASSERT_TRUE(WaitConnected(lib, 20000));
    std::string text;
    std::uint32_t version = 0;
    EXPECT_EQ(lib->GetBooterVersion(&text, &version), 1);
    EXPECT_EQ(version, 0x1Eu);
    EXPECT_EQ(ReadDefaults(lib), 1) << "-2: the job waited for a park that did not come";
    EXPECT_EQ(lib->ClosePort(), 1);
  }
}
// A job asked for right after the start of a classic update is refused
// before it parks the worker; the update runs to its end.
TEST(LibraryHandOver, AJobRightAfterAStartIsRefusedAndTheUpdateCompletes) {
  ClockScale clock(4);
  // The library in a folder of its own, which holds the booter images of the jobs.
  Scratch dir;
  ASSERT_TRUE(dir.Ok());
  const std::string copy = dir.File(platform::LibraryFileName("Paramvault"));
  std::error_code ec;
  std::filesystem::copy_file(hosttest::BuiltLibraryPath(), copy, ec);
  ASSERT_FALSE(ec);
  const Bytes image = Payload(4096, 77);
  for (const char* name : {"bl_vexmid.bin", "booter.bin"}) {
    std::ofstream out(dir.File(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ASSERT_TRUE(out.good());
  }
  ClassicPackage pkg(dir, 3);
  ASSERT_TRUE(pkg.Write());
  const std::uint8_t data[2] = {1, 2};
  struct Row {
    const char* name;
    std::function<int(const Library&)> job;
    int refused;
  } rows[] = {
      {"defaults read",
       [](const Library& lib) {
         int a[12] = {};
         std::string s13, s14;
         return lib->GetDefaultsString(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                                       &a[11], &s13, &s14);
       },
       -2},
      {"defaults write",
       [](const Library& lib) { return lib->WriteDefaults(7, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "a", "b"); }, -2},
      {"flash read",
       [&](const Library& lib) {
         int start = 0, length = 1024, done = 0;
         return lib->GetFlashData(dir.File("flash.bin"), &start, &length, &done);
       },
       -2},
      {"booter update", [&](const Library& lib) { return lib->UpdateBooter(dir.File("booter.bin")); }, -2},
      {"custom command", [&](const Library& lib) { return lib->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, data, 2); },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Motor motor(BooterWithFirmware(0x1E));
    ASSERT_TRUE(motor.Ok());
    Library lib(copy);
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
    lib->SetUpdateBaudrate(5);
    ASSERT_EQ(lib->UpdateFirmware(pkg.path), 1);
    EXPECT_EQ(row.job(lib), row.refused);
    EXPECT_TRUE(Ends(lib, 60000));
    EXPECT_EQ(lib->GetLastErrorCode(), 0);
    EXPECT_TRUE(pkg.InMotor(*motor));
    EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
  }
}

// OpenPort while an update runs is refused at once and leaves the update
// alone, on the classic road and on the Modbus road.
TEST(LibraryHandOver, OpenPortDuringAnUpdateIsRefusedAndTheUpdateCompletes) {
  ClockScale clock(4);
  {
    SCOPED_TRACE("classic update");
    Scratch dir;
    ClassicPackage pkg(dir, 12);
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = BooterWithFirmware(0x1E);
    sc.flashWriteMs = 300;  // some 4 s for the data blocks
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
    lib->SetUpdateBaudrate(5);
    ASSERT_EQ(lib->UpdateFirmware(pkg.path), 1);
    ASSERT_TRUE(WaitUntil([&] { return lib->GetUpdateProgress() >= 100; }, 20000));
    EXPECT_EQ(lib->OpenPort(), 0);
    EXPECT_TRUE(Ends(lib, 60000));
    EXPECT_EQ(lib->GetLastErrorCode(), 0);
    EXPECT_TRUE(pkg.InMotor(*motor));
    EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
  }
  {
    SCOPED_TRACE("Modbus download");
    ModbusPackage pkg;
    ASSERT_TRUE(pkg.Write());
    Motor motor(G3Motor());
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_TRUE(lib.Bound());
    ASSERT_EQ(lib->Configure(kPort), 1);
    const int before = lib->GetUpdateResult();
    ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, MOTOR_FIRMWARE), 1);
    ASSERT_TRUE(WaitUntil([&] { return Initiates(*motor) > 0; }, 20000));
    EXPECT_EQ(lib->OpenPort(), 0);
    EXPECT_TRUE(Ends(lib, 60000));
    EXPECT_EQ(lib->GetUpdateResult(), before);
    EXPECT_TRUE(FlashedOnce(*motor, pkg.rm4));
  }
}

// Configure cannot re-target a port while a download runs: it says so at
// once, and the worker goes on where it was.
TEST(LibraryHandOver, ConfigureThatCannotRetargetThePortReturnsZero) {
  ClockScale clock(10);
  ModbusPackage pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  // The flashing stops half way: the download keeps the port while it waits.
  motor->SetFault(sim::Fault::ModbusFlashingHangs);
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, MOTOR_FIRMWARE), 1);
  ASSERT_TRUE(WaitUntil([&] { return !Flashed(*motor).empty(); }, 20000));
  const std::uint32_t asked = platform::GetTickCount();
  EXPECT_EQ(lib->Configure(kOtherPort), 0);
  EXPECT_LT(platform::GetTickCount() - asked, 1000u);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int progress = lib->GetUpdateProgress();
        return progress > 0 && progress < 1000;
      },
      10000));
  const std::size_t heard = motor->ModbusRequests().size();
  platform::Sleep(1000);
  EXPECT_GT(motor->ModbusRequests().size(), heard) << "the download still reads the motor on its port";
}

// ---------------------------------------------------------------------------
// Every failure ends.

// A motor that breaks off each download in the middle of the transfer is
// sent the package three times in all; the update then fails with the
// download's own code. One that breaks off twice takes the third, and the
// update ends as done: how a try that was run again broke off is not its result.
TEST(LibraryHandOver, ADownloadThatBreaksOffIsStartedAtMostThreeTimes) {
  ClockScale clock(4);
  ModbusPackage pkg;
  ASSERT_TRUE(pkg.Write());
  struct Row {
    const char* name;
    int breaks;  // -1: every download
    bool flashed;
    int result;
  } rows[] = {{"every download", -1, false, 49}, {"the first two downloads", 2, true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Scenario sc = G3Motor();
    sc.faults.push_back({sim::Fault::ModbusDropOut, row.breaks, 0});
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_TRUE(lib.Bound());
    ASSERT_EQ(lib->Configure(kPort), 1);
    std::future<int> blocking =
        std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE); });
    const bool ended = WaitUntil(
        [&] { return blocking.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 60000);
    // A download started without end would keep the call for ever: a motor
    // that takes the next one lets it return.
    if (!ended) motor->ClearFault(sim::Fault::ModbusDropOut);
    EXPECT_TRUE(ended);
    const int result = blocking.get();
    EXPECT_EQ(Initiates(*motor), 3u);
    EXPECT_EQ(Flashed(*motor).size(), row.flashed ? 1u : 0u);
    // Each break appends "Motor not responding"; only the last try's stays.
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(lib->GetUpdateResult(), row.result);
    if (!row.flashed) {
      EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);
      platform::Sleep(2000);
      EXPECT_EQ(Initiates(*motor), 3u);
    }
  }
}

// A port that cannot be opened ends the update with "COM port error" within
// seconds, and the worker stays failed.
TEST(LibraryHandOver, APortThatCannotBeOpenedEndsTheUpdateWith48) {
  ClockScale clock(4);
  ModbusPackage pkg;
  ASSERT_TRUE(pkg.Write());
  ASSERT_TRUE(platform::MapPortToDevice(kPort, "/nonexistent/fw_no_such_port"));
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE), 48);
  EXPECT_LT(platform::GetTickCount() - start, 10000u);
  EXPECT_EQ(lib->GetUpdateResult(), 48);
  platform::Sleep(2000);
  EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);
  platform::UnmapPort(kPort);
}

// A Modbus start that comes while the one before it fails in its
// preparation is taken once the worker has failed, and runs.
TEST(LibraryHandOver, AModbusStartBehindOneThatFailsItsPreparationRuns) {
  // At the real pace: the port must be free again within the 1.2 s the
  // failed worker rests before it takes the second start.
  ClockScale clock(1);
  ModbusPackage pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  // Another program holds the port: the first preparation cannot open it.
  auto holder = platform::SerialLine::Create();
  ASSERT_EQ(holder->Open(kPort), platform::LineResult::Ok);
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, MOTOR_FIRMWARE), 1);
  // Taken: the progress is the download's, no longer that of an idle worker.
  ASSERT_TRUE(WaitUntil([&] { return lib->GetUpdateProgress() != 1000; }, 5000));
  ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, MOTOR_FIRMWARE), 1);
  ASSERT_TRUE(WaitUntil([&] { return lib->GetUpdateResult() == 48; }, 10000));
  holder->Close();
  EXPECT_TRUE(WaitUntil([&] { return !Flashed(*motor).empty(); }, 30000)) << "the second start was lost";
  EXPECT_TRUE(Ends(lib, 60000));
  EXPECT_TRUE(FlashedOnce(*motor, pkg.rm4));
}

}  // namespace
