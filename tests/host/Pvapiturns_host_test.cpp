// Each request gets its turn, and nothing reads as over before its turn came:
// a start that waits for the worker never shows the end of the update before
// it (the console's poll: the progress every 200 ms until 99999, then the
// result), a classic start given while another classic update erases or
// writes waits its turn, a slow but sound erase is progress for the blocking update while a
// real stall is cut before the motor is erased or written again, a close
// asked before a job is served before it, a custom command without a
// connection leaves OpenPort alone, a start of the application that never
// ran leaves no code, StartFmw keeps its bound, and a blocking update's
// result is its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "modbus/Common_defines.h"
#include "platform/SerialLine.h"
#include "tests/host/HostBench.h"

namespace {

using hosttest::BooterWithFirmware;
using hosttest::Bytes;
using hosttest::ClassicPackage;
using hosttest::ClockScale;
using hosttest::ConnectToBootloader;
using hosttest::Flashed;
using hosttest::FlashedOnce;
using hosttest::G3Motor;
using hosttest::Heard;
using hosttest::Initiates;
using hosttest::Library;
using hosttest::ModbusPackage;
using hosttest::Payload;
using hosttest::PollEnd;
using hosttest::PollToTheEnd;
using hosttest::Scratch;
using hosttest::WaitConnected;
using hosttest::WaitUntil;
using hosttest::kProgressEnded;

constexpr int kPort = 55;
constexpr int kClassic = 4351;
constexpr int kAborted = 47;
constexpr std::uint8_t kStartApp = 0xA7;
constexpr std::uint8_t kErase = motor::BL_FRAME_BASE + motor::BL_ERASE;

using Motor = hosttest::MotorOn<kPort>;

bool Ready(const std::future<int>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }


bool FlashedBy(const sim::SimMotor& m, const Bytes& image, std::uint32_t by) {
  const auto flashed = Flashed(m);
  return std::any_of(flashed.begin(), flashed.end(),
                     [&](const sim::ModbusFileRecord& f) { return f.file == image && f.timeMs <= by; });
}

// ---------------------------------------------------------------------------
// A start that waits for the worker.

// A host starts an update and follows the console's poll. While its start
// waits for the worker (the worker still rests in the end state of what came
// before, or waits for a connection), the progress reads what a waiting
// worker reads: 0 for a classic package (none of its blocks written yet),
// 1000 for a Modbus download (no classic blocks counted); never 99999. The
// end is read only once the motor has the update. The result is the last
// code of the process: 0, or an earlier update's failure code, which stays.
TEST(LibraryTurns, AStartThatWaitsForTheWorkerNeverReadsAsEnded) {
  ClockScale clock(4);
  Scratch dir;
  ASSERT_TRUE(dir.Ok());
  struct Row {
    const char* name;
    bool classic;
    // What comes before the start; returns the result the process has then.
    std::function<int(const Library&, sim::SimMotor&)> before;
  };
  ModbusPackage first(21);
  ASSERT_TRUE(first.Write());
  ClassicPackage firstClassic(dir, 2, 310, "first.zpk");
  ASSERT_TRUE(firstClassic.Write());
  const auto modbusFirst = [&](const Library& lib, sim::SimMotor& motor) {
    EXPECT_EQ(lib->UpdateFirmwareExtended(first.path, MOTOR_FIRMWARE), 1);
    const PollEnd end = PollToTheEnd(lib, 60000);
    EXPECT_TRUE(end.ended);
    if (end.result == 0) {
      EXPECT_TRUE(FlashedBy(motor, first.rm4, end.at));
    }
    return end.result;
  };
  const auto classicFirst = [&](const Library& lib, sim::SimMotor& motor) {
    ConnectToBootloader(lib, kPort, 20000);
    EXPECT_EQ(lib->UpdateFirmware(firstClassic.path), 1);
    const PollEnd end = PollToTheEnd(lib, 60000);
    EXPECT_TRUE(end.ended);
    if (end.result == 0) {
      EXPECT_TRUE(firstClassic.StoredBy(motor.Writes(), end.at));
    }
    return end.result;
  };
  const Row rows[] = {
      {"Modbus: a second update right after the first", false,
       [&](const Library& lib, sim::SimMotor& motor) {
         const int r = modbusFirst(lib, motor);
         EXPECT_EQ(r, 0);
         return r;
       }},
      {"Modbus: after a failed update", false,
       [&](const Library& lib, sim::SimMotor& motor) {
         motor.SetFault(sim::Fault::ModbusRefuseFlashing, 1);
         const int r = modbusFirst(lib, motor);
         EXPECT_NE(r, 0);
         return r;
       }},
      {"Modbus: after ClosePort", false,
       [](const Library& lib, sim::SimMotor&) {
         EXPECT_EQ(lib->ClosePort(), 1);
         return 0;
       }},
      {"classic: a second update right after the first", true,
       [&](const Library& lib, sim::SimMotor& motor) {
         const int r = classicFirst(lib, motor);
         EXPECT_EQ(r, 0);
         return r;
       }},
      {"classic: after a failed update", true,
       [&](const Library& lib, sim::SimMotor& motor) {
         motor.SetFault(sim::Fault::RefuseErase, 1);
         const int r = classicFirst(lib, motor);
         EXPECT_NE(r, 0);
         return r;
       }},
      {"classic: after ClosePort", true,
       [](const Library& lib, sim::SimMotor&) {
         ConnectToBootloader(lib, kPort, 20000);
         EXPECT_EQ(lib->ClosePort(), 1);
         return 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Motor motor(row.classic ? BooterWithFirmware(0x1E) : G3Motor());
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_TRUE(lib.Bound());
    ASSERT_EQ(lib->Configure(kPort), 1);
    const int result = row.before(lib, *motor);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    ModbusPackage second(22);
    ASSERT_TRUE(second.Write());
    ClassicPackage secondClassic(dir, 2, 320, "second.zpk");
    ASSERT_TRUE(secondClassic.Write());
    const std::uint32_t given = platform::GetTickCount();
    ASSERT_EQ(row.classic ? lib->UpdateFirmware(secondClassic.path)
                          : lib->UpdateFirmwareExtended(second.path, MOTOR_FIRMWARE),
              1);
    // A classic start waits for a connection: the host opens the port a
    // second later.
    bool opened = !row.classic;
    const PollEnd end = PollToTheEnd(lib, 60000, [&](std::uint32_t spent) {
      if (!opened && spent >= 1000) {
        opened = true;
        EXPECT_EQ(lib->OpenPort(), 1);
      }
    });
    ASSERT_TRUE(end.ended);
    ASSERT_FALSE(end.readings.empty());
    EXPECT_EQ(end.readings.front(), row.classic ? 0 : 1000) << "the first reading, at 200 ms";
    if (row.classic) {
      EXPECT_TRUE(secondClassic.StoredBy(motor->Writes(), end.at))
          << "the end read " << end.at - given << " ms after the start, before the motor had the update";
    } else {
      EXPECT_TRUE(FlashedBy(*motor, second.rm4, end.at))
          << "the end read " << end.at - given << " ms after the start, before the motor had the file";
    }
    EXPECT_EQ(end.result, result);
  }
}

// ---------------------------------------------------------------------------
// A slow erase, a real stall.

// A package of four erase areas on a bootloader that takes 6 s for each (well
// inside the 10 s each may take): the progress stands still for 24 s, but
// every area erased is a step, so the blocking update runs to its end.
TEST(LibraryTurns, ASlowButSoundEraseIsNeverGivenUp) {
  ClockScale clock(10);
  Scratch dir;
  ClassicPackage pkg(dir, 2);
  pkg.areas = {1, 2, 3, 4};
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = BooterWithFirmware(0x1E);
  sc.eraseMs = 6000;
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  const int before = lib->GetUpdateResult();
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic), 0);
  EXPECT_EQ(motor->Erases().size(), 4u);
  EXPECT_TRUE(pkg.InMotor(*motor));
  EXPECT_EQ(lib->GetUpdateResult(), before);
}

// The blocking update's start waits 16 s for a connection, then the update
// begins with a step that takes longer than the rest of the 20 s: an erase
// area of 6 s, or a block of 16 KiB whose programming takes nearly 2 s. The
// call gives up during that step; the update is cut as the step ends, so
// that nothing is erased or written once the call has returned 47. The
// bootloader is let go at 19200 baud (the writes ran at 57600), where the
// next OpenPort finds it.
TEST(LibraryTurns, ABlockingUpdateThatGivesUpIsCutBeforeItsNextEraseOrWrite) {
  ClockScale clock(10);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> areas;
    int blocks;
    std::size_t blockBytes;
  } rows[] = {
      {"inside the erase walk", {1, 2, 3, 4, 5, 6, 7, 8}, 2, 1500},
      {"between block writes", {}, 10, 16384},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    ClassicPackage pkg(dir, 0);
    pkg.areas = row.areas;
    for (int i = 0; i < row.blocks; ++i) {
      pkg.data.emplace_back(0x10000u + static_cast<std::uint32_t>(i) * 0x4000u,
                            Payload(row.blockBytes, 500u + static_cast<unsigned>(i)));
    }
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = BooterWithFirmware(0x1E);
    sc.eraseMs = 6000;
    sc.flashWriteMs = 1900;
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_TRUE(lib.Bound());
    ASSERT_EQ(lib->Configure(kPort), 1);
    const std::uint32_t called = platform::GetTickCount();
    std::future<int> blocking =
        std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, kClassic); });
    platform::Sleep(16000);
    ASSERT_EQ(lib->OpenPort(), 1);
    ASSERT_TRUE(WaitUntil([&] { return Ready(blocking); }, 60000));
    const std::uint32_t returned = platform::GetTickCount();
    EXPECT_EQ(blocking.get(), kAborted);
    EXPECT_GE(returned - called, 20000u) << "given up before 20 s without a step";
    // What the motor takes in from now on came after the 47.
    platform::Sleep(8000);
    std::size_t erasedAfter = 0;
    for (const auto& e : motor->Erases()) erasedAfter += e.timeMs > returned ? 1 : 0;
    std::size_t writtenAfter = 0;
    for (const auto& w : motor->Writes()) writtenAfter += w.timeMs > returned ? 1 : 0;
    EXPECT_EQ(erasedAfter, 0u);
    EXPECT_EQ(writtenAfter, 0u);
    EXPECT_LT(motor->Erases().size() + motor->Writes().size(), row.areas.size() + row.blocks)
        << "the whole update ran";
    EXPECT_EQ(lib->GetUpdateResult(), kAborted);
    EXPECT_EQ(lib->GetUpdateProgress(), kProgressEnded);
    EXPECT_EQ(lib->GetLastErrorCode(), 0) << "the cut step was taken for a failed one";
    EXPECT_EQ(motor->ListenBaud(), 19200) << "the bootloader's rate after the cut";
    ASSERT_EQ(lib->OpenPort(), 1);
    EXPECT_TRUE(WaitConnected(lib, 20000)) << "the bootloader the cut let go is not found again";
  }
}

// ---------------------------------------------------------------------------
// Requests in the order asked.

// A close asked 3 ms before a flash read of 256 KiB (some 27 s on the motor)
// is served first: ClosePort returns 1 with the port closed, and the read,
// which no longer finds the worker, fails at once (-2; -111 when the close
// has already ended the connection as the read looks).
TEST(LibraryTurns, ACloseAskedBeforeAJobIsServedBeforeIt) {
  ClockScale clock(4);
  Scratch dir;
  Motor motor(BooterWithFirmware(0x1E));
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  // The close must come in while the worker greets the bootloader (one
  // greeting is some 50 ms): a few rounds, so that one of them has it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(lib->OpenPort(), 1);
    ASSERT_TRUE(WaitConnected(lib, 20000));
    int start = 0, length = 256 * 1024, done = 0;
    const std::uint32_t asked = platform::GetTickCount();
    // A thread that a loaded machine starts late would ask its close after
    // the read: the read is asked only once the close's thread is at the call.
    std::promise<void> atTheCall;
    std::future<void> closing = atTheCall.get_future();
    std::future<int> close = std::async(std::launch::async, [&] {
      atTheCall.set_value();
      return lib->ClosePort();
    });
    closing.wait();
    platform::Sleep(3);
    std::future<int> read = std::async(std::launch::async, [&] {
      return lib->GetFlashData(dir.File("flash.bin"), &start, &length, &done);
    });
    EXPECT_EQ(close.get(), 1);
    EXPECT_LT(platform::GetTickCount() - asked, 5000u) << "the close waited for the job asked after it";
    const int r = read.get();
    EXPECT_TRUE(r == -2 || r == -111) << r;
    EXPECT_LT(platform::GetTickCount() - asked, 5000u);
    EXPECT_EQ(std::atomic_ref<int>(done).load(), 0);
    EXPECT_FALSE(lib->GetConnected());
    auto other = platform::SerialLine::Create();
    EXPECT_EQ(other->Open(kPort), platform::LineResult::Ok) << "the port is still open";
    other->Close();
  }
}

// With the port closed, a custom command fails at once, as the other jobs
// do without a connection: it does not keep OpenPort out while it would wait
// for a connection that only OpenPort brings.
TEST(LibraryTurns, ACustomCommandWithoutAConnectionLeavesOpenPortAlone) {
  ClockScale clock(4);
  const std::uint8_t data[2] = {1, 2};
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "port closed by ClosePort" : "port never opened");
    Motor motor(BooterWithFirmware(0x1E));
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_TRUE(lib.Bound());
    ASSERT_EQ(lib->Configure(kPort), 1);
    if (closed) {
      ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
      ASSERT_EQ(lib->ClosePort(), 1);
    }
    const std::uint32_t asked = platform::GetTickCount();
    std::future<int> custom =
        std::async(std::launch::async, [&] { return lib->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, data, 2); });
    platform::Sleep(100);
    EXPECT_EQ(lib->OpenPort(), 1);
    EXPECT_EQ(custom.get(), 0);
    EXPECT_LT(platform::GetTickCount() - asked, 5000u);
    EXPECT_TRUE(WaitConnected(lib, 20000));
    // Connected, the custom command goes out and its reply is read.
    EXPECT_EQ(lib->SendCustomCommand(sim::CUSTOM_ECHO_FIRST, data, 2), 1);
  }
}

// ---------------------------------------------------------------------------
// StartFmw.

// Another caller's StartFmw, which never runs (a third-generation firmware
// has no bootloader to take it), gives up after its 10 s and leaves no code:
// the update that runs meanwhile ends with 0, for the console's poll too.
TEST(LibraryTurns, AStartOfTheApplicationThatNeverRanLeavesNoCode) {
  ClockScale clock(4);
  ModbusPackage pkg(23);
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = G3Motor();
  sc.flashTimeMs = 14000;  // the download outlasts the 10 s of StartFmw
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  const int before = lib->GetUpdateResult();
  ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, MOTOR_FIRMWARE), 1);
  std::future<PollEnd> poll = std::async(std::launch::async, [&] { return PollToTheEnd(lib, 90000); });
  ASSERT_TRUE(WaitUntil([&] { return Initiates(*motor) > 0; }, 20000));
  EXPECT_EQ(lib->StartFmw(), -1);
  EXPECT_EQ(lib->GetUpdateResult(), before) << "the start that never ran left a code";
  const PollEnd end = poll.get();
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.result, before);
  EXPECT_TRUE(FlashedOnce(*motor, pkg.rm4));
}

// A start of the application taken just before its caller's 10 s are over,
// behind a flash read, while the started application stays silent: StartFmw
// returns within 20 s in all (10 s for the take, at most 10 s more), although
// the worker waits 10 s for the silent application's answer and more than
// a second for the last status read of that wait. (The bound to the
// millisecond is shown by the worker's own test, where the test takes the
// start; here a loaded machine may add a little to a return, and may make
// the read end too late for the take, when StartFmw gives up after 10 s.)
TEST(LibraryTurns, StartFmwReturnsWithinItsBound) {
  ClockScale clock(4);
  Scratch dir;
  sim::Scenario sc = BooterWithFirmware(0x1E);
  sc.startAppDelayMs = 600000;  // the application never answers
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  // A flash read far longer than StartFmw waits keeps the worker parked;
  // the start waits in the word behind it.
  int start = 0, length = 1024 * 1024, done = 0;
  std::future<int> read = std::async(std::launch::async, [&] {
    return lib->GetFlashData(dir.File("flash.bin"), &start, &length, &done);
  });
  ASSERT_TRUE(WaitUntil([&] { return std::atomic_ref<int>(done).load() > 0; }, 20000));
  const std::uint32_t called = platform::GetTickCount();
  std::atomic<std::uint32_t> returned{0};
  std::future<int> started = std::async(std::launch::async, [&] {
    const int r = lib->StartFmw();
    returned.store(platform::GetTickCount());
    return r;
  });
  // Block replies whose check word never fits end the read after its few
  // tries, so that the worker takes the start some 9.6 s after the call.
  platform::Sleep(8900);
  motor->SetFault(sim::Fault::CorruptCheckWord, -1);
  EXPECT_EQ(read.get(), -2);
  motor->ClearFault(sim::Fault::CorruptCheckWord);
  ASSERT_TRUE(WaitUntil([&] { return Ready(started); }, 40000));
  EXPECT_EQ(started.get(), -1);
  std::uint32_t taken = 0;
  for (const auto& f : motor->Frames()) {
    if (f.first == kStartApp && f.timeMs >= called) taken = f.timeMs;
  }
  if (taken != 0) {
    EXPECT_LT(taken - called, 10000u);
  }
  EXPECT_LE(returned.load() - called, 20000u + 500u)
      << (taken != 0 ? "taken " + std::to_string(taken - called) + " ms after the call" : "never taken");
}

// ---------------------------------------------------------------------------
// A blocking update's own result.

// Another caller's start that a close drops leaves its 47 while a blocking
// update runs; the update's result is its own, 0, while the result export
// gives the last code of the process, 47.
TEST(LibraryTurns, AnotherCallersDroppedStartLeavesABlockingUpdateItsOwnResult) {
  ClockScale clock(4);
  ModbusPackage pkg(24, 20000);
  ASSERT_TRUE(pkg.Write());
  ModbusPackage other(25);
  ASSERT_TRUE(other.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  std::future<int> blocking =
      std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE); });
  ASSERT_TRUE(WaitUntil([&] { return Initiates(*motor) > 0; }, 30000));
  // Waits behind the download, and goes with the close that comes after it.
  ASSERT_EQ(lib->UpdateFirmwareExtended(other.path, MOTOR_FIRMWARE), 1);
  EXPECT_EQ(lib->ClosePort(), 1);
  EXPECT_EQ(blocking.get(), 0);
  EXPECT_EQ(lib->GetUpdateResult(), kAborted);
  EXPECT_TRUE(FlashedOnce(*motor, pkg.rm4));
  platform::Sleep(3000);
  EXPECT_TRUE(FlashedOnce(*motor, pkg.rm4)) << "the dropped start ran";
}

// ---------------------------------------------------------------------------
// A classic start during another classic update.

// A classic start given while another caller's classic update erases or
// writes waits its turn; its package is not refused as unusable (-112). Once
// the first update has ended (which closes the port) and the host opens the
// port again, it runs: the motor holds both packages, the second's blocks
// written after the first's. The second caller's poll reads 0 while its
// start waits, never the first update's progress or end.
TEST(LibraryTurns, AClassicStartDuringAnotherClassicUpdateWaitsItsTurn) {
  ClockScale clock(4);
  Scratch dir;
  ASSERT_TRUE(dir.Ok());
  struct Row {
    const char* name;
    bool duringWrites;  // else during the erase
    bool blocking;      // else UpdateFirmware and the console's poll
  };
  const Row rows[] = {
      {"during its erase, blocking", false, true},
      {"during its writes, with the console's poll", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClassicPackage first(dir, 8, 410, "first.zpk");
    first.areas = {1};
    // Its blocks lie where the first's do: it erases them again, as a
    // package must before flash takes new content there.
    ClassicPackage second(dir, 2, 420, "second.zpk");
    second.areas = {1};
    ASSERT_TRUE(first.Write());
    ASSERT_TRUE(second.Write());
    sim::Scenario sc = BooterWithFirmware(0x1E);
    sc.eraseMs = 2000;
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
    std::future<int> running =
        std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(first.path, -1, kClassic); });
    ASSERT_TRUE(WaitUntil([&] { return row.duringWrites ? !motor->Writes().empty() : Heard(*motor, kErase); }, 30000));
    // The first caller opens the port again once its update has ended.
    const auto openAfterTheFirst = [&] {
      if (!Ready(running)) return false;
      EXPECT_EQ(running.get(), 0);
      EXPECT_EQ(lib->OpenPort(), 1);
      return true;
    };
    if (row.blocking) {
      std::future<int> waiting =
          std::async(std::launch::async, [&] { return lib->UpdateFirmwareBlocking(second.path, -1, kClassic); });
      ASSERT_TRUE(WaitUntil(openAfterTheFirst, 60000));
      EXPECT_EQ(waiting.get(), 0);
    } else {
      ASSERT_EQ(lib->UpdateFirmware(second.path), 1);
      // Readings taken while the start waited: those before the OpenPort.
      std::size_t readings = 0;
      std::size_t waited = 0;
      bool opened = false;
      const PollEnd end = PollToTheEnd(lib, 90000, [&](std::uint32_t) {
        ++readings;
        if (opened) return;
        waited = readings;
        opened = openAfterTheFirst();
      });
      ASSERT_TRUE(end.ended);
      EXPECT_EQ(end.result, 0);
      EXPECT_TRUE(second.StoredBy(motor->Writes(), end.at)) << "the end read before the motor had the update";
      for (std::size_t i = 0; i < waited && i < end.readings.size(); ++i) {
        EXPECT_EQ(end.readings[i], 0) << "reading " << i << " of the waiting start";
      }
    }
    // Both packages write the same EPP address: the second's is what stays.
    EXPECT_TRUE(first.StoredBy(motor->Writes()));
    EXPECT_TRUE(second.InMotor(*motor));
    const auto blockTimes = [&](const ClassicPackage& pkg) {
      std::vector<std::uint32_t> times;
      for (const auto& w : motor->Writes()) {
        for (const auto& block : pkg.data) {
          if (!w.epp && w.address == block.first && w.data == block.second) times.push_back(w.timeMs);
        }
      }
      return times;
    };
    const auto firstTimes = blockTimes(first);
    const auto secondTimes = blockTimes(second);
    ASSERT_FALSE(firstTimes.empty());
    ASSERT_FALSE(secondTimes.empty());
    EXPECT_LT(*std::max_element(firstTimes.begin(), firstTimes.end()),
              *std::min_element(secondTimes.begin(), secondTimes.end()))
        << "the second update wrote before the first had ended";
  }
}

}  // namespace
