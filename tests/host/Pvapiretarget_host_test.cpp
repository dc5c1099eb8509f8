// Configure to another port, with a motor on each: while an update or a job
// runs or waits it moves nothing and says so (0, at once), and the work ends
// on the motor it began with; at rest it moves the worker, which then
// catches the other motor's bootloader afresh. To a port that cannot be
// opened it returns 0 and changes nothing either.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "modbus/Common_defines.h"
#include "tests/host/HostBench.h"

namespace {

using hosttest::BooterWithFirmware;
using hosttest::Bytes;
using hosttest::ClassicPackage;
using hosttest::ClockScale;
using hosttest::ConnectToBootloader;
using hosttest::FlashedOnce;
using hosttest::G3Motor;
using hosttest::Heard;
using hosttest::Initiates;
using hosttest::Library;
using hosttest::ModbusPackage;
using hosttest::PollEnd;
using hosttest::PollToTheEnd;
using hosttest::Scratch;
using hosttest::WaitConnected;
using hosttest::WaitUntil;

constexpr int kPort = 57;
constexpr int kOtherPort = 58;
constexpr int kClassic = 4351;
constexpr std::uint8_t kErase = motor::BL_FRAME_BASE + motor::BL_ERASE;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// While an update or a job runs or waits, Configure to the other port
// returns 0 at once and moves nothing: the work ends on the first motor,
// whole, and the motor on the other port hears nothing at all.
TEST(LibraryRetarget, ConfigureDuringAnUpdateOrAJobMovesNothing) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage classic(dir, 3);
  classic.areas = {1};
  ASSERT_TRUE(classic.Write());
  ModbusPackage modbus;
  ASSERT_TRUE(modbus.Write());
  const std::string flashFile = dir.File("flash.bin");
  int flashStart = 0x10000, flashLength = 32 * 1024, flashDone = 0;
  struct Row {
    const char* name;
    bool modbusMotors;
    // Starts the work on the first motor and returns once it is under way
    // (or waits where it should).
    std::function<void(const Library&, sim::SimMotor&)> begin;
    // Waits for the end of the work and checks that the first motor got it.
    std::function<void(const Library&, sim::SimMotor&)> end;
  };
  std::future<int> job;
  const auto classicEnds = [&](const Library& lib, sim::SimMotor& m) {
    const PollEnd end = PollToTheEnd(lib, 60000);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.result, 0);
    EXPECT_TRUE(classic.InMotor(m)) << "the motor the update began with did not get it";
  };
  const Row rows[] = {
      {"classic update, during its erase", false,
       [&](const Library& lib, sim::SimMotor& m) {
         ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
         ASSERT_EQ(lib->UpdateFirmware(classic.path), 1);
         ASSERT_TRUE(WaitUntil([&] { return Heard(m, kErase); }, 20000));
       },
       classicEnds},
      {"classic start, waiting for a connection", false,
       [&](const Library& lib, sim::SimMotor&) {
         ASSERT_EQ(lib->Configure(kPort), 1);
         ASSERT_EQ(lib->UpdateFirmware(classic.path), 1);
       },
       [&](const Library& lib, sim::SimMotor& m) {
         ASSERT_EQ(lib->OpenPort(), 1);
         classicEnds(lib, m);
       }},
      {"Modbus download", true,
       [&](const Library& lib, sim::SimMotor& m) {
         ASSERT_EQ(lib->Configure(kPort), 1);
         ASSERT_EQ(lib->UpdateFirmwareExtended(modbus.path, MOTOR_FIRMWARE), 1);
         ASSERT_TRUE(WaitUntil([&] { return Initiates(m) > 0; }, 20000));
       },
       [&](const Library& lib, sim::SimMotor& m) {
         const PollEnd end = PollToTheEnd(lib, 60000);
         ASSERT_TRUE(end.ended);
         EXPECT_EQ(end.result, 0);
         EXPECT_TRUE(FlashedOnce(m, modbus.rm4));
       }},
      {"flash read", false,
       [&](const Library& lib, sim::SimMotor&) {
         ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
         flashDone = 0;
         job = std::async(std::launch::async,
                          [&] { return lib->GetFlashData(flashFile, &flashStart, &flashLength, &flashDone); });
         ASSERT_TRUE(WaitUntil([&] { return std::atomic_ref<int>(flashDone).load() > 0; }, 20000));
       },
       [&](const Library&, sim::SimMotor& m) {
         EXPECT_EQ(job.get(), 1);
         EXPECT_EQ(ReadFile(flashFile), m.ReadMemory(static_cast<std::uint32_t>(flashStart),
                                                      static_cast<std::uint32_t>(flashLength)));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Scenario sc = row.modbusMotors ? G3Motor() : BooterWithFirmware(0x1E);
    // The erase area takes a while, so that Configure comes in the middle.
    sc.eraseMs = 3000;
    hosttest::Motor first(sc, kPort);
    hosttest::Motor other(sc, kOtherPort);
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(other.Ok());
    Library lib;
    ASSERT_TRUE(lib.Bound());
    ASSERT_NO_FATAL_FAILURE(row.begin(lib, *first));
    const std::uint32_t asked = platform::GetTickCount();
    EXPECT_EQ(lib->Configure(kOtherPort), 0);
    EXPECT_LT(platform::GetTickCount() - asked, 1000u) << "Configure waited for the work";
    ASSERT_NO_FATAL_FAILURE(row.end(lib, *first));
    EXPECT_EQ(other->BytesHeard(), 0u) << "the motor on the other port heard the library";
    if (job.valid()) job.get();
  }
}

// At rest with a connection, Configure moves the worker: the connection to
// the first motor's bootloader ends, and the worker catches the bootloader on
// the other port afresh, with its own version; an update then goes there,
// and the first motor hears nothing more.
TEST(LibraryRetarget, ConfigureAtRestCatchesTheOtherMotorAfresh) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage pkg(dir, 2);
  ASSERT_TRUE(pkg.Write());
  hosttest::Motor first(BooterWithFirmware(0x1E), kPort);
  hosttest::Motor other(BooterWithFirmware(0x1F), kOtherPort);
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(other.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  ASSERT_EQ(lib->Configure(kOtherPort), 1);
  const std::size_t heard = first->BytesHeard();
  EXPECT_FALSE(lib->GetConnected()) << "the connection to the first motor's bootloader was kept";
  ASSERT_TRUE(WaitConnected(lib, 20000));
  std::string text;
  std::uint32_t version = 0;
  EXPECT_EQ(lib->GetBooterVersion(&text, &version), 1);
  EXPECT_EQ(version, 0x1Fu);
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic), 0);
  EXPECT_TRUE(pkg.InMotor(*other));
  EXPECT_FALSE(pkg.InMotor(*first));
  EXPECT_EQ(first->BytesHeard(), heard);
}

// An adapter absent: Configure to a port that cannot be opened returns 0 and
// leaves the library as it was, connected to the motor on its port. When a
// second motor appears on that port later, OpenPort and an update still go
// to the first motor, and the second hears nothing, until a Configure to its
// port returns 1.
TEST(LibraryRetarget, ConfigureToAPortThatDoesNotOpenChangesNothing) {
  ClockScale clock(4);
  Scratch dir;
  ASSERT_TRUE(dir.Ok());
  ClassicPackage pkg(dir, 2);
  ASSERT_TRUE(pkg.Write());
  hosttest::Motor first(BooterWithFirmware(0x1E), kPort);
  ASSERT_TRUE(first.Ok());
  // The other port names a device that is not there yet.
  const std::string device = dir.File("ttyOther");
  ASSERT_TRUE(platform::MapPortToDevice(kOtherPort, device));
  sim::SimMotor second(BooterWithFirmware(0x1F));
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  const auto booterVersion = [&] {
    std::string text;
    std::uint32_t version = 0;
    EXPECT_EQ(lib->GetBooterVersion(&text, &version), 1);
    return version;
  };

  EXPECT_EQ(lib->Configure(kOtherPort), 0);
  EXPECT_TRUE(lib->GetConnected()) << "the connection to the first motor ended";
  platform::Sleep(1000);
  EXPECT_TRUE(lib->GetConnected()) << "the worker left the first motor";
  EXPECT_EQ(booterVersion(), 0x1Eu);

  // The adapter is plugged in: the second motor is there.
  ASSERT_TRUE(second.Start());
  std::error_code ec;
  std::filesystem::create_symlink(second.SlavePath(), device, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, 20000));
  EXPECT_EQ(booterVersion(), 0x1Eu);
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic), 0);
  EXPECT_TRUE(pkg.InMotor(*first)) << "the update did not reach the motor on the library's port";
  EXPECT_EQ(second.BytesHeard(), 0u) << "the motor on the port that did not open heard the library";

  // Now that the port opens, Configure moves the library there.
  ASSERT_EQ(lib->Configure(kOtherPort), 1);
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, 20000));
  EXPECT_EQ(booterVersion(), 0x1Fu);
  lib.Unload();
  second.Stop();
  platform::UnmapPort(kOtherPort);
}

}  // namespace
