// The loader thread: runs, attempts, the state table and the status reports,
// with the update roads replaced by test stand-ins and a scripted motor on a
// pseudo-terminal for the catch and the frames the table sends itself.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Exception.h"
#include "tests/LoaderPeer.h"
#include "tests/TestClock.h"

using namespace loadertest;

namespace {

using StatusList = std::vector<std::pair<int, std::intptr_t>>;

// Collects what the loader reports through its sink.
class Recorder {
 public:
  // The returned lambda captures this, so the Recorder must outlive every loader that reports
  // through it. Owner 7 is the first constructor argument that HookLoad and the tests give the
  // loader. Messages other than MSG_LOADER_STATUS are dropped before anything is recorded.
  LoaderStatusSink Sink() {
    return [this](int owner, unsigned message, int code, std::intptr_t value) {
      EXPECT_EQ(owner, 7);
      if (message != MSG_LOADER_STATUS) return;
      {
        std::lock_guard<std::mutex> guard(lock_);
        statuses_.emplace_back(code, value);
      }
      // Waiters are notified only after the guard's scope has ended, so a woken WaitForStatus does
      // not have to wait for the mutex to be released.
      cond_.notify_all();
      // The hook runs outside the lock because lock_ is not recursive. That lets a callback call
      // Statuses(), or call Terminate as one test does, without deadlocking on this Recorder.
      if (onStatus) onStatus(code, value);
    };
  }
  // Returns a copy, so callers can compare the list while the loader keeps appending.
  StatusList Statuses() const {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
  }
  // Waits up to realMs of std::chrono time, which is the steady clock and not the scaled platform
  // clock. It returns true as soon as any recorded status has that code, including one recorded
  // before the call, and ignores the value. It returns false on timeout.
  bool WaitForStatus(int code, int realMs = 10000) {
    std::unique_lock<std::mutex> guard(lock_);
    return cond_.wait_for(guard, std::chrono::milliseconds(realMs), [&] {
      for (const auto& s : statuses_) {
        if (s.first == code) return true;
      }
      return false;
    });
  }
  // This is empty by default. Tests set it before Start, so it is never swapped while the loader
  // thread may be calling it.
  std::function<void(int, std::intptr_t)> onStatus;

 private:
  // This is mutable so the const Statuses() can lock it.
  mutable std::mutex lock_;
  std::condition_variable cond_;
  StatusList statuses_;
};

// A loader whose roads are test stand-ins that record their calls.
class HookLoad : public TVexLoad {
 public:
  // The owner is 7, matching the check in Recorder::Sink. The booter type is set before any Start,
  // because it selects the road the thread takes.
  HookLoad(TSerCom* port, Recorder& recorder, int booterType) : TVexLoad(7, port, recorder.Sink()) {
    SetBootloaderType(booterType);
  }
  // The thread is stopped in the derived destructor. The overrides it calls use the std::function
  // members and calls_, which are destroyed before the base destructor runs.
  ~HookLoad() override { StopThread(); }

  using TVexLoad::eppDataBlockCount;
  using TVexLoad::latticeBlockCount;
  using TVexLoad::max10BlockCount;

  // Each hook defaults to success: void ones do nothing and int ones return 1. Tests replace
  // single hooks to throw or to return 0, 2 or -112.
  std::function<void()> erase = [] {};
  std::function<void()> writeData = [] {};
  std::function<int(int, int)> armImage = [](int, int) { return 1; };
  std::function<int(int)> fpgaImage = [](int) { return 1; };
  std::function<int(int)> max10 = [](int) { return 1; };
  std::function<int()> prepare = [] { return 1; };
  std::function<int()> transfer = [] { return 1; };
  std::function<void(int)> netx = [](int) {};

  // Returns a copy under the lock, since the loader thread appends through Note while the test
  // reads.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(callLock_);
    return calls_;
  }
  // Counts exact matches on a copy, so the lock is not held during the loop. For example, ten
  // failed erases give CountCalls("erase") == 10.
  int CountCalls(const std::string& name) const {
    int n = 0;
    for (const std::string& c : Calls()) n += c == name;
    return n;
  }

 protected:
  // This is called on the loader thread, so every append happens under callLock_.
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> guard(callLock_);
    calls_.push_back(name);
  }
  // The checks and the connection test only record themselves, so every run passes them.
  void RunCompatibilityChecks() override { Note("checks"); }
  void TestConnection() override { Note("test"); }
  void EraseBlocks() override {
    Note("erase");
    erase();
  }
  void WriteDataBlocks() override {
    Note("data");
    writeData();
  }
  void WriteEppDataBlocks() override { Note("epp"); }
  void StartApplication() override { Note("start"); }
  // Records "netx" plus the state number, for example state 7 gives "netx7". These are the names
  // the netX test expects.
  void RunNetxState(int s) override {
    Note("netx" + std::to_string(s));
    netx(s);
  }
  // Records the type and the second argument, for example "arm<TYPE_ARMCORTEX>/3". The tests
  // expect that second number to equal the ARM baud index: 3, or 5 after SetArmBaudIndex(2).
  int send_ARMimage(int type, int baud) override {
    Note("arm" + std::to_string(type) + "/" + std::to_string(baud));
    return armImage(type, baud);
  }
  int send_fpgaimage(int type) override {
    Note("fpga" + std::to_string(type));
    return fpgaImage(type);
  }
  int MonitorMax10(int type) override {
    Note("max10/" + std::to_string(type));
    return max10(type);
  }
  int PrepareModule() override {
    Note("prepare");
    return prepare();
  }
  int TransferModule() override {
    Note("transfer");
    return transfer();
  }

 private:
  mutable std::mutex callLock_;
  std::vector<std::string> calls_;
};

const Bytes kReadSerial = Telegram(0x50, {0xFF, 152});
const Bytes kHello = Frame(0xA0);
const Bytes kInfo = Frame(0xA8);
const Bytes kStartApp = Frame(0xA7);
// Unlike the other constants, this one is written out byte for byte instead of being built with
// Frame.
const Bytes kSetBaud4{0xAB, 0x01, 0x04, 0x50};

// Splits value into four bytes, least significant first. For example, 4711 = 0x1267 gives 0x67,
// 0x12, 0, 0, and 0x00BC614E gives 0x4E, 0x61, 0xBC, 0x00, which reads back as 12345678.
Bytes SerialReply(std::uint32_t value) {
  return Telegram(0x52, {0, 152, 4, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

// A bootloader that is already listening: it answers the first greeting, and
// for booter types 2, 3 and 4 the baud change and the greetings that confirm it.
std::vector<PeerStep> CaughtAtOnce(int booterType, bool answerSerial = true) {
  // Each step pairs the request the peer waits for with its reply. The order is the order the
  // loader must send in: the serial read first, then the greeting.
  std::vector<PeerStep> s;
  if (answerSerial) s.push_back({kReadSerial, SerialReply(4711)});
  s.push_back({kHello, kHello});
  // Only these three types get the baud change step and two more greetings; every other type stops
  // after the first greeting.
  if (booterType == 2 || booterType == 3 || booterType == 4) {
    s.push_back({kSetBaud4, Frame(0xAB)});
    s.push_back({kHello, kHello});
    s.push_back({kHello, kHello});
  }
  return s;
}

// Lines must match exactly, so trailing spaces in the expected text, as in "state = NETX_Erase ",
// are part of the check.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// A loader of the booter type on a line of its own, with a scripted motor.
struct FreshLine {
  // Members are built in declaration order, whatever the initializer list says: line, rec, port,
  // loader, then motor on line.pty. They are destroyed in reverse, so the loader stops its thread
  // before the port and the recorder go away.
  explicit FreshLine(int booterType) : loader(&port, rec, booterType), motor(line.pty) {}
  MappedPty line;
  Recorder rec;
  TSerCom port{kTestPort, 19200, 8192};
  HookLoad loader;
  ScriptedPeer motor;
};

// CatchPhase and CatchFailureCount are globals that outlive a loader. They are cleared before and
// after each test so one run's catch progress cannot leak into the next. TearDown also puts the
// clock back to normal speed.
class LoaderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.ok);
    CatchPhase = 0;
    CatchFailureCount = 0;
  }
  void TearDown() override {
    platform::SetClockScale(1.0);
    CatchPhase = 0;
    CatchFailureCount = 0;
  }
  // Starts the loader and waits until its thread has ended.
  void RunToEnd(HookLoad& loader) {
    // The peer is stopped only after the thread has ended, so it keeps answering for the whole
    // run.
    loader.Start();
    ASSERT_TRUE(loader.WaitFor(20000)) << "the loader thread did not end";
    peer.Stop();
  }

  // The pty is declared first because the port and the peer need it to exist; the peer is built on
  // line.pty.
  MappedPty line;
  TSerCom port{kTestPort, 19200, 8192};
  Recorder recorder;
  ScriptedPeer peer{line.pty};
};

// ---------------------------------------------------------------------------

TEST_F(LoaderThread, ClassicRunReachingDoneSendsStatus8Twice) {
  // Each booter type gets a fresh line, recorder and loader. CatchPhase is cleared again by hand
  // because it is global and the types share it.
  for (int type : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE("booter type " + std::to_string(type));
    CatchPhase = 0;
    FreshLine run(type);
    // The binding names the five members in declaration order, so fresh is the MappedPty.
    auto& [fresh, rec, p, loader, motor] = run;
    motor.Start(CaughtAtOnce(type));
    loader.Start();
    ASSERT_TRUE(loader.WaitFor(20000));
    motor.Stop();

    // Done is reported twice: first with value 0, then with the booter type. For type 3 this gives
    // {LS_DONE, 0}, {LS_DONE, 3}.
    EXPECT_EQ(rec.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, type}}));
    // StartApplication is not among the calls, yet the wire still ends with the start frame, so
    // that frame reaches the motor without going through the override.
    EXPECT_EQ(loader.Calls(), (std::vector<std::string>{"checks", "test", "erase", "data", "epp"}));
    EXPECT_EQ(loader.GetState(), ST_DONE);
    EXPECT_TRUE(loader.IsRunning());
    EXPECT_EQ(loader.GetSerialNumber(), 4711);
    Bytes wire = motor.Received();
    ASSERT_GE(wire.size(), kStartApp.size());
    // The 3 here equals the length of kStartApp, which the assertion above checks against the
    // wire.
    EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), kStartApp) << "the last frame starts the application";
    // Types 2 to 4 raise the link to 57600; the others stay at their catch rate.
    const int endRate[] = {57600, 38400, 57600, 57600, 57600, 19200};
    // This is indexed by booter type: type 1 ends at 38400, and type 5 stays at 19200, the rate
    // the port was opened at.
    EXPECT_EQ(p.GetBaudRate(), endRate[type]);
    auto log = loader.LoaderLogLines();
    EXPECT_TRUE(HasLine(log, "Catching booter... : COM41"));
    EXPECT_TRUE(HasLine(log, "Bootloader caught... state_running = true"));
    EXPECT_TRUE(HasLine(log, "VL: Thread terminated"));
    // This line appears only when a termination was requested.
    EXPECT_FALSE(HasLine(log, "VL: Thread terminate = 1"));
  }
}

// Every erase throws a serial error. The run retries MAXRETRY times from the state it had reached
// and then reports one failure whose value is the booter type, 0 here.
TEST_F(LoaderThread, TenSerialFailuresGiveOneStatus9) {
  HookLoad loader(&port, recorder, 0);
  loader.erase = [] { throw TSerErr(3, "Error recving data"); };
  peer.Start(CaughtAtOnce(0));
  RunToEnd(loader);
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_FAILED, 0}}));
  EXPECT_EQ(loader.CountCalls("erase"), MAXRETRY);
  EXPECT_EQ(loader.CountCalls("checks"), 1) << "the state reached stays between the attempts";
  EXPECT_EQ(loader.GetState(), ST_ERASE);
  EXPECT_EQ(peer.Count(kHello), 1u) << "the bootloader is caught once";
}

// Any exception that is not a serial error ends the run after a single attempt, with LS_FAILED
// carrying booter type 3. The normal "Thread terminated" log line is not written.
TEST_F(LoaderThread, AnyOtherFailureSendsStatus9AtOnceAndEndsTheThread) {
  struct Odd {};
  // The cases cover the loader's own error type, a plain int, the platform exception, a standard
  // exception and an unrelated type.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"TErr", [] { throw TErr(0, "Incompatible hardware!"); }},
      {"integer", [] { throw 1; }},
      {"run-time library exception", [] { throw platform::Exception("Forkert data modtaget"); }},
      {"standard exception", [] { throw std::runtime_error("x"); }},
      {"anything else", [] { throw Odd{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    CatchPhase = 0;
    FreshLine run(3);
    auto& [fresh, rec, p, loader, motor] = run;
    loader.erase = c.second;
    motor.Start(CaughtAtOnce(3));
    loader.Start();
    ASSERT_TRUE(loader.WaitFor(20000));
    motor.Stop();
    EXPECT_EQ(rec.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_FAILED, 3}}));
    EXPECT_EQ(loader.CountCalls("erase"), 1);
    EXPECT_FALSE(HasLine(loader.LoaderLogLines(), "VL: Thread terminated"));
  }
}

// A loader whose roads are not in this build fails its run instead of
// pretending to have updated the motor.
TEST_F(LoaderThread, RoadsNotInThisBuildFailTheRun) {
  // Ten attempts, each awaiting a late greeting for some seconds: a quick clock.
  ClockScaleGuard restore;
  // The plain TVexLoad runs its own roads here. A faster platform clock shortens the greeting
  // waits of all attempts, and ClockScaleGuard undoes it when the test ends.
  platform::SetClockScale(fwtest::ClockSpeedUp(10.0));
  TVexLoad loader(7, &port, recorder.Sink());
  loader.SetBootloaderType(0);
  peer.Start(CaughtAtOnce(0));
  loader.Start();
  // The timeout is longer than elsewhere because all attempts must run out before the thread ends.
  ASSERT_TRUE(loader.WaitFor(120000));
  peer.Stop();
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_FAILED, 0}}));
  // No start frame on the wire shows that the failed run never started the application.
  EXPECT_EQ(peer.Count(kStartApp), 0u);
}

TEST_F(LoaderThread, TerminationDuringARunGivesStatus10Then9) {
  HookLoad loader(&port, recorder, 1);
  // This is atomic because the loader thread sets it and the test thread polls it.
  std::atomic<bool> inErase{false};
  // The erase hook spins until Terminate is seen, so the request is sure to arrive while the state
  // loop is inside erase.
  loader.erase = [&] {
    inErase = true;
    while (!loader.Terminated()) platform::Sleep(1);
  };
  peer.Start(CaughtAtOnce(1));
  loader.Start();
  // Polls for up to 2000 sleeps of 5 ms for the erase to begin.
  for (int i = 0; i < 2000 && !inErase; ++i) platform::Sleep(5);
  ASSERT_TRUE(inErase);
  loader.Terminate();
  ASSERT_TRUE(loader.WaitFor(20000));
  peer.Stop();
  // A termination reports LS_ABORT first, then a failure with the booter type, here 1.
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_ABORT, 0}, {LS_FAILED, 1}}));
  EXPECT_EQ(loader.CountCalls("data"), 0) << "the state loop ends at the request";
  EXPECT_TRUE(HasLine(loader.LoaderLogLines(), "VL: Thread terminate = 1"));
}

TEST_F(LoaderThread, TerminationAfterDoneGivesStatus10Then8) {
  HookLoad loader(&port, recorder, 0);
  // Terminate is called from inside the sink on the first done status. The run still ends with
  // done: the abort status comes between the two done reports.
  recorder.onStatus = [&](int code, std::intptr_t value) {
    if (code == LS_DONE && value == 0) loader.Terminate();
  };
  peer.Start(CaughtAtOnce(0));
  RunToEnd(loader);
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_ABORT, 0}, {LS_DONE, 0}}));
}

// A missing or malformed serial reply leaves the serial number at 0, and the run still reaches
// done.
TEST_F(LoaderThread, SerialNumberReadFailingDoesNotStopTheRun) {
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    int serial;
  };
  // The last two replies each differ from the SerialReply layout in one header byte. Silence means
  // the script has no step for the serial read, so that request goes unanswered.
  const Case cases[] = {
      {"answered", {{kReadSerial, SerialReply(0x00BC614E)}, {kHello, kHello}}, 12345678},
      {"silence", {{kHello, kHello}}, 0},
      {"wrong register echo", {{kReadSerial, Telegram(0x52, {0, 153, 1, 9})}, {kHello, kHello}}, 0},
      {"wrong command byte", {{kReadSerial, Telegram(0x50, {0, 152, 1, 9})}, {kHello, kHello}}, 0},
  };
  ClockScaleGuard restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLine run(0);
    auto& [fresh, rec, p, loader, motor] = run;
    motor.Start(c.script);
    loader.Start();
    ASSERT_TRUE(loader.WaitFor(20000));
    motor.Stop();
    EXPECT_EQ(loader.GetSerialNumber(), c.serial);
    EXPECT_EQ(rec.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 0}}));
  }
}

// A reply that arrives after its attempt has failed must not be taken for the
// reply of the next attempt.
TEST_F(LoaderThread, RetriedAttemptDiscardsTheLateReplyOfTheFailedOne) {
  // The first attempt sends a block request and sleeps while its reply, value 1, arrives, then
  // fails. The retry must read 7, not the leftover 1.
  HookLoad loader(&port, recorder, 0);
  // The payload is built once, so the peer's expected request is byte for byte what SendFrame
  // writes.
  const std::uint8_t header[5] = {0, 0x40, 0, 0, 16};
  const Bytes request = Frame(0xA1, Bytes(header, header + 5));
  int attempt = 0;
  int secondReply = -1;
  loader.writeData = [&] {
    loader.SendFrame(motor::BL_WRITE_BLOCK, header, 5);
    // The counter tells the first attempt, which fails, from the retry, which reads its reply.
    if (++attempt == 1) {
      platform::Sleep(150);  // the reply comes while this attempt is already failing
      throw TSerErr(3, "Error recving data");
    }
    secondReply = loader.ReadReply(motor::BL_WRITE_BLOCK, 1000, nullptr);
  };
  std::vector<PeerStep> script = CaughtAtOnce(0);
  script.push_back({request, Frame(0xA1, {0x01}), 30});
  // The greeting that brings the bootloader back to its frames after the failure.
  script.push_back({kHello, kHello});
  script.push_back({request, Frame(0xA1, {0x07})});
  peer.Start(script);
  RunToEnd(loader);
  EXPECT_EQ(secondReply, 7);
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 0}}));
}

// ---------------------------------------------------------------------------
// The ARM and FPGA road (booter type 7).

Bytes InfoReply(std::uint8_t version, std::uint8_t kind) {
  // Only the version, the third payload byte, and the FPGA kind, the sixth, change between tests.
  return Frame(0xA8, {0x01, 0x02, version, 0x07, 0x00, kind, 0x00, 0x00, 0x12, 0x34});
}

// Kind 0x10 is the MAX10 road, and no MAX10 block is loaded. The loader reports
// LS_MISSING_FPGA_BLOCKS with value 16 (0x10) and parks in ST_MISSING_BLOCKS until it is told to
// end, never sending the ARM image.
TEST_F(LoaderThread, Type7MissingFpgaBlocksWaitsForTermination) {
  HookLoad loader(&port, recorder, 7);
  std::vector<PeerStep> script = CaughtAtOnce(7);
  script.push_back({kInfo, InfoReply(15, 0x10)});
  script.push_back({kHello, kHello});
  peer.Start(script);
  loader.Start();
  ASSERT_TRUE(recorder.WaitForStatus(LS_MISSING_FPGA_BLOCKS));
  // This short sleep gives the thread time to end if it were going to, before the check that it is
  // still alive.
  platform::Sleep(50);
  EXPECT_FALSE(loader.Finished()) << "the thread stays until it is told to end";
  EXPECT_EQ(loader.GetState(), ST_MISSING_BLOCKS);
  loader.Terminate();
  ASSERT_TRUE(loader.WaitFor(20000));
  peer.Stop();
  EXPECT_EQ(recorder.Statuses(),
            (StatusList{{LS_RESETTING, 0}, {LS_MISSING_FPGA_BLOCKS, 16}, {LS_ABORT, 0}, {LS_FAILED, 7}}));
  EXPECT_TRUE(HasLine(loader.LoaderLogLines(), "No MAX10 block loaded from the .zpk file"));
  EXPECT_EQ(loader.CountCalls("arm" + std::to_string(TYPE_ARMCORTEX) + "/3"), 0);
}

// The table covers FPGA kinds and results. A watch result of -112 turns the first done into
// LS_FPGA_CHECKSUM, 0 fails the run, an FPGA result of 2 starts the application without the MAX10
// watch, and 0 fails before any start.
TEST_F(LoaderThread, Type7RoadByFpgaKindAndResults) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint8_t version;
    int fpgaResult;
    int max10Result;
    std::vector<std::string> calls;
    StatusList statuses;
  };
  const std::string arm = "arm" + std::to_string(TYPE_ARMCORTEX) + "/3";
  const std::string fpgaMax10 = "fpga" + std::to_string(TYPE_MAX10);
  const std::string watch = "max10/" + std::to_string(TYPE_MAX10);
  const Case cases[] = {
      {"MAX10 programmed", 0x10, 15, 1, 1, {"checks", "test", arm, fpgaMax10, "start", watch},
       {{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 7}}},
      {"MAX10 checksum error", 0x10, 15, 1, -112, {"checks", "test", arm, fpgaMax10, "start", watch},
       {{LS_RESETTING, 0}, {LS_FPGA_CHECKSUM, 0}, {LS_DONE, 7}}},
      {"MAX10 watch fails finally", 0x10, 15, 1, 0, {"checks", "test", arm, fpgaMax10, "start", watch},
       {{LS_RESETTING, 0}, {LS_FAILED, 7}}},
      {"image already there", 0x10, 15, 2, 1, {"checks", "test", arm, fpgaMax10, "start"},
       {{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 7}}},
      {"FPGA transfer fails finally", 0x10, 15, 0, 1, {"checks", "test", arm, fpgaMax10},
       {{LS_RESETTING, 0}, {LS_FAILED, 7}}},
      {"Lattice", 0x20, 15, 1, 1,
       {"checks", "test", "arm" + std::to_string(TYPE_ARMLATTICE) + "/3", "fpga" + std::to_string(TYPE_LATTICE),
        "start"},
       {{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 7}}},
      {"booter version 20 still takes 115200", 0x20, 20, 1, 1,
       {"checks", "test", "arm" + std::to_string(TYPE_ARMLATTICE) + "/3", "fpga" + std::to_string(TYPE_LATTICE),
        "start"},
       {{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 7}}},
      {"booter version 21 keeps the chosen rate", 0x20, 21, 1, 1,
       {"checks", "test", "arm" + std::to_string(TYPE_ARMLATTICE) + "/5", "fpga" + std::to_string(TYPE_LATTICE),
        "start"},
       {{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 7}}},
      {"Cyclone III, newer booter keeps the chosen rate", 0x00, 30, 1, 1,
       {"checks", "test", "arm" + std::to_string(TYPE_DATA) + "/5", "fpga" + std::to_string(TYPE_EPPDATA), "start"},
       {{LS_RESETTING, 0}, {LS_DONE, 0}, {LS_DONE, 7}}},
  };
  ClockScaleGuard restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLine run(7);
    auto& [fresh, rec, p, loader, motor] = run;
    // Index 2 maps to 5, as the accessor test shows. Old booters must bring it down to 3.
    loader.SetArmBaudIndex(2);
    // One block of each kind is enough to keep the run from stopping at missing blocks.
    loader.max10BlockCount = 1;
    loader.latticeBlockCount = 1;
    loader.eppDataBlockCount = 1;
    // The five-second wait after the ARM image passes on a fast clock.
    loader.armImage = [](int, int) {
      // The clock runs fast only from the ARM image to the FPGA image; the FPGA hook puts it back.
      platform::SetClockScale(100.0);
      return 1;
    };
    loader.fpgaImage = [&](int) {
      platform::SetClockScale(1.0);
      return c.fpgaResult;
    };
    loader.max10 = [&](int) { return c.max10Result; };
    std::vector<PeerStep> script = CaughtAtOnce(7);
    script.push_back({kInfo, InfoReply(c.version, c.kind)});
    // Booters from version 20 up get one more exchange. The script expects the 0xB4 request to
    // carry the 0xB3 reply bytes in reverse order.
    if (c.version >= 20) {
      script.push_back({Frame(0xB3), Frame(0xB3, {1, 2, 3, 4})});
      script.push_back({Frame(0xB4, {4, 3, 2, 1}), Frame(0xB4)});
    }
    script.push_back({kHello, kHello});
    motor.Start(script);
    loader.Start();
    ASSERT_TRUE(loader.WaitFor(20000));
    motor.Stop();
    // Normal speed is restored even if the run ended before the FPGA hook reset it.
    platform::SetClockScale(1.0);
    EXPECT_EQ(loader.Calls(), c.calls);
    EXPECT_EQ(rec.Statuses(), c.statuses);
    EXPECT_EQ(motor.Count(kInfo), 1u) << "the FPGA state reuses the info read before the ARM image";
    // Booters up to version 20 take the ARM image at 115200 only, whatever rate was chosen.
    EXPECT_EQ(loader.GetArmBaudIndex(), c.version <= 20 ? 3 : 5);
    EXPECT_EQ(HasLine(loader.LoaderLogLines(), "Baudrate set 115200 due to bootloader version V1.5++ "), c.version <= 20);
  }
}

// Each failed ARM image retries the state, and every attempt reads the info again. That gives
// MAXRETRY info reads and MAXRETRY ARM calls, then one failure with value 7.
TEST_F(LoaderThread, ArmImageFailureRetriesTheStateWithFreshInfo) {
  HookLoad loader(&port, recorder, 7);
  loader.max10BlockCount = 1;
  loader.armImage = [](int, int) { return 0; };
  std::vector<PeerStep> script = CaughtAtOnce(7);
  for (int i = 0; i < MAXRETRY; ++i) {
    script.push_back({kInfo, InfoReply(15, 0x10)});
    script.push_back({kHello, kHello});
  }
  peer.Start(script);
  RunToEnd(loader);
  EXPECT_EQ(loader.CountCalls("arm" + std::to_string(TYPE_ARMCORTEX) + "/3"), MAXRETRY);
  EXPECT_EQ(peer.Count(kInfo), static_cast<std::size_t>(MAXRETRY));
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_FAILED, 7}}));
}

// The loader is terminated while it waits after the ARM image. The first WaitFor shows the wait
// ends early; the second makes sure the thread has ended before the peer stops.
TEST_F(LoaderThread, ArmWaitEndsOnTermination) {
  HookLoad loader(&port, recorder, 7);
  loader.max10BlockCount = 1;
  std::vector<PeerStep> script = CaughtAtOnce(7);
  script.push_back({kInfo, InfoReply(15, 0x10)});
  script.push_back({kHello, kHello});
  peer.Start(script);
  loader.Start();
  for (int i = 0; i < 2000 && loader.GetState() != ST_WAIT_ARM; ++i) platform::Sleep(5);
  ASSERT_EQ(loader.GetState(), ST_WAIT_ARM);
  loader.Terminate();
  // Well before the five seconds of the wait are over.
  EXPECT_TRUE(loader.WaitFor(2500));
  ASSERT_TRUE(loader.WaitFor(20000));
  peer.Stop();
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_RESETTING, 0}, {LS_ABORT, 0}, {LS_FAILED, 7}}));
  EXPECT_EQ(loader.CountCalls("fpga" + std::to_string(TYPE_MAX10)), 0);
}

// ---------------------------------------------------------------------------
// The roads without a catch (booter types 6 and 8).

TEST_F(LoaderThread, ModuleRoad) {
  // Type 8 skips the catch, so there is no LS_RESETTING. A refused preparation or a failed
  // transfer ends the run at once, with a single call each.
  struct Case {
    const char* name;
    int prepare;
    int transfer;
    std::vector<std::string> calls;
    StatusList statuses;
  };
  const Case cases[] = {
      {"done", 1, 1, {"prepare", "transfer"}, {{LS_DONE, 0}, {LS_DONE, 8}}},
      {"prepare refused: final failure", 0, 1, {"prepare"}, {{LS_FAILED, 8}}},
      {"transfer failed: final failure", 1, 0, {"prepare", "transfer"}, {{LS_FAILED, 8}}},
  };
  ClockScaleGuard restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLine run(8);
    auto& [fresh, rec, p, loader, motor] = run;
    std::uint32_t prepared = 0;
    std::uint32_t waited = 0;
    // The second of the module wait passes on a fast clock.
    loader.prepare = [&] {
      platform::SetClockScale(20.0);
      prepared = platform::GetTickCount();
      return c.prepare;
    };
    loader.transfer = [&] {
      waited = platform::GetTickCount() - prepared;
      platform::SetClockScale(1.0);
      return c.transfer;
    };
    // Only the serial read is answered; this road sends no greeting.
    motor.Start({{kReadSerial, SerialReply(99)}});
    loader.Start();
    ASSERT_TRUE(loader.WaitFor(20000));
    motor.Stop();
    EXPECT_EQ(loader.Calls(), c.calls);
    EXPECT_EQ(rec.Statuses(), c.statuses);
    EXPECT_EQ(motor.Count(kHello), 0u) << "no catch";
    if (c.prepare) {
      EXPECT_GT(waited, MODULE_WAIT_MS) << "the motor gets more than a second after the preparation";
      EXPECT_TRUE(loader.IsRunning());
    }
  }
}

// Only the first fill throws. The retry restarts at state 7 instead of at the failed state, so the
// calls run 7 to 12, then 7 to 14.
TEST_F(LoaderThread, NetxRoadRestartsAtEraseOnEveryAttempt) {
  HookLoad loader(&port, recorder, 6);
  int fill2 = 0;
  loader.netx = [&](int s) {
    if (s == NETX_FILL2 && ++fill2 == 1) throw TSerErr(3, "Error recving data");
  };
  peer.Start({{kReadSerial, SerialReply(1)}});
  RunToEnd(loader);
  std::vector<std::string> expected;
  for (int s : {7, 8, 9, 10, 11, 12}) expected.push_back("netx" + std::to_string(s));
  for (int s : {7, 8, 9, 10, 11, 12, 13, 14}) expected.push_back("netx" + std::to_string(s));
  EXPECT_EQ(loader.Calls(), expected);
  EXPECT_EQ(recorder.Statuses(), (StatusList{{LS_DONE, 0}, {LS_DONE, 6}}));
  EXPECT_EQ(peer.Count(kHello), 0u) << "no catch";
  EXPECT_TRUE(loader.IsRunning()) << "set when the firmware image is loaded";
  auto log = loader.LoaderLogLines();
  EXPECT_TRUE(HasLine(log, "state = NETX_Erase "));
  EXPECT_TRUE(HasLine(log, "state = NETX_FINAL "));
}

// ---------------------------------------------------------------------------

TEST(LoaderAccessors, SetArmBaudIndex) {
  // Indices 0 to 3 map to 3 to 6. Anything else, including 4, 7 and the largest unsigned value,
  // gives 3.
  const std::pair<unsigned, int> cases[] = {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 3}, {7, 3}, {0xFFFFFFFFu, 3}};
  // The accessors need no port, sink or thread, so null arguments are enough here.
  TVexLoad loader(0, nullptr, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    loader.SetArmBaudIndex(c.first);
    EXPECT_EQ(loader.GetArmBaudIndex(), c.second);
  }
}

}  // namespace
