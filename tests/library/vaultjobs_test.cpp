// The caller-side jobs at the worker: what they refuse before they ask the
// worker to park, how a job whose park does not come withdraws only its own
// request, how a read on a worker without a connection restarts only an idle
// one, and the defaults read of older record layouts against the simulated
// motor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library/Tvaultcore.h"
#include "platform/Pty.h"
#include "tests/LoaderPeer.h"
#include "tests/SimScenarios.h"
#include "tests/library/ModbusBench.h"
#include "tests/library/VaultBench.h"

namespace {

using modbustest::Bytes;
using modbustest::ClockScale;
using modbustest::ScratchDir;

constexpr int kPort = 49;

using vaulttest::PutWord;
using vaulttest::ReadDefaultsInto;

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return out.good();
}

// Watches the command word from another thread: whether any job command
// was ever stored.
class CommandSpy {
 public:
  explicit CommandSpy(TVaultCore& core)
      : thread_([this, &core] {
          while (!stop_.load()) {
            const int c = core.Command.load();
            if (c != CMD_NONE) seen_.store(c);
            platform::Sleep(1);
          }
        }) {}
  ~CommandSpy() {
    stop_.store(true);
    thread_.join();
  }
  CommandSpy(const CommandSpy&) = delete;
  CommandSpy& operator=(const CommandSpy&) = delete;
  int Seen() const { return seen_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{CMD_NONE};
  std::thread thread_;
};

// A worker whose thread never runs: nothing moves its state but the test.
std::unique_ptr<TVaultCore> IdleWorker(int state, bool connected, int booterVersion) {
  auto core = std::make_unique<TVaultCore>(kPort);
  core->State.store(state);
  core->Connected.store(connected);
  core->BooterVersion.store(booterVersion);
  return core;
}

int WriteSomeDefaults(TVaultCore& core, int a1) {
  return core.WriteDefaults(a1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "s13", "s14");
}

// ---------------------------------------------------------------------------

TEST(VaultWorkerJobs, RefusalsComeBeforeTheWorkerIsAsked) {
  ClockScale clock(60);
  ScratchDir dir;
  const std::string folder = dir.File("");
  const std::string vexmid = dir.File("bl_vexmid.bin");
  const std::string image = dir.File("image.bin");
  Bytes zeros256(256, 0);
  zeros256.push_back(1);  // bytes after the first 256 do not count

  struct Row {
    const char* name;
    int booterVersion;
    std::string libraryFolder;
    std::function<bool()> prepare;
    std::function<int(TVaultCore&)> job;
    int expected;
  } rows[] = {
      {"defaults write, older booter, no library folder", 30, "", [] { return true; },
       [](TVaultCore& c) { return WriteSomeDefaults(c, 20); }, -1},
      {"defaults write, older booter, booter image missing", 30, folder, [] { return true; },
       [](TVaultCore& c) { return WriteSomeDefaults(c, 20); }, -4},
      {"defaults write, motor type 44 takes bl_rm4.bin, which is missing", 30, folder,
       [&] { return WriteFile(vexmid, Bytes(100, 1)); }, [](TVaultCore& c) { return WriteSomeDefaults(c, 44); }, -4},
      {"defaults write, booter image of 64001 bytes", 30, folder, [&] { return WriteFile(vexmid, Bytes(64001, 1)); },
       [](TVaultCore& c) { return WriteSomeDefaults(c, 20); }, -2},
      {"defaults write, empty booter image", 30, folder, [&] { return WriteFile(vexmid, Bytes()); },
       [](TVaultCore& c) { return WriteSomeDefaults(c, 20); }, -2},
      {"defaults write, first 256 image bytes zero", 30, folder, [&] { return WriteFile(vexmid, zeros256); },
       [](TVaultCore& c) { return WriteSomeDefaults(c, 20); }, -3},
      {"defaults write, short image all zero", 30, folder, [&] { return WriteFile(vexmid, Bytes(100, 0)); },
       [](TVaultCore& c) { return WriteSomeDefaults(c, 20); }, -3},
      {"booter update, image missing", 50, folder, [] { return true; },
       [&](TVaultCore& c) { return c.UpdateBooter(dir.File("missing.bin")); }, -1},
      {"booter update, no library folder", 50, "", [&] { return WriteFile(image, Bytes(100, 1)); },
       [&](TVaultCore& c) { return c.UpdateBooter(image); }, -1},
      {"booter update, image of 64001 bytes", 50, folder, [&] { return WriteFile(image, Bytes(64001, 1)); },
       [&](TVaultCore& c) { return c.UpdateBooter(image); }, -2},
      {"booter update, first 256 image bytes zero", 50, folder, [&] { return WriteFile(image, zeros256); },
       [&](TVaultCore& c) { return c.UpdateBooter(image); }, -3},
      {"flash read of length 0", 50, folder, [] { return true; },
       [&](TVaultCore& c) {
         int start = 0, length = 0, done = 0;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -555},
      {"flash read one byte beyond the flash", 50, folder, [] { return true; },
       [&](TVaultCore& c) {
         int start = 0x1F4002 - 100, length = 101, done = 0;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -666},
      {"flash read whose sum wraps in 32 bits", 50, folder, [] { return true; },
       [&](TVaultCore& c) {
         int start = INT_MAX, length = INT_MAX, done = 0;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -666},
      {"flash read from below address 0", 50, folder, [] { return true; },
       [&](TVaultCore& c) {
         int start = -512, length = 1024, done = 0;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -666},
      {"flash read of a negative length", 50, folder, [] { return true; },
       [&](TVaultCore& c) {
         int start = 0x1000, length = -512, done = 0;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -666},
      {"flash read into a file that cannot be made", 50, folder, [] { return true; },
       [&](TVaultCore& c) {
         int start = 0, length = 512, done = 0;
         return c.ReadFlashData(dir.File("no/such/folder/out.bin"), &start, &length, &done);
       },
       -2},
      {"custom command longer than a frame carries", 50, folder, [] { return true; },
       [](TVaultCore& c) {
         const Bytes data(256, 1);
         return c.SendCustomCommand(0xAD, data.data(), 256) ? 1 : 0;
       },
       0},
      {"custom command without its data", 50, folder, [] { return true; },
       [](TVaultCore& c) { return c.SendCustomCommand(0xAD, nullptr, 1) ? 1 : 0; }, 0},
      {"custom command of a negative length", 50, folder, [] { return true; },
       [](TVaultCore& c) {
         const std::uint8_t data[1] = {1};
         return c.SendCustomCommand(0xAD, data, -1) ? 1 : 0;
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(vexmid.c_str());
    ASSERT_TRUE(row.prepare());
    auto core = IdleWorker(ST_BOOTER_READY, true, row.booterVersion);
    core->SetLibraryFolder(row.libraryFolder);
    {
      CommandSpy spy(*core);
      EXPECT_EQ(row.job(*core), row.expected);
      EXPECT_EQ(spy.Seen(), CMD_NONE) << "the worker was asked to park";
    }
    EXPECT_EQ(core->State.load(), ST_BOOTER_READY);
    EXPECT_EQ(core->Command.load(), CMD_NONE);
  }
}

// A job whose park does not come takes back its own request and nothing
// else: a running update keeps its state, and a command of another caller
// stays in the word.
TEST(VaultWorkerJobs, AParkThatDoesNotComeWithdrawsOnlyTheJobsOwnRequest) {
  ClockScale clock(60);
  struct Row {
    const char* name;
    int state;                 // where the worker is
    std::function<void(TVaultCore&)> meanwhile;  // what the worker or another caller does while the job waits
    std::function<int(TVaultCore&)> job;
    int expected;
    int stateAfter;
    int commandAfter;
    bool asks;  // the job stores its request (false: refused before that)
  } rows[] = {
      // During an update the job is refused before it asks.
      {"defaults read during a classic update", ST_WRITE_DATA, nullptr,
       [](TVaultCore& c) {
         int a[12] = {};
         std::string s13, s14;
         return ReadDefaultsInto(c, a, s13, s14);
       },
       -2, ST_WRITE_DATA, CMD_NONE, false},
      {"defaults write during a Modbus update", ST_MODBUS_UPDATE, nullptr,
       [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, -2, ST_MODBUS_UPDATE, CMD_NONE, false},
      {"flash read during the start of the firmware", ST_WAIT_FW_ANSWER, nullptr,
       [](TVaultCore& c) {
         int start = 0, length = 512, done = 0;
         ScratchDir dir;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -2, ST_WAIT_FW_ANSWER, CMD_NONE, false},
      {"custom command during an erase", ST_ERASE_BLOCKS, nullptr,
       [](TVaultCore& c) { return c.SendCustomCommand(0xA0, nullptr, 0) ? 1 : 0; }, 0, ST_ERASE_BLOCKS, CMD_NONE,
       false},
      {"nobody takes the request", ST_BOOTER_READY, nullptr,
       [](TVaultCore& c) { return c.SendCustomCommand(0xA0, nullptr, 0) ? 1 : 0; }, 0, ST_BOOTER_READY, CMD_NONE,
       true},
      // The word holds the job's request: the start would replace it.
      {"another caller's start while the job waits is refused", ST_BOOTER_READY,
       [](TVaultCore& c) { c.Submit(CMD_CLASSIC_UPDATE); },
       [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, -2, ST_BOOTER_READY, CMD_NONE, true},
      {"the worker took the request and stopped on its way", ST_BOOTER_READY,
       [](TVaultCore& c) { c.TakeCommandInto(CMD_READ_ACCESS, ST_BOOTER_READY, ST_READ_ACCESS_REQ); },
       [](TVaultCore& c) {
         int a[12] = {};
         std::string s13, s14;
         return ReadDefaultsInto(c, a, s13, s14);
       },
       -2, ST_BOOTER_READY, CMD_NONE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto core = IdleWorker(row.state, true, 50);
    std::atomic<bool> stop{false};
    std::thread other([&] {
      // Acts once the job has stored its request.
      while (!stop.load() && core->Command.load() == CMD_NONE) platform::Sleep(1);
      if (row.meanwhile && !stop.load()) row.meanwhile(*core);
    });
    int seen = CMD_NONE;
    {
      CommandSpy spy(*core);
      EXPECT_EQ(row.job(*core), row.expected);
      seen = spy.Seen();
    }
    stop.store(true);
    other.join();
    EXPECT_EQ(core->State.load(), row.stateAfter);
    EXPECT_EQ(core->Command.load(), row.commandAfter);
    if (!row.asks) {
      EXPECT_EQ(seen, CMD_NONE) << "the job asked the worker to park during an update";
    }
  }
}

// A job asked after a close is refused at once, before it asks the worker
// to park: the close goes first and leaves no connection to park on.
TEST(VaultWorkerJobs, AJobAfterACloseIsRefusedAtOnce) {
  ClockScale clock(60);
  auto core = IdleWorker(ST_BOOTER_READY, true, 50);
  const TVaultCore::TRequestPtr close = core->RequestClose();
  int result = 0;
  int seen = CMD_NONE;
  const std::uint32_t start = platform::GetTickCount();
  {
    CommandSpy spy(*core);
    int a[12] = {};
    std::string s13, s14;
    result = ReadDefaultsInto(*core, a, s13, s14);
    seen = spy.Seen();
  }
  EXPECT_EQ(result, -2);
  EXPECT_LT(platform::GetTickCount() - start, 5000u) << "the job waited for a park";
  EXPECT_EQ(seen, CMD_NONE) << "the job asked the worker to park";
  EXPECT_EQ(core->OutcomeOf(close).outcome, TVaultCore::TOutcome::Waiting);
}

// A start that waits for the worker is never replaced by a job: the job
// refuses before it stores its request, and a read on a worker without a
// connection leaves the worker where the start is taken.
TEST(VaultWorkerJobs, AWaitingStartIsNeverReplacedByAJob) {
  ClockScale clock(60);
  ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir.File("booter.bin"), Bytes(300, 0x5A)));
  struct Job {
    const char* name;
    std::function<int(TVaultCore&)> run;
    int refused;
    int notConnected;
  } jobs[] = {
      {"defaults read",
       [](TVaultCore& c) {
         int a[12] = {};
         std::string s13, s14;
         return ReadDefaultsInto(c, a, s13, s14);
       },
       -2, -111},
      {"defaults write", [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, -2, -111},
      {"flash read",
       [&](TVaultCore& c) {
         int start = 0, length = 512, done = 0;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -2, -111},
      {"booter update", [&](TVaultCore& c) { return c.UpdateBooter(dir.File("booter.bin")); }, -2, -111},
      {"custom command", [](TVaultCore& c) { return c.SendCustomCommand(0xA0, nullptr, 0) ? 1 : 0; }, 0, 0},
  };
  struct Start {
    int command;
    int state;
    bool connected;
  } starts[] = {
      {CMD_CLASSIC_UPDATE, ST_BOOTER_READY, true},
      {CMD_START_FIRMWARE, ST_BOOTER_READY, true},
      {CMD_MODBUS_UPDATE, ST_BOOTER_READY, true},
      {CMD_MODBUS_UPDATE, ST_WAIT_COMMAND, false},
  };
  for (const Start& start : starts) {
    for (const Job& job : jobs) {
      SCOPED_TRACE(testing::Message() << job.name << ", command " << start.command << " waiting in state "
                                      << start.state);
      auto core = IdleWorker(start.state, start.connected, 50);
      core->SetLibraryFolder(dir.File(""));
      ASSERT_TRUE(core->Submit(start.command));
      int result = 0;
      int seen = CMD_NONE;
      {
        CommandSpy spy(*core);
        result = job.run(*core);
        seen = spy.Seen();
      }
      EXPECT_EQ(result, start.connected ? job.refused : job.notConnected);
      EXPECT_TRUE(seen == CMD_NONE || seen == start.command) << "a job request was stored: " << seen;
      EXPECT_EQ(core->Command.load(), start.command);
      EXPECT_EQ(core->State.load(), start.state);
    }
  }
}

// A read without a connection sends an idle worker with an open port back
// to the catch. With the port closed, ST_OPEN_PORT would wait for OpenPort
// and take no start there: the worker stays where it is.
TEST(VaultWorkerJobs, AReadWithoutAConnectionRestartsOnlyAnIdleWorkerWithAnOpenPort) {
  ScratchDir dir;
  platform::PseudoTerminal pty;
  ASSERT_TRUE(pty.Create(19200));
  ASSERT_TRUE(platform::MapPortToDevice(kPort, pty.SlavePath()));
  struct Row {
    int state;
    bool portOpen;
    int after;
  } rows[] = {
      {ST_BOOTER_HELLO, true, ST_OPEN_PORT},
      {ST_FAILED, true, ST_OPEN_PORT},
      {ST_WAIT_COMMAND, true, ST_OPEN_PORT},
      {ST_FW_NO_BOOT, true, ST_OPEN_PORT},
      {ST_MODBUS_PREPARE, true, ST_MODBUS_PREPARE},
      {ST_MODBUS_UPDATE, true, ST_MODBUS_UPDATE},
      {ST_WAIT_FW_ANSWER, true, ST_WAIT_FW_ANSWER},
      {ST_CLOSE_PORT, true, ST_CLOSE_PORT},
      {ST_READ_ACCESS_READY, true, ST_READ_ACCESS_READY},
      {ST_WAIT_COMMAND, false, ST_WAIT_COMMAND},
      {ST_FINISHED, false, ST_FINISHED},
      {ST_FAILED, false, ST_FAILED},
      {ST_BOOTER_HELLO, false, ST_BOOTER_HELLO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "state " << row.state << (row.portOpen ? ", port open" : ", port closed"));
    for (int job = 0; job < 2; ++job) {
      auto core = IdleWorker(row.state, false, 50);
      if (row.portOpen) {
        ASSERT_NO_THROW(core->Port->Open());
      }
      int result = 0;
      if (job == 0) {
        int a[12] = {};
        std::string s13, s14;
        result = ReadDefaultsInto(*core, a, s13, s14);
      } else {
        int start = 0, length = 512, done = 0;
        result = core->ReadFlashData(dir.File("out.bin"), &start, &length, &done);
      }
      EXPECT_EQ(result, -111);
      EXPECT_EQ(core->State.load(), row.after);
      EXPECT_EQ(core->Port->IsOpen(), row.portOpen) << "the read leaves the port as it was";
    }
    // The write jobs only report it.
    auto core = IdleWorker(row.state, false, 50);
    EXPECT_EQ(WriteSomeDefaults(*core, 7), -111);
    EXPECT_EQ(core->UpdateBooter(dir.File("")), -1);
    EXPECT_EQ(core->State.load(), row.state);
  }
  platform::UnmapPort(kPort);
}

// ---------------------------------------------------------------------------
// Against the simulated motor.

using Worker = vaulttest::Worker<kPort>;

TEST(VaultWorkerJobs, OlderRecordsAreReadByTheirLayoutVersion) {
  ClockScale clock(4);
  Worker w(fwtest::WaitingBooter(30));
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Connect(10000));
  struct Row {
    std::uint32_t layout;
    int a5, a6, a9, a10, a11, a12;  // as read, the caller having passed -1 everywhere
  } rows[] = {
      {7, 0, -1, -1, 0, -1, -1},
      {8, 0, -1, 29, 0, -1, -1},
      {9, 3, 2, 29, 6, 0x0000031A, 99},
      {12, 3, 2, 29, 6, 0x0000031A, 99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    Bytes record(120, 0);
    record[0] = 'P', record[1] = 'M', record[2] = 'V', record[3] = 'L';
    PutWord(record, 4, row.layout);
    PutWord(record, 8, 22);
    PutWord(record, 12, 0x00010014);
    PutWord(record, 16, 23);
    PutWord(record, 20, 24);
    PutWord(record, 24, 27);
    PutWord(record, 28, 28);
    PutWord(record, 32, 29);
    PutWord(record, 36, 0x0000031A);  // a6 = 2, a5 = 3, a10 = 6
    record[40] = 'h', record[41] = 'i';
    for (int i = 0; i < 20; ++i) record[60 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('A' + i);
    PutWord(record, 116, 99);
    w.Motor().WriteMemory(0x3000, record);

    int a[12];
    std::fill(std::begin(a), std::end(a), -1);
    std::string s13 = "old", s14 = "old";
    ASSERT_EQ(ReadDefaultsInto(w.Core(), a, s13, s14), 1);
    EXPECT_EQ(a[0], 0x00010014) << "the whole word";
    EXPECT_EQ(a[1], 22);
    EXPECT_EQ(a[2], 23);
    EXPECT_EQ(a[3], 24);
    EXPECT_EQ(a[6], 27);
    EXPECT_EQ(a[7], 28);
    EXPECT_EQ(a[4], row.a5);
    EXPECT_EQ(a[5], row.a6);
    EXPECT_EQ(a[8], row.a9);
    EXPECT_EQ(a[9], row.a10);
    EXPECT_EQ(a[10], row.a11);
    EXPECT_EQ(a[11], row.a12);
    EXPECT_EQ(s13, "hi");
    EXPECT_EQ(s14, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(w.Core().State.load(), ST_BOOTER_READY);
  }
  // Without the tag there is no record; the outputs stay.
  w.Motor().WriteMemory(0x3000, Bytes(120, 0));
  int a[12] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  std::string s13 = "kept", s14 = "kept";
  EXPECT_EQ(ReadDefaultsInto(w.Core(), a, s13, s14), -3);
  EXPECT_EQ(a[0], 5);
  EXPECT_EQ(s13, "kept");
}

TEST(VaultWorkerJobs, TwoJobsAtOnceTakeTurns) {
  ClockScale clock(4);
  sim::Scenario sc = fwtest::WaitingBooter(50);
  sc.defaultsRecord = sim::DefaultsRecordKind::Current;
  sc.motorType = 300;
  sc.memory.push_back({0x20000, modbustest::Payload(2048, 3)});
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Connect(10000));
  ScratchDir dir;
  int readResult = 0, flashResult = 0;
  int a[12] = {};
  std::string s13, s14;
  int start = 0x20000, length = 2048, done = 0;
  std::thread reader([&] { readResult = ReadDefaultsInto(w.Core(), a, s13, s14); });
  std::thread flash([&] { flashResult = w.Core().ReadFlashData(dir.File("f.bin"), &start, &length, &done); });
  reader.join();
  flash.join();
  EXPECT_EQ(readResult, 1);
  EXPECT_EQ(a[0], 300);
  EXPECT_EQ(flashResult, 1);
  EXPECT_EQ(done, 2048);
  std::ifstream in(dir.File("f.bin"), std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, w.Motor().ReadMemory(0x20000, 2048));
  platform::Sleep(100);
  EXPECT_EQ(w.Core().State.load(), ST_BOOTER_READY);
}

// What a job asks again after a reply the line spoiled, and what it does
// not: a clean refusal of an erase is never asked again, and a record that
// never comes through is never erased. A refused write is a round of its
// own (erased, written and read back again, three rounds at most), and a
// read-back that differs is read once more before it counts.
TEST(VaultWorkerJobs, OnlyASpoiltReplyIsAskedAgain) {
  ClockScale clock(4);
  ScratchDir dir;
  const Bytes image = modbustest::Payload(700, 31);
  ASSERT_TRUE(WriteFile(dir.File("booter.bin"), image));
  struct Row {
    const char* name;
    sim::Fault fault;
    int count;
    std::function<int(TVaultCore&)> job;
    int expected;
    std::size_t reads, erases, writes;  // frames the motor took
  } rows[] = {
      {"old record never comes through: nothing erased", sim::Fault::CorruptCheckWord, -1,
       [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, -2, 3, 0, 0},
      {"one spoilt old record: read once more", sim::Fault::CorruptCheckWord, 1,
       [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, 1, 3, 1, 1},
      {"erase refused: not asked again", sim::Fault::RefuseErase, -1,
       [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, -5, 1, 1, 0},
      {"erase ends with a failure: not asked again", sim::Fault::EraseFails, -1,
       [&](TVaultCore& c) { return c.UpdateBooter(dir.File("booter.bin")); }, -5, 0, 1, 0},
      {"programming refused every time: three rounds", sim::Fault::FlashWriteError, -1,
       [&](TVaultCore& c) { return c.UpdateBooter(dir.File("booter.bin")); }, -911, 0, 3, 3},
      {"programming refused once: one round more", sim::Fault::FlashWriteError, 1,
       [&](TVaultCore& c) { return c.UpdateBooter(dir.File("booter.bin")); }, 1, 1, 2, 2},
      {"stored wrong though reported programmed: read twice, not written again", sim::Fault::CorruptStore, -1,
       [&](TVaultCore& c) { return c.UpdateBooter(dir.File("booter.bin")); }, -912, 2, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Scenario sc = fwtest::WaitingBooter(50);
    sc.defaultsRecord = sim::DefaultsRecordKind::Current;
    sc.motorType = 7;
    Worker w(sc);
    ASSERT_TRUE(w.Start([&](TVaultCore& c) { c.SetLibraryFolder(dir.File("")); }));
    ASSERT_TRUE(w.Connect(10000));
    w.Motor().SetFault(row.fault, row.count, 0);
    EXPECT_EQ(row.job(w.Core()), row.expected);
    EXPECT_EQ(w.Frames(0xA3).size(), row.reads) << "block reads";
    EXPECT_EQ(w.Frames(0xA2).size(), row.erases) << "erases";
    EXPECT_EQ(w.Frames(0xA1).size(), row.writes) << "block writes";
    EXPECT_EQ(w.Core().State.load() == ST_BOOTER_READY || w.WaitState({ST_BOOTER_READY}, 2000), true)
        << "the worker was not handed back";
  }
}

// Plays the worker for one job: takes the job's request once it is stored
// and rests in the job's state.
class WorkerPlayer {
 public:
  WorkerPlayer(TVaultCore& core, int command, int request, int parked)
      : thread_([this, &core, command, request, parked] {
          while (!stop_.load() && core.Command.load() != command) platform::Sleep(1);
          if (!stop_.load() && core.TakeCommandInto(command, ST_BOOTER_READY, request)) core.State.store(parked);
        }) {}
  ~WorkerPlayer() {
    stop_.store(true);
    thread_.join();
  }
  WorkerPlayer(const WorkerPlayer&) = delete;
  WorkerPlayer& operator=(const WorkerPlayer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An idle worker whose port is the test's scripted line.
std::unique_ptr<TVaultCore> WorkerOnScriptedLine(int booterVersion) {
  auto core = IdleWorker(ST_BOOTER_READY, true, booterVersion);
  core->Port = std::make_unique<vault::TSerCom>(loadertest::kTestPort, 19200, TVaultCore::PORT_BUFFER_SIZE);
  core->Port->Open();
  return core;
}

// A bootloader that answers no greeting when the job begins is neither
// erased, written, read nor switched to another rate: the job ends within
// its greetings' time, and the worker goes to catch the bootloader again.
TEST(VaultWorkerJobs, AJobWhoseBootloaderAnswersNoGreetingSendsNothingElse) {
  // Nothing but time-outs: the clock can run fast.
  ClockScale clock(20);
  ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir.File("booter.bin"), Bytes(300, 0x5A)));
  ASSERT_TRUE(WriteFile(dir.File("bl_vexmid.bin"), Bytes(300, 0x5A)));
  struct Row {
    const char* name;
    int version;
    int command, request, parked;
    std::function<int(TVaultCore&)> job;
    int expected;
  } rows[] = {
      {"defaults write", 50, CMD_WRITE_ACCESS, ST_WRITE_ACCESS_REQ, ST_WRITE_ACCESS_READY,
       [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, -911},
      {"defaults write, older bootloader", 30, CMD_WRITE_ACCESS, ST_WRITE_ACCESS_REQ, ST_WRITE_ACCESS_READY,
       [](TVaultCore& c) { return WriteSomeDefaults(c, 7); }, -911},
      {"booter update", 50, CMD_WRITE_ACCESS, ST_WRITE_ACCESS_REQ, ST_WRITE_ACCESS_READY,
       [&](TVaultCore& c) { return c.UpdateBooter(dir.File("booter.bin")); }, -911},
      {"defaults read", 50, CMD_READ_ACCESS, ST_READ_ACCESS_REQ, ST_READ_ACCESS_READY,
       [](TVaultCore& c) {
         int a[12] = {};
         std::string s13, s14;
         return ReadDefaultsInto(c, a, s13, s14);
       },
       -2},
      {"flash read", 50, CMD_READ_ACCESS, ST_READ_ACCESS_REQ, ST_READ_ACCESS_READY,
       [&](TVaultCore& c) {
         int start = 0, length = 1024, done = 0;
         return c.ReadFlashData(dir.File("out.bin"), &start, &length, &done);
       },
       -2},
      {"custom command", 50, CMD_CUSTOM_COMMAND, ST_CUSTOM_REQ, ST_CUSTOM_READY,
       [](TVaultCore& c) { return c.SendCustomCommand(0xAD, nullptr, 0) ? 1 : 0; }, 0},
  };
  const Bytes hello = loadertest::Frame(0xA0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    loadertest::MappedPty line;
    ASSERT_TRUE(line.ok);
    auto core = WorkerOnScriptedLine(row.version);
    core->SetLibraryFolder(dir.File(""));
    loadertest::ScriptedPeer peer(line.pty);
    peer.Start({});
    const std::uint32_t start = platform::GetTickCount();
    {
      WorkerPlayer worker(*core, row.command, row.request, row.parked);
      EXPECT_EQ(row.job(*core), row.expected);
    }
    EXPECT_LT(platform::GetTickCount() - start, 4500u + 2000u + 1000u);
    // Handed back to catch the bootloader again, without a connection: the
    // next call does not wait for a park that cannot come.
    EXPECT_EQ(core->State.load(), ST_OPEN_PORT);
    EXPECT_FALSE(core->Connected.load());
    peer.Stop();
    const Bytes sent = peer.Received();
    ASSERT_GE(sent.size(), hello.size());
    EXPECT_EQ(sent.size() % hello.size(), 0u);
    EXPECT_EQ(peer.Count(hello) * hello.size(), sent.size()) << "more than greetings went out";
  }
}

// A custom command whose reply comes twice, with more bytes behind it: the
// command is done, and nothing of it is left on the line for the worker's
// next greeting. The test plays the worker.
TEST(VaultWorkerJobs, ACustomCommandLeavesNothingOnTheLine) {
  loadertest::MappedPty line;
  ASSERT_TRUE(line.ok);
  auto core = WorkerOnScriptedLine(50);
  ASSERT_TRUE(core->Port->IsOpen());
  const Bytes reply = loadertest::Frame(0xAD, {1, 2, 3});
  Bytes twice = reply;
  twice.insert(twice.end(), reply.begin(), reply.end());
  twice.push_back(0x77);
  loadertest::ScriptedPeer peer(line.pty);
  peer.Start({{loadertest::Frame(0xA0), loadertest::Frame(0xA0)},
              {loadertest::Frame(0xAD, {1, 2, 3}), twice}});
  const std::uint8_t data[3] = {1, 2, 3};
  bool done = false;
  {
    WorkerPlayer worker(*core, CMD_CUSTOM_COMMAND, ST_CUSTOM_REQ, ST_CUSTOM_READY);
    done = core->SendCustomCommand(0xAD, data, 3);
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(core->State.load(), ST_BOOTER_READY);
  platform::Sleep(50);
  EXPECT_EQ(core->DropInput(), 0u) << "bytes of the reply wait for the worker's greeting";
  peer.Stop();
}

}  // namespace

// ---------------------------------------------------------------------------
// The requests themselves.

// The worker's take of a request and its caller's withdraw never both
// succeed, whoever comes first: a caller told that its start is withdrawn
// never sees it run, and a caller whose start was taken is never told it
// was withdrawn. A withdrawn update leaves its 47 once; a withdrawn start
// of the application, which never ran, leaves none.
TEST(VaultRequests, ATakeAndAWithdrawNeverBothSucceed) {
  const std::size_t codesBefore = UpdateResults.size();
  int taken = 0;
  int withdrawn = 0;
  int withdrawnUpdates = 0;
  struct Start {
    int command;
    int next;
  };
  const Start kinds[] = {{CMD_START_FIRMWARE, ST_START_FIRMWARE}, {CMD_CLASSIC_UPDATE, ST_ERASE_BLOCKS}};
  for (int round = 0; round < 300; ++round) {
    const Start kind = kinds[(round / 2) % 2];
    auto core = IdleWorker(ST_BOOTER_READY, true, 50);
    const TVaultCore::TRequestPtr request = core->Submit(kind.command);
    ASSERT_TRUE(request);
    std::atomic<bool> go{false};
    bool took = false;
    std::thread worker([&] {
      while (!go.load()) std::this_thread::yield();
      took = core->TakeCommandInto(kind.command, ST_BOOTER_READY, kind.next);
    });
    // Every third round another caller moves the state meanwhile, so that
    // the worker's move fails now and then after it has looked.
    std::thread mover([&] {
      while (!go.load()) std::this_thread::yield();
      if (round % 3 != 0) return;
      int s = ST_BOOTER_READY;
      core->State.compare_exchange_strong(s, ST_OPEN_PORT);
    });
    go.store(true);
    // The caller comes a little later each round, so that the two meet in
    // either order and in between.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 60);
    while (std::chrono::steady_clock::now() < until) {
    }
    const bool withdrew = core->Withdraw(request);
    worker.join();
    mover.join();
    ASSERT_NE(took, withdrew) << "round " << round;
    // Withdrawn is withdrawn for good: no later pass takes it.
    if (withdrew) {
      EXPECT_FALSE(core->TakeCommandInto(kind.command, core->State.load(), kind.next));
    }
    const TVaultCore::TOutcomeView view = core->OutcomeOf(request);
    EXPECT_EQ(core->Command.load(), CMD_NONE);
    if (took) {
      ++taken;
      EXPECT_EQ(view.outcome, TVaultCore::TOutcome::Taken);
      EXPECT_EQ(core->State.load(), kind.next);
    } else {
      ++withdrawn;
      withdrawnUpdates += kind.command == CMD_START_FIRMWARE ? 0 : 1;
      EXPECT_EQ(view.outcome, TVaultCore::TOutcome::Failed);
      EXPECT_EQ(view.code, RES_ABORTED);
      EXPECT_NE(core->State.load(), kind.next);
    }
  }
  EXPECT_EQ(UpdateResults.size() - codesBefore, static_cast<std::size_t>(withdrawnUpdates));
  std::printf("%d taken, %d withdrawn, %d of them updates\n", taken, withdrawn, withdrawnUpdates);
}

// Requests are served in the order asked: the worker does not take a
// request while a close asked before it waits (the close, taken at the end
// of the pass, takes it along); one asked before the close it takes. A
// start asked while the close is under way is not even stored: it ends at
// once, as the close would end it.
TEST(VaultRequests, NothingIsTakenBeforeACloseAskedEarlier) {
  struct Row {
    const char* name;
    bool closeFirst;
    int command;
    int next;
  } rows[] = {
      {"a job asked after the close", true, CMD_READ_ACCESS, ST_READ_ACCESS_REQ},
      {"an update asked after the close", true, CMD_CLASSIC_UPDATE, ST_ERASE_BLOCKS},
      {"a job asked before the close", false, CMD_READ_ACCESS, ST_READ_ACCESS_REQ},
      {"an update asked before the close", false, CMD_CLASSIC_UPDATE, ST_ERASE_BLOCKS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto core = IdleWorker(ST_BOOTER_READY, true, 50);
    TVaultCore::TRequestPtr close;
    if (row.closeFirst) close = core->RequestClose();
    const TVaultCore::TRequestPtr request = core->Submit(row.command);
    ASSERT_TRUE(request);
    if (!row.closeFirst) close = core->RequestClose();
    const bool dropped = row.closeFirst && TVaultCore::IsStartCommand(row.command);
    EXPECT_EQ(core->TakeCommandInto(row.command, ST_BOOTER_READY, row.next), !row.closeFirst);
    EXPECT_EQ(core->State.load(), row.closeFirst ? ST_BOOTER_READY : row.next);
    EXPECT_EQ(core->OutcomeOf(request).outcome, dropped          ? TVaultCore::TOutcome::Failed
                                                : row.closeFirst ? TVaultCore::TOutcome::Waiting
                                                                 : TVaultCore::TOutcome::Taken);
    if (dropped) {
      EXPECT_EQ(core->OutcomeOf(request).code, RES_ABORTED);
    }
    // Once the close is gone, the request's turn has come; a dropped start
    // stays dropped.
    if (row.closeFirst) {
      EXPECT_TRUE(core->Withdraw(close));
      EXPECT_EQ(core->TakeCommandInto(row.command, ST_BOOTER_READY, row.next), !dropped);
    }
  }
}

// StartFirmware returns within 20 s of its call in all: a start the worker
// takes at 9 s (here the test takes it, and never ends it) is followed for
// the rest of the 20 s, not for 20 s more.
TEST(VaultRequests, StartFirmwareReturnsWithinTwentySecondsOfTheCall) {
  ClockScale clock(10);
  auto core = IdleWorker(ST_BOOTER_READY, true, 30);
  const std::uint32_t called = platform::GetTickCount();
  std::atomic<std::uint32_t> returned{0};
  std::future<int> started = std::async(std::launch::async, [&] {
    const int r = core->StartFirmware();
    returned.store(platform::GetTickCount());
    return r;
  });
  ASSERT_TRUE(fwtest::WaitFor([&] { return core->Command.load() == CMD_START_FIRMWARE; }, 2000));
  while (platform::GetTickCount() - called < 9000) platform::Sleep(1);
  ASSERT_TRUE(core->TakeCommandInto(CMD_START_FIRMWARE, ST_BOOTER_READY, ST_START_FIRMWARE)) << "taken too late";
  EXPECT_EQ(started.get(), -1);
  EXPECT_GE(returned.load() - called, TVaultCore::START_FIRMWARE_BOUND_MS);
  EXPECT_LT(returned.load() - called, TVaultCore::START_FIRMWARE_BOUND_MS + 2000) << "followed for 20 s after the take";
}

// A take whose move the state does not allow leaves the request waiting,
// whole: no put-back that a withdraw could miss.
TEST(VaultRequests, ATakeThatCannotMoveLeavesTheRequestWaiting) {
  auto core = IdleWorker(ST_BOOTER_HELLO, false, 50);
  const TVaultCore::TRequestPtr request = core->Submit(CMD_CLASSIC_UPDATE);
  ASSERT_TRUE(request);
  EXPECT_FALSE(core->TakeCommandInto(CMD_CLASSIC_UPDATE, ST_BOOTER_READY, ST_ERASE_BLOCKS));
  EXPECT_EQ(core->OutcomeOf(request).outcome, TVaultCore::TOutcome::Waiting);
  EXPECT_EQ(core->Command.load(), CMD_CLASSIC_UPDATE);
  EXPECT_FALSE(core->Submit(CMD_START_FIRMWARE)) << "a second request replaced the first";
  EXPECT_TRUE(core->Withdraw(request));
  EXPECT_FALSE(core->Withdraw(request)) << "withdrawn twice";
  EXPECT_FALSE(core->TakeCommandInto(CMD_CLASSIC_UPDATE, ST_BOOTER_HELLO, ST_ERASE_BLOCKS));
  EXPECT_EQ(core->State.load(), ST_BOOTER_HELLO);
}
