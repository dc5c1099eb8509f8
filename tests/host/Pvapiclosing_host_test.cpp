// A close and what a host follows across it: a start asked while another
// caller's ClosePort is under way goes with the close and never runs later,
// whatever step another update is in; the console's poll of a start that a
// close dropped reads the end at once, whatever update runs, and also after
// a later OpenPort; a start of the application cut by a close before it ran
// leaves no code; and the end of an update stays in view until the next
// start, for a host that polls seldom.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "modbus/Common_defines.h"
#include "tests/host/HostBench.h"

namespace {

using hosttest::BooterWithFirmware;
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
using hosttest::kProgressEnded;

constexpr int kPort = 56;
constexpr int kClassic = 4351;
constexpr int kAborted = 47;
constexpr std::uint8_t kStartApp = motor::BL_FRAME_BASE + motor::BL_START_APP;
constexpr std::uint8_t kHello = motor::BL_FRAME_BASE + motor::BL_HELLO;
constexpr std::uint8_t kErase = motor::BL_FRAME_BASE + motor::BL_ERASE;
constexpr std::uint8_t kSetBaud = motor::BL_FRAME_BASE + motor::BL_SET_BAUD;

using Motor = hosttest::MotorOn<kPort>;

std::size_t StartsOfTheApplication(const sim::SimMotor& m) {
  std::size_t n = 0;
  for (const auto& f : m.Frames()) n += f.first == kStartApp ? 1 : 0;
  return n;
}

// A ClosePort from another thread of the host, under way once Begin returns.
struct CloseFromAnotherThread {
  std::atomic<std::uint32_t> returned{0};
  std::future<int> result;
  void Begin(const Library& lib) {
    std::promise<void> atTheCall;
    std::future<void> closing = atTheCall.get_future();
    result = std::async(std::launch::async, [&lib, &atTheCall, this] {
      atTheCall.set_value();
      const int r = lib->ClosePort();
      returned.store(platform::GetTickCount());
      return r;
    });
    closing.wait();
    // The call has asked for its close by now.
    platform::Sleep(100);
  }
};

// A start asked while another caller's ClosePort is under way (the worker
// has taken the close: the connection is gone, the port not yet closed)
// goes with the close. An update start returns 1 and reads as ended at
// once, with 47; StartFmw returns -1. Nothing of it reaches the motor: not
// while the port is closed (a Modbus start would open it itself), and not
// at the next OpenPort, whose connection runs nothing.
TEST(LibraryClosing, AStartAskedDuringACloseGoesWithIt) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage classic(dir, 2);
  ASSERT_TRUE(classic.Write());
  ModbusPackage modbus;
  ASSERT_TRUE(modbus.Write());
  struct Row {
    const char* name;
    std::function<int(const Library&)> start;
    bool update;
  };
  const Row rows[] = {
      {"UpdateFirmware", [&](const Library& lib) { return lib->UpdateFirmware(classic.path); }, true},
      {"StartFmw", [](const Library& lib) { return lib->StartFmw(); }, false},
      {"UpdateFirmwareExtended",
       [&](const Library& lib) { return lib->UpdateFirmwareExtended(modbus.path, MOTOR_FIRMWARE); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Motor motor(BooterWithFirmware(0x1E));
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));

    std::promise<void> atTheCall;
    std::future<void> closing = atTheCall.get_future();
    std::atomic<std::uint32_t> closeReturned{0};
    std::future<int> close = std::async(std::launch::async, [&] {
      atTheCall.set_value();
      const int r = lib->ClosePort();
      closeReturned.store(platform::GetTickCount());
      return r;
    });
    closing.wait();
    // The worker ends the connection as it takes the close, then waits for
    // the line to fall quiet before it closes the port.
    ASSERT_TRUE(WaitUntil([&] { return !lib->GetConnected(); }, 10000));
    std::atomic<std::uint32_t> asked{0};
    // StartFmw waits for its start; the host opens the port meanwhile.
    std::future<int> started = std::async(std::launch::async, [&] {
      asked.store(platform::GetTickCount());
      return row.start(lib);
    });
    ASSERT_EQ(close.get(), 1);
    ASSERT_LT(asked.load(), closeReturned.load()) << "the start came after the close: this shows nothing";
    if (row.update) {
      EXPECT_EQ(started.get(), 1);
      EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);
      EXPECT_EQ(lib->GetUpdateResult(), kAborted);
    }

    // The port is closed: the motor hears nothing (a Modbus start that the
    // worker took on its return to waiting would be heard within 1.5 s).
    const std::size_t heard = motor->BytesHeard();
    platform::Sleep(2000);
    EXPECT_EQ(motor->BytesHeard(), heard) << "the start reached the motor after ClosePort returned 1";
    // The next connection runs nothing: the greetings after its handshake
    // would have taken the start.
    ASSERT_EQ(lib->OpenPort(), 1);
    ASSERT_TRUE(WaitConnected(lib, 20000));
    const std::size_t frames = motor->Frames().size();
    ASSERT_TRUE(WaitUntil([&] { return motor->Frames().size() >= frames + 3; }, 10000));
    if (!row.update) {
      EXPECT_EQ(started.get(), -1);
    }
    EXPECT_TRUE(motor->Erases().empty());
    EXPECT_TRUE(motor->Writes().empty());
    EXPECT_EQ(StartsOfTheApplication(*motor), 0u);
    EXPECT_EQ(motor->Mode(), sim::MotorMode::Bootloader);
    EXPECT_TRUE(lib->GetConnected());
    if (row.update) {
      EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded) << "the dropped start's end is gone after OpenPort";
    }
  }
}

// A start that waits for the worker, dropped by a close: a host that follows
// the console's poll from then on reads 99999 and then 47, also after a later
// OpenPort has moved the worker on to its catch.
TEST(LibraryClosing, ThePollOfAStartThatACloseDroppedEndsAfterALaterOpenPort) {
  ClockScale clock(10);
  Scratch dir;
  ClassicPackage classic(dir, 2);
  ASSERT_TRUE(classic.Write());
  ModbusPackage modbus;
  ASSERT_TRUE(modbus.Write());
  for (const bool isClassic : {true, false}) {
    SCOPED_TRACE(isClassic ? "classic start, waiting for a connection" : "Modbus start, waiting on the search road");
    Motor motor(isClassic ? BooterWithFirmware(0x1E) : G3Motor());
    ASSERT_TRUE(motor.Ok());
    Library lib;
    if (isClassic) {
      ASSERT_TRUE(lib.Bound());
      ASSERT_EQ(lib->Configure(kPort), 1);
      ASSERT_EQ(lib->UpdateFirmware(classic.path), 1);
    } else {
      ASSERT_NO_FATAL_FAILURE(hosttest::ParkOnTheSearchRoad(*motor, lib, kPort));
      ASSERT_EQ(lib->UpdateFirmwareExtended(modbus.path, MOTOR_FIRMWARE), 1);
    }
    EXPECT_EQ(lib->ClosePort(), 1);
    if (isClassic) {
      ASSERT_EQ(lib->OpenPort(), 1);
      ASSERT_TRUE(WaitConnected(lib, 20000));
    } else {
      // Without the search, the worker greets a bootloader that never answers.
      lib->SetG3SearchFlag(0);
      ASSERT_EQ(lib->Configure(kPort), 1);
      ASSERT_EQ(lib->OpenPort(), 1);
    }
    const PollEnd end = PollToTheEnd(lib, 10000);
    ASSERT_TRUE(end.ended) << "the poll read " << (end.readings.empty() ? -1 : end.readings.back());
    EXPECT_EQ(end.result, kAborted);
    EXPECT_TRUE(motor->Erases().empty());
    EXPECT_EQ(Initiates(*motor), 0u);
  }
}

// The end of a Modbus update stays in view after the worker has gone back
// to waiting, until the next start: a host that reads the progress every
// 2.5 s reads it. The next start never reads as the end of the one before,
// until it has ended itself.
TEST(LibraryClosing, TheEndOfAnUpdateStaysInViewUntilTheNextStart) {
  ClockScale clock(4);
  ModbusPackage first(31);
  ASSERT_TRUE(first.Write());
  ModbusPackage second(32);
  ASSERT_TRUE(second.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  const int before = lib->GetUpdateResult();
  ASSERT_EQ(lib->UpdateFirmwareExtended(first.path, MOTOR_FIRMWARE), 1);
  const PollEnd end = PollToTheEnd(lib, 60000, nullptr, 2500);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.result, before);
  EXPECT_TRUE(FlashedOnce(*motor, first.rm4));
  // The worker waits for the next start a second after the end.
  platform::Sleep(3000);
  EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);

  ASSERT_EQ(lib->UpdateFirmwareExtended(second.path, MOTOR_FIRMWARE), 1);
  const PollEnd next = PollToTheEnd(lib, 60000);
  ASSERT_TRUE(next.ended);
  ASSERT_FALSE(next.readings.empty());
  EXPECT_NE(next.readings.front(), kProgressEnded) << "the first reading, at 200 ms";
  EXPECT_EQ(next.result, before);
  EXPECT_EQ(hosttest::Flashed(*motor).size(), 2u);
}

// A classic start asked while another caller's ClosePort waits for the end
// of a classic step (the close stops that update there) goes with the close
// like any other: UpdateFirmware returns 1 and reads as ended at once with
// 47, UpdateFirmwareBlocking returns 47. Neither is refused as if its
// package were unusable (-112), and nothing of either reaches the motor.
// The update the close stops had moved the link to 57600 baud with its
// erase step: the close lets the bootloader go at 19200, so that the next
// OpenPort finds it and the update, run again, goes through.
TEST(LibraryClosing, AClassicStartDuringACloseThatWaitsForAClassicStepGoesWithIt) {
  ClockScale clock(4);
  Scratch dir;
  ClassicPackage running(dir, 2, 41, "running.zpk");
  running.areas = {1};
  ClassicPackage polled(dir, 2, 51, "polled.zpk");
  polled.areas = {2};
  ClassicPackage blocking(dir, 2, 61, "blocking.zpk");
  blocking.areas = {3};
  ASSERT_TRUE(running.Write());
  ASSERT_TRUE(polled.Write());
  ASSERT_TRUE(blocking.Write());
  sim::Scenario sc = BooterWithFirmware(0x1E);
  sc.eraseMs = 4000;  // the close waits for the erase step to end
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  std::future<int> update =
      std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(running.path, -1, kClassic); });
  ASSERT_TRUE(WaitUntil([&] { return Heard(*motor, kErase); }, 20000));
  CloseFromAnotherThread close;
  close.Begin(lib);

  EXPECT_EQ(lib->UpdateFirmware(polled.path), 1);
  EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);
  EXPECT_EQ(lib->GetUpdateResult(), kAborted);
  EXPECT_EQ(lib->UpdateFirmwareBlocking(blocking.path, -1, kClassic), kAborted);
  const std::uint32_t asked = platform::GetTickCount();
  EXPECT_EQ(close.result.get(), 1);
  ASSERT_LT(asked, close.returned.load()) << "the starts came after the close: this shows nothing";
  EXPECT_EQ(update.get(), kAborted) << "the close stops the running update after its erase";

  // The port is closed: the motor hears nothing more.
  const std::size_t heard = motor->BytesHeard();
  platform::Sleep(2000);
  EXPECT_EQ(motor->BytesHeard(), heard) << "a dropped start reached the motor after ClosePort returned 1";
  for (const auto& e : motor->Erases()) EXPECT_EQ(e.area, 1) << "an area of a dropped start was erased";
  EXPECT_TRUE(motor->Writes().empty());

  const auto modes = motor->ModeHistory();
  ASSERT_TRUE(std::any_of(modes.begin(), modes.end(), [](const sim::ModeChange& m) { return m.baud == 57600; }))
      << "the stopped update never ran at its update rate: this shows nothing";
  EXPECT_EQ(motor->ListenBaud(), 19200) << "the bootloader's rate after the close";
  // After the erase: the update's baud change, the close's one back to
  // 19200, and greetings; nothing of the update's blocks.
  const auto frames = motor->Frames();
  const auto erase =
      std::find_if(frames.rbegin(), frames.rend(), [](const sim::FrameRecord& f) { return f.first == kErase; });
  ASSERT_NE(erase, frames.rend());
  std::vector<std::uint8_t> baudChanges;
  for (auto f = frames.begin() + (frames.rend() - erase); f != frames.end(); ++f) {
    EXPECT_TRUE(f->first == kHello || f->first == kSetBaud) << "frame " << static_cast<int>(f->first);
    if (f->first == kSetBaud && !f->data.empty()) baudChanges.push_back(f->data[0]);
  }
  EXPECT_EQ(baudChanges, (std::vector<std::uint8_t>{4, 2}));
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, 20000)) << "the bootloader the close let go is not found again";
  EXPECT_EQ(lib->UpdateFirmwareBlocking(running.path, -1, kClassic), 0);
  EXPECT_TRUE(running.InMotor(*motor));
}

// Another caller's Modbus download runs, and a start given during a ClosePort
// that waits for it is dropped: the console's poll of the dropped start
// reads the end and 47 at once, not the download's progress, while the
// other caller's poll follows its own download to its end.
TEST(LibraryClosing, ThePollOfAStartDroppedDuringAnotherCallersDownloadEndsAtOnce) {
  ClockScale clock(4);
  ModbusPackage theirs(33, 20000);
  ASSERT_TRUE(theirs.Write());
  ModbusPackage mine(34);
  ASSERT_TRUE(mine.Write());
  sim::Scenario sc = G3Motor();
  sc.flashTimeMs = 6000;
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  std::future<PollEnd> other = std::async(std::launch::async, [&] {
    if (lib->UpdateFirmwareExtended(theirs.path, MOTOR_FIRMWARE) != 1) return PollEnd{};
    return PollToTheEnd(lib, 90000);
  });
  ASSERT_TRUE(WaitUntil([&] { return Initiates(*motor) > 0; }, 30000));
  CloseFromAnotherThread close;
  close.Begin(lib);

  ASSERT_EQ(lib->UpdateFirmwareExtended(mine.path, MOTOR_FIRMWARE), 1);
  EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);
  const PollEnd end = PollToTheEnd(lib, 2000);
  ASSERT_TRUE(end.ended) << "the poll read " << (end.readings.empty() ? -1 : end.readings.back());
  EXPECT_EQ(end.result, kAborted);
  EXPECT_EQ(close.result.get(), 1);
  const PollEnd theirEnd = other.get();
  ASSERT_TRUE(theirEnd.ended);
  EXPECT_LT(end.at, theirEnd.at) << "the download had ended: this shows nothing";
  const auto flashed = hosttest::Flashed(*motor);
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].file, theirs.rm4);
  EXPECT_LE(flashed[0].timeMs, theirEnd.at) << "the other caller's poll read the end before its file was flashed";
  EXPECT_EQ(Initiates(*motor), 1u) << "the dropped start reached the motor";
}

// The worker takes a start of the application in the pass in which another
// caller asks for a close (each greeting's answer comes late, so that the
// pass lasts), and the close then ends it before it ran: StartFmw returns
// -1, the motor never hears the start, and no code is left for the result
// export.
TEST(LibraryClosing, AStartOfTheApplicationCutByACloseBeforeItRanLeavesNoCode) {
  ClockScale clock(4);
  sim::Scenario sc = BooterWithFirmware(0x1E);
  sc.faultReplyFirst = kHello;
  sc.replyLateMs = 1500;
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  const int before = lib->GetUpdateResult();
  motor->SetFault(sim::Fault::ReplyLate);
  // A greeting heard from now on: its answer, and with it the end of the
  // worker's pass, is 1.5 s away.
  const std::size_t frames = motor->Frames().size();
  ASSERT_TRUE(WaitUntil([&] { return motor->Frames().size() > frames; }, 10000));
  std::future<int> started = std::async(std::launch::async, [&] { return lib->StartFmw(); });
  platform::Sleep(200);
  EXPECT_EQ(lib->ClosePort(), 1);
  EXPECT_EQ(started.get(), -1);
  EXPECT_EQ(lib->GetUpdateResult(), before) << "the start that never ran left a code";
  EXPECT_EQ(StartsOfTheApplication(*motor), 0u);
}

}  // namespace
