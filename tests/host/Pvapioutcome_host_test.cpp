// Every caller learns what became of its own request: a start that a close
// drops, that another caller's start would replace, or that one caller gives
// up on never reads as success; a close given during the download comes
// after it and after the new firmware's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "modbus/Common_defines.h"
#include "platform/SerialLine.h"
#include "tests/host/HostBench.h"

namespace {

using hosttest::BooterWithFirmware;
using hosttest::ClassicPackage;
using hosttest::ClockScale;
using hosttest::ConnectToBootloader;
using hosttest::FlashedOnce;
using hosttest::G3Motor;
using hosttest::Initiates;
using hosttest::Library;
using hosttest::ModbusPackage;
using hosttest::Scratch;
using hosttest::WaitConnected;
using hosttest::WaitUntil;

constexpr int kPort = 52;
constexpr int kClassic = 4351;
constexpr int kAborted = 47;
constexpr int kRefused = -3;
constexpr std::uint8_t kStartApp = 0xA7;

using Motor = hosttest::MotorOn<kPort>;

std::size_t StartsOfTheApplication(const sim::SimMotor& m) {
  std::size_t n = 0;
  for (const auto& f : m.Frames()) n += f.first == kStartApp ? 1 : 0;
  return n;
}

// The worker greets a bootloader that never answers: no start is taken.
void OpenOnASilentBooter(sim::SimMotor& motor, const Library& lib) {
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  motor.SetFault(sim::Fault::Silent);
  ASSERT_EQ(lib->OpenPort(), 1);
}

// The worker connected, then closed: it rests in its end state, where no
// start is taken until the next OpenPort.
void ConnectAndClose(const Library& lib) {
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  ASSERT_EQ(lib->ClosePort(), 1);
}

bool Ready(const std::future<int>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }

// ---------------------------------------------------------------------------

// A start that a close drops reads as a failure, 47, to its caller and in
// the result export, on the classic road and on the Modbus road; the motor
// sees nothing of it.
TEST(LibraryOutcome, AStartThatACloseDropsIsAFailure) {
  ClockScale clock(4);
  {
    SCOPED_TRACE("classic update waiting for a bootloader that does not answer");
    Scratch dir;
    ClassicPackage pkg(dir, 2);
    ASSERT_TRUE(pkg.Write());
    Motor motor(BooterWithFirmware(0x1E));
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(OpenOnASilentBooter(*motor, lib));
    std::future<int> blocking =
        std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic); });
    platform::Sleep(1500);
    EXPECT_EQ(lib->ClosePort(), 1);
    EXPECT_EQ(blocking.get(), kAborted);
    EXPECT_EQ(lib->GetUpdateResult(), kAborted);
    EXPECT_TRUE(motor->Erases().empty());
    EXPECT_TRUE(motor->Writes().empty());
  }
  {
    SCOPED_TRACE("Modbus download waiting where the firmware cannot switch");
    ModbusPackage pkg;
    ASSERT_TRUE(pkg.Write());
    Motor motor(G3Motor());
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(hosttest::ParkOnTheSearchRoad(*motor, lib, kPort));
    std::future<int> blocking =
        std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE); });
    platform::Sleep(1500);
    EXPECT_EQ(lib->ClosePort(), 1);
    EXPECT_EQ(blocking.get(), kAborted);
    EXPECT_EQ(lib->GetUpdateResult(), kAborted);
    motor->ClearFault(sim::Fault::StatusNoBootSwitch);
    platform::Sleep(2000);
    EXPECT_EQ(Initiates(*motor), 0u);
  }
}

// StartFmw that a close drops returns -1; the motor never got the start.
// It never ran, so it leaves no code for the result export: its caller
// learns its fate from StartFmw itself.
TEST(LibraryOutcome, AStartOfTheApplicationThatACloseDropsReturnsMinusOne) {
  ClockScale clock(4);
  Motor motor(BooterWithFirmware(0x1E));
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(OpenOnASilentBooter(*motor, lib));
  const int before = lib->GetUpdateResult();
  std::future<int> started = std::async(std::launch::async, [&] { return lib->StartFmw(); });
  platform::Sleep(1500);
  EXPECT_EQ(lib->ClosePort(), 1);
  EXPECT_EQ(started.get(), -1);
  EXPECT_EQ(lib->GetUpdateResult(), before);
  EXPECT_EQ(StartsOfTheApplication(*motor), 0u);
}

// A close given during the Modbus download is taken after the download and
// after the new firmware's answer: the update has worked and says so, and
// the port is closed when ClosePort returns.
TEST(LibraryOutcome, ACloseDuringADownloadComesAfterTheFirmwaresAnswer) {
  ClockScale clock(4);
  ModbusPackage pkg(7, 20000);
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  const int before = lib->GetUpdateResult();
  std::future<int> blocking =
      std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE); });
  ASSERT_TRUE(WaitUntil([&] { return Initiates(*motor) > 0; }, 30000));
  EXPECT_EQ(lib->ClosePort(), 1);
  EXPECT_TRUE(FlashedOnce(*motor, pkg.rm4));
  EXPECT_EQ(blocking.get(), 0);
  EXPECT_EQ(lib->GetUpdateResult(), before);
  // Closed: another program can have the port.
  auto other = platform::SerialLine::Create();
  EXPECT_EQ(other->Open(kPort), platform::LineResult::Ok);
}

// While one caller's start waits for the worker, another caller's start is
// refused at once instead of taking its place: neither reads as success
// with nothing done.
TEST(LibraryOutcome, AStartWhileAnotherWaitsIsRefusedAndReplacesNothing) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage pkg(dir, 2);
  ASSERT_TRUE(pkg.Write());
  {
    SCOPED_TRACE("StartFmw waits, an update comes");
    Motor motor(BooterWithFirmware(0x1E));
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectAndClose(lib));
    const std::size_t startsBefore = StartsOfTheApplication(*motor);
    const int before = lib->GetUpdateResult();
    std::future<int> started = std::async(std::launch::async, [&] { return lib->StartFmw(); });
    platform::Sleep(1000);
    EXPECT_EQ(lib->UpdateFirmware(pkg.path), kRefused);
    EXPECT_FALSE(Ready(started)) << "the start read the other caller's as its own";
    EXPECT_EQ(started.get(), -1);
    EXPECT_EQ(lib->GetUpdateResult(), before) << "a start of the application that never ran left a code";
    EXPECT_EQ(StartsOfTheApplication(*motor), startsBefore);
  }
  {
    SCOPED_TRACE("a blocking update waits, StartFmw comes");
    Motor motor(BooterWithFirmware(0x1E));
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectAndClose(lib));
    std::future<int> blocking =
        std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic); });
    platform::Sleep(1000);
    EXPECT_EQ(lib->StartFmw(), -1);
    EXPECT_FALSE(Ready(blocking)) << "the update read the other caller's start as its own";
    EXPECT_EQ(blocking.get(), kAborted);
    EXPECT_TRUE(motor->Erases().empty());
    EXPECT_TRUE(motor->Writes().empty());
  }
}

// Several callers ask for a start, one after another, while none can be
// taken: the first start waits, the later ones are refused at once; the
// first caller gives up, and nobody reads success with nothing done.
TEST(LibraryOutcome, OneCallersGiveUpLeavesNoOtherCallerWithASuccess) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage pkg(dir, 2);
  ASSERT_TRUE(pkg.Write());
  struct Row {
    const char* name;
    std::function<int(const Library&)> call;
    int refused;
    int gaveUp;
    bool leavesCode;  // the give-up of a start that never ran appends 47
  } rows[] = {
      {"blocking classic updates",
       [&](const Library& lib) { return lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic); }, kRefused, kAborted,
       true},
      {"starts of the application", [](const Library& lib) { return lib->StartFmw(); }, -1, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Motor motor(BooterWithFirmware(0x1E));
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectAndClose(lib));
    const std::size_t startsBefore = StartsOfTheApplication(*motor);
    const int before = lib->GetUpdateResult();
    std::future<int> first = std::async(std::launch::async, [&] { return row.call(lib); });
    platform::Sleep(1000);
    std::future<int> second = std::async(std::launch::async, [&] { return row.call(lib); });
    std::future<int> third = std::async(std::launch::async, [&] { return row.call(lib); });
    EXPECT_EQ(second.get(), row.refused);
    EXPECT_EQ(third.get(), row.refused);
    EXPECT_FALSE(Ready(first));
    EXPECT_EQ(first.get(), row.gaveUp);
    EXPECT_EQ(lib->GetUpdateResult(), row.leavesCode ? kAborted : before);
    // Connected again, the worker takes whatever start was left behind.
    ASSERT_EQ(lib->OpenPort(), 1);
    ASSERT_TRUE(WaitConnected(lib, 20000));
    platform::Sleep(2000);
    EXPECT_TRUE(motor->Erases().empty()) << "a start ran after all its callers were told it failed";
    EXPECT_EQ(StartsOfTheApplication(*motor), startsBefore);
  }
}

// A blocking update that gives up on an update the worker runs (here an
// erase that the bootloader never acknowledges, tried again pass after
// pass) cuts it: once the caller has its 47, the motor is erased and
// written no more, also when it answers again.
TEST(LibraryOutcome, ABlockingUpdateThatGivesUpCutsTheUpdateItStarted) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage pkg(dir, 2);
  ASSERT_TRUE(pkg.Write());
  Motor motor(BooterWithFirmware(0x1E));
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  motor->SetFault(sim::Fault::EraseNoAck);
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic), kAborted);
  EXPECT_GE(platform::GetTickCount() - start, 20000u) << "given up before the progress stalled";
  EXPECT_EQ(lib->GetUpdateResult(), kAborted);
  EXPECT_EQ(lib->GetUpdateProgress(), hosttest::kProgressEnded);
  const std::size_t heard = motor->Frames().size();
  motor->ClearFault(sim::Fault::EraseNoAck);
  platform::Sleep(5000);
  EXPECT_TRUE(motor->Erases().empty());
  EXPECT_TRUE(motor->Writes().empty());
  EXPECT_EQ(motor->Frames().size(), heard) << "the worker still talks to the bootloader";
}

}  // namespace
