// Flashwright's classic road end to end: the built program against the
// simulated motor, one case per exit code of the classic rows, each checked
// by the console's last lines, the exit code, the run log file and the
// motor's flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/Classicroad.h"
#include "console/Frontend.h"
#include "console/Runlog.h"
#include "loader/Tvexload.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"
#include "tests/BuiltProgram.h"
#include "tests/FileText.h"
#include "tests/Scratch.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace fs = std::filesystem;
using fwtools::PackageBuilder;
using fwtools::PatternPayload;

namespace {

using fwtest::Lines;

// The console lines after the banner and usage text.
std::vector<std::string> AfterUsage(const std::string& output) {
  std::vector<std::string> all = Lines(output);
  auto it = std::find(all.begin(), all.end(), "-50 = Missing start repsonse from the motor");
  if (it == all.end()) return all;
  return std::vector<std::string>(it + 1, all.end());
}

std::vector<std::string> Last(const std::vector<std::string>& lines, std::size_t n) {
  return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end());
}

// hh:mm:ss at the end of a line.
bool EndsWithTime(const std::string& line) {
  if (line.size() < 8) return false;
  const std::string t = line.substr(line.size() - 8);
  return std::isdigit(static_cast<unsigned char>(t[0])) && t[2] == ':' && t[5] == ':' &&
         std::isdigit(static_cast<unsigned char>(t[7]));
}

class ClassicUpdate : public ::testing::Test {
 protected:
  void TearDown() override {
    if (motor) motor->Stop();
    platform::SetClockScale(1.0);
  }

  void Scale(double wanted) {
    scale = fwtest::ClockSpeedUp(wanted);
    platform::SetClockScale(scale);
  }

  void StartMotor(const sim::Scenario& sc) {
    motor = std::make_unique<sim::SimMotor>(sc);
    ASSERT_TRUE(motor->Start());
  }

  std::string WritePackage(const PackageBuilder& b, const std::string& name = "update.zpk") {
    const std::string path = (dir / name).string();
    EXPECT_TRUE(b.WriteFile(path));
    return path;
  }

  platform::ProcessResult Run(const std::vector<std::string>& args, bool hugeStack = false) {
    const std::string program = fwtest::BuiltProgram("Flashwright");
    std::vector<std::pair<std::string, std::string>> env = {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(scale)},
                                                            {"COM4", motor ? motor->SlavePath() : "/nonexistent/com4"}};
    if (!hugeStack) return platform::RunProcess(program, args, env, dir.path.string(), 900000);
    // A stack limit of a terabyte: the loader thread's stack cannot be had.
    std::vector<std::string> shArgs = {"-c", "ulimit -s 1000000000 && exec \"$0\" \"$@\"", program};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    return platform::RunProcess("/bin/sh", shArgs, env, dir.path.string(), 900000);
  }

  // The run log files in the folder the program ran in.
  std::vector<fs::path> RunLogs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("ORB_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".Log") out.push_back(e.path());
    }
    return out;
  }

  std::vector<std::string> RunLogLines() const {
    std::vector<fs::path> logs = RunLogs();
    if (logs.size() != 1) {
      ADD_FAILURE() << logs.size() << " run log files";
      return {};
    }
    std::ifstream in(logs[0], std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    EXPECT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") << "lines end in CR LF";
    return Lines(text, "\r\n");
  }

  std::unique_ptr<sim::SimMotor> motor;
  fwtest::ScratchDir dir{"fw_classic_"};
  double scale = 1.0;
};

sim::Scenario Motor(int type) {
  sim::Scenario sc;
  sc.bootloaderType = type;
  // As a bootloader of the protocol does: a payload is never given up.
  sc.payloadGapMs = 0;
  sc.serialNumber = 4711;
  sc.memory.push_back({0x1F000, sim::Bytes(16, 0x5A)});
  return sc;
}

// Where the catch is not what a case shows, the motor waits in its
// bootloader: the case then does not hang on the catch's timing.
sim::Scenario InBootloader(int type) {
  sim::Scenario sc = Motor(type);
  sc.startInBootloader = true;
  return sc;
}

PackageBuilder FlashPackage(int type, int hardware, std::uint32_t id, const char* version, int blocks = 8,
                            std::uint16_t dataType = TYPE_DATA) {
  PackageBuilder b;
  b.AddInfo(type, hardware, id, version).AddErase(1);
  for (int i = 0; i < blocks; ++i) {
    const std::uint32_t a = 0x10000u + static_cast<std::uint32_t>(i) * 1024u;
    b.AddData(a, PatternPayload(a, 1024), dataType);
  }
  return b;
}

TEST_F(ClassicUpdate, SuccessUpdatesTheMotorAndWritesTheRunLog) {
  // The knock's acknowledge has 100 clock milliseconds: a slow clock keeps
  // that window open on a loaded machine.
  Scale(2.0);
  StartMotor(Motor(2));
  const std::string package = WritePackage(FlashPackage(2, 1, 0x0204, "M2.04"));
  const platform::ProcessResult r = Run({package, "4"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 1);
  std::vector<std::string> lines = AfterUsage(r.output);
  // A catch pass that fails more than three times reports it; a slow machine may see some.
  lines.erase(std::remove(lines.begin(), lines.end(), "Connecting bootloader... "), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Resetting CPU... ", "Transfering: 0 %", "Transfering: 12 %",
                                             "Transfering: 25 %", "Transfering: 37 %", "Transfering: 50 %",
                                             "Transfering: 62 %", "Transfering: 75 %", "Transfering: 87 %", "Done!",
                                             "Done!", "Update was successfull result = 1"}));
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t a = 0x10000u + static_cast<std::uint32_t>(i) * 1024u;
    EXPECT_EQ(motor->ReadMemory(a, 1024), PatternPayload(a, 1024)) << "block " << i;
  }
  EXPECT_EQ(motor->ReadMemory(0x1F000, 16), sim::Bytes(16, 0xFF)) << "area 1 erased";

  // ORB_<serial>_<stamp>.Log: the stamp is seconds since 1904 plus one, in hex.
  const std::vector<fs::path> logs = RunLogs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = logs[0].filename().string();
  ASSERT_EQ(name.rfind("ORB_4711_", 0), 0u) << name;
  const unsigned long long stamp = std::stoull(name.substr(9, name.size() - 13), nullptr, 16);
  const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr)) + 2082844800ull;
  EXPECT_LE(stamp, now + 1);
  EXPECT_GE(stamp + 600, now);
  const std::vector<std::string> log = RunLogLines();
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(log[0].rfind("File load: " + package + " : ", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("Start bootcatch + transfer:  : ", 0), 0u);
  EXPECT_EQ(log[2].rfind("Start bootcatch sequence:  : ", 0), 0u);
  EXPECT_EQ(log[3], "transfer completed:  : result = 1");
  EXPECT_EQ(log[4].rfind("transfer completed:  : ", 0), 0u);
  for (int i : {0, 1, 2, 4}) EXPECT_TRUE(EndsWithTime(log[static_cast<std::size_t>(i)])) << log[static_cast<std::size_t>(i)];
  EXPECT_EQ(log[5], "TVexLoad log added ->");
  EXPECT_EQ(log[6], "TVexLoad instance created, port openned : COM4");
  EXPECT_EQ(log[7], ".zpk file read: " + package);
  EXPECT_EQ(log.back(), "VL: Thread terminated");
}

TEST_F(ClassicUpdate, FailuresBeforeTheThreadStarts) {
  Scale(10.0);
  StartMotor(Motor(2));
  const std::string good = WritePackage(FlashPackage(2, 1, 0x0204, "M2.04"));
  const std::string badCrc = WritePackage(PackageBuilder(FlashPackage(2, 1, 0x0204, "M2.04")).BreakCrc(3), "crc.zpk");
  const std::string notPackage = WritePackage(PackageBuilder().AddInfo(2, 1, 1, "x").ReverseFirstSync(), "sync.zpk");
  const std::string noInfo =
      WritePackage(PackageBuilder().AddErase(1).AddData(0x10000, PatternPayload(0x10000, 256)), "noinfo.zpk");
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> last;
    int exitCode;
  } rows[] = {
      {"missing file", {"nothere.zpk", "4"}, {"Couldnt find the file: nothere.zpk", "Error occured, result = 16"}, 16},
      {"broken package", {badCrc, "4"}, {"File load error", "Error occured, result = 17"}, 17},
      {"not a package", {notPackage, "4"}, {"File load error", "Error occured, result = 17"}, 17},
      {"package without an info record", {noInfo, "4"}, {"File load error", "Error occured, result = 17"}, 17},
      {"port that cannot be opened", {good, "5"}, {"Please check portnumber unavailable: 5"}, 256 - 11},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const platform::ProcessResult r = Run(row.args);
    EXPECT_EQ(r.exitCode, row.exitCode);
    EXPECT_EQ(AfterUsage(r.output), row.last);
    EXPECT_TRUE(RunLogs().empty()) << "no run log on these roads";
    EXPECT_EQ(motor->BytesHeard(), 0u) << "the motor heard nothing";
  }
}

TEST_F(ClassicUpdate, ThreadThatCannotStartEndsWith15) {
  if (fwtest::kThreadSanitizer) GTEST_SKIP() << "the sanitizer's run-time ends a process whose thread cannot start";
  Scale(10.0);
  StartMotor(Motor(2));
  const std::string package = WritePackage(FlashPackage(2, 1, 0x0204, "M2.04"));
  const platform::ProcessResult r = Run({package, "4"}, true);
  EXPECT_EQ(r.exitCode, 15);
  EXPECT_EQ(Last(AfterUsage(r.output), 2),
            (std::vector<std::string>{"Bootloader catch and Data transfer failed", "Error occured, result = 15"}));
  const std::vector<std::string> log = RunLogLines();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[1].rfind("Start bootcatch + transfer:  : ", 0), 0u) << log[1];
  EXPECT_EQ(log[2].rfind("bootcatch + transfer failed:  : ", 0), 0u) << log[2];
  EXPECT_EQ(log[3], "Kill VL Thread");
  EXPECT_EQ(log[4], "TVexLoad log added ->");
  EXPECT_NE(std::find(log.begin(), log.end(), "Thread closed..."), log.end());
  EXPECT_TRUE(motor->Erases().empty());
}

// A loader whose thread never ran has no serial number, so the kill's first
// save asks the motor; a motor that answers only one of the run's serial reads
// must not split the run's log into two files.
TEST_F(ClassicUpdate, KillWithOneSerialReadUnansweredLeavesOneRunLog) {
  if (fwtest::kThreadSanitizer) GTEST_SKIP() << "the sanitizer's run-time ends a process whose thread cannot start";
  // The clock at its real pace: the read that is answered has its whole reply
  // window on a loaded machine.
  Scale(1.0);
  const std::string package = WritePackage(FlashPackage(2, 1, 0x0204, "M2.04"));
  struct Row {
    const char* what;
    int skip;            // serial reads answered before the one that is not
    const char* prefix;  // of the file name: the first save's serial
    bool answered;       // the one read the motor heard
  } const rows[] = {
      {"the first read answered, the second not", 1, "ORB_4711_", true},
      {"the first read unanswered, the second answered", 0, "ORB_0_", false},
  };
  // A row that fails stops there; the next row still runs.
  auto check = [this](const Row& row, const std::vector<fs::path>& logs) {
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].filename().string().rfind(row.prefix, 0), 0u) << logs[0];
    // The second save appends the loader's log once more, after "Thread closed...".
    const std::vector<std::string> log = RunLogLines();
    const auto kill = std::find(log.begin(), log.end(), "Kill VL Thread");
    const auto closed = std::find(log.begin(), log.end(), "Thread closed...");
    ASSERT_NE(kill, log.end());
    ASSERT_NE(closed, log.end());
    ASSERT_LT(kill, closed);
    const std::vector<std::string> first(kill + 1, closed);
    const std::vector<std::string> second(closed + 1, log.end());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "TVexLoad log added ->");
    EXPECT_EQ(second, first);

    // The name was settled by the first save: the second did not ask again.
    std::vector<bool> reads;
    for (const sim::TelegramRecord& t : motor->Telegrams()) {
      if (t.command == motor::CMD_READ_REGISTER && t.fields.size() >= 2 && t.fields[1] == motor::REG_SERIAL_NUMBER) {
        reads.push_back(t.answered);
      }
    }
    EXPECT_EQ(reads, std::vector<bool>{row.answered});
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& p : RunLogs()) fs::remove(p);
    sim::Scenario sc = Motor(2);
    sc.faults.push_back({sim::Fault::SerialSilent, 1, row.skip});
    StartMotor(sc);
    const platform::ProcessResult r = Run({package, "4"}, true);
    EXPECT_EQ(r.exitCode, 15);
    check(row, RunLogs());
    motor->Stop();
  }
}

TEST_F(ClassicUpdate, MotorThatIsNeverCaughtEndsWith13) {
  Scale(100.0);
  sim::Scenario sc = Motor(2);
  sc.faults.push_back({sim::Fault::Silent, -1, 0});
  StartMotor(sc);
  const std::string package = WritePackage(FlashPackage(2, 1, 0x0204, "M2.04"));
  const std::uint32_t start = platform::GetTickCount();
  const platform::ProcessResult r = Run({package, "4"});
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_EQ(r.exitCode, 13);
  EXPECT_GE(took, 300000u);
  const std::vector<std::string> lines = AfterUsage(r.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Timeout, no response from motor"), lines.end());
  EXPECT_EQ(lines.back(), "Error occured, result = 13");
  const std::vector<std::string> log = RunLogLines();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[3].rfind("Start bootcatch + transfer failed, timeout for start:  : ", 0), 0u) << log[3];
  EXPECT_EQ(log[4], "Kill VL Thread");
  // Saved twice after the thread ended: the loader's log is in it twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "TVexLoad log added ->"), 2);
  EXPECT_NE(std::find(log.begin(), log.end(), "Thread closed..."), log.end());
  EXPECT_EQ(log.back(), "VL: Thread terminated");
}

// A motor that erases slowly and says nothing meanwhile (booter type 0 gives
// no erase progress): 120 s without a progress report end the run.
TEST_F(ClassicUpdate, StalledUpdateEndsWith20) {
  // Each erase answers well inside the reply wait (about 800 ms), so that a
  // loaded machine cannot turn the slow motor into a silent one.
  Scale(8.0);
  sim::Scenario sc = InBootloader(0);
  sc.eraseMs = 100;
  StartMotor(sc);
  // The erases (at least 150 ms each with the pause after every reply) last
  // far beyond the stall, the 30 s the program then waits for its loader and
  // the end of the process. A loader that ran out of erases near the end of
  // that wait would report the end of its run while the process ends, after
  // the program's last line.
  PackageBuilder b;
  b.AddInfo(0, 1, 0x0042, "V1");
  for (int i = 0; i < 2000; ++i) b.AddErase(static_cast<std::uint8_t>(i % 4));
  b.AddData(0x10000, PatternPayload(0x10000, 256));
  const std::string package = WritePackage(b);
  const platform::ProcessResult r = Run({package, "4"});
  EXPECT_EQ(r.exitCode, 20);
  const std::vector<std::string> lines = AfterUsage(r.output);
  const auto stall = std::find(lines.begin(), lines.end(), "No progress in current process, timeout on process");
  ASSERT_NE(stall, lines.end());
  ASSERT_NE(stall + 1, lines.end());
  EXPECT_EQ(*(stall + 1), "Update Stopped:  : result = 0");
  EXPECT_EQ(lines.back(), "Error occured, result = 20");
  // The stall came after about 120 s of erases (the erase itself does not
  // look at the termination request, so the loader went on erasing).
  const std::vector<sim::EraseRecord> erases = motor->Erases();
  ASSERT_GT(erases.size(), 600u);
  const std::vector<std::string> log = RunLogLines();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[3].rfind("Progress timeout, No progress in current process. ", 0), 0u) << log[3];
  EXPECT_NE(std::find(log.begin(), log.end(), "Thread survived..."), log.end()) << "still erasing after the wait";
  EXPECT_TRUE(motor->Writes().size() <= 1u) << "only the link test";
}

// Booter type 4 reports nothing while its catch repeats: a catch of more than
// 120 s is not taken for a stalled update once the bootloader answers.
TEST_F(ClassicUpdate, LongCatchIsNoStall) {
  // Not faster: the block writes' reply waits must keep their margin on a
  // loaded machine (a write header sent again while the motor already takes
  // the payload of the first becomes part of it).
  Scale(10.0);
  sim::Scenario sc = Motor(4);
  sc.resetDelayMs = 130000;
  StartMotor(sc);
  const std::string package = WritePackage(FlashPackage(4, 1, 0x0044, "V1", 2));
  const std::uint32_t start = platform::GetTickCount();
  const platform::ProcessResult r = Run({package, "4"});
  EXPECT_GE(platform::GetTickCount() - start, 130000u);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(AfterUsage(r.output).back(), "Update was successfull result = 1");
  EXPECT_EQ(motor->ReadMemory(0x10400, 1024), PatternPayload(0x10400, 1024));
}

TEST_F(ClassicUpdate, RefusedAndFailedUpdatesEndWith112) {
  Scale(10.0);
  struct Row {
    const char* what;
    sim::Scenario motor;
    PackageBuilder package;
    bool erased;
  };
  sim::Scenario hw = InBootloader(3);
  hw.hardwareType = 3;
  hw.hardwareId = 6;
  sim::Scenario typed = InBootloader(2);
  typed.booterVersion = 50;
  typed.defaultsRecord = sim::DefaultsRecordKind::Current;
  typed.motorType = 12;
  sim::Scenario defective = InBootloader(2);
  defective.booterVersion = 50;
  sim::Scenario failing = InBootloader(2);
  failing.faults.push_back({sim::Fault::FlashWriteError, 1, 2});
  std::vector<Row> rows;
  rows.push_back({"Incompatible hardware!", hw, FlashPackage(3, 3, 0x33, "V1"), false});
  rows.push_back({"Error! Wrong firmware selected for the current motortype", typed,
                  FlashPackage(2, 1, 0x00018000u, "V1", 8, TYPE_RM4), false});
  rows.push_back({"Flash memory defective!", defective, FlashPackage(2, 1, 0x00038000u, "V1", 8, TYPE_RM4), false});
  rows.push_back({"flash write error", failing, FlashPackage(2, 1, 0x0204, "M2.04"), true});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StartMotor(row.motor);
    const std::string package = WritePackage(row.package);
    for (const fs::path& p : RunLogs()) fs::remove(p);
    const platform::ProcessResult r = Run({package, "4"});
    EXPECT_EQ(r.exitCode, 112);
    const std::vector<std::string> lines = AfterUsage(r.output);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "operation failed somehow... status =" +
                                                        std::to_string(row.motor.bootloaderType)),
              lines.end());
    EXPECT_EQ(Last(lines, 3), (std::vector<std::string>{"Update was NOT successfull ",
                                                        "transfer stopped:  : result = -1",
                                                        "Error occured, result = 112"}));
    EXPECT_EQ(!motor->Erases().empty(), row.erased);
    if (!row.erased) {
      EXPECT_TRUE(motor->Writes().empty());
      EXPECT_EQ(motor->ReadMemory(0x1F000, 16), sim::Bytes(16, 0x5A)) << "the flash is as it was";
    }
    const std::vector<std::string> log = RunLogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "Kill VL Thread"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Thread closed..."), log.end());
    motor->Stop();
  }
}

TEST_F(ClassicUpdate, ProgramDataOfTheOtherKindEndsWith17BeforeAnyErase) {
  Scale(10.0);
  StartMotor(InBootloader(0));
  const std::string package = WritePackage(FlashPackage(0, 1, 0x42, "V1", 4, TYPE_RM4));
  const platform::ProcessResult r = Run({package, "4"});
  EXPECT_EQ(r.exitCode, 17);
  const std::vector<std::string> lines = AfterUsage(r.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "File load error"), lines.end());
  EXPECT_EQ(lines.back(), "Error occured, result = 17");
  EXPECT_TRUE(motor->Erases().empty());
  EXPECT_TRUE(motor->Writes().empty());
}

TEST_F(ClassicUpdate, LogFlagAndAnUnwritableLogFile) {
  // Each bootloader reply has some 400 clock milliseconds (800 once the
  // flash work begins) to arrive. One that misses its window comes in front
  // of the next request's reply, which the loader then refuses and ends the
  // update on: a slow clock keeps those windows open on a loaded machine.
  Scale(2.0);
  StartMotor(InBootloader(2));
  const std::string package = WritePackage(FlashPackage(2, 1, 0x0204, "M2.04", 2));
  // Argument 4 other than 1: no run log.
  platform::ProcessResult r = Run({package, "4", "0", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(RunLogs().empty());
  motor->Stop();

  // Folders where the log files of the next minutes would go: the save fails,
  // the program says so, and the update's result stands.
  StartMotor(InBootloader(2));
  const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr)) + 2082844800ull;
  for (unsigned long long s = now - 5; s < now + 300; ++s) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%08llX", s);
    // The serial comes from the motor's firmware after the update, or is 0 when it did not answer.
    for (const char* serial : {"4711", "0"}) fs::create_directory(dir / ("ORB_" + std::string(serial) + "_" + hex + ".Log"));
  }
  r = Run({package, "4", "0", "1"});
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> lines = AfterUsage(r.output);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Warning: the run log could not be written to ", 0), 0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "Update was successfull result = 1");
}

// The loader only ever reports its abort (status 10) followed by its end of
// run (8 or 9); a stand-in that reports the abort alone shows what the
// driver does with it.
class AbortOnly : public TVexLoad {
 public:
  explicit AbortOnly(TSerCom* port) : TVexLoad(0, port, OnLoaderStatus) {}
  ~AbortOnly() override { StopThread(); }

 protected:
  void Execute() override {
    Status(LS_ABORT, 0);
    while (!Terminated()) platform::Sleep(1);
  }
};

TEST_F(ClassicUpdate, AbortWithoutResultEndsWith0) {
  Scale(10.0);
  StartMotor(Motor(2));
  ASSERT_TRUE(platform::MapPortToDevice(4, motor->SlavePath()));
  PackagePath = WritePackage(FlashPackage(2, 1, 0x0204, "M2.04"));
  DoneFlag = false;
  AbortFlag = false;
  ResultCode = 0;
  NoLogFlag = true;
  testing::internal::CaptureStdout();
  const int result = ClassicUpdateRoad({"Flashwright", PackagePath, "4"}, 4,
                                       [](TSerCom* port) { return std::make_shared<AbortOnly>(port); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Lines(out), (std::vector<std::string>{"ABORT ABORT ABORT!!!", "Error occured, result = 0"}));
  EXPECT_EQ(CurrentLoader.load(), nullptr) << "the road forgets the loader it released";
  NoLogFlag = false;
}

}  // namespace

namespace {

// The loader ends a run whose FPGA image came out with the wrong checksum in
// ST_DONE, so its "done" report follows the checksum error: the failure stays.
TEST(StatusSink, FpgaChecksumErrorStaysAFailureThroughTheDoneReport) {
  DoneFlag = false;
  AbortFlag = false;
  ResultCode = 0;
  testing::internal::CaptureStdout();
  OnLoaderStatus(0, MSG_LOADER_STATUS, LS_FPGA_CHECKSUM, 0);
  OnLoaderStatus(0, MSG_LOADER_STATUS, LS_DONE, 7);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "FPGA checksum error, flashed image has wrong checksum.  0\nDone!\n");
  EXPECT_EQ(ResultCode.load(), -112);
  EXPECT_TRUE(DoneFlag.load());
  EXPECT_TRUE(AbortFlag.load());
  // A plain done report still means success.
  ResultCode = 0;
  testing::internal::CaptureStdout();
  OnLoaderStatus(0, MSG_LOADER_STATUS, LS_DONE, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ResultCode.load(), 1);
  DoneFlag = false;
  AbortFlag = false;
  ResultCode = 0;
}

}  // namespace

namespace {

TEST(RunLogFile, NameOfSerialAndStamp) {
  EXPECT_EQ(RunLogFileName("/w", 4711, 0xE7459451ull), "/w/ORB_4711_E7459451.Log");
  EXPECT_EQ(RunLogFileName("/w", 0, 0x1234ull), "/w/ORB_0_00001234.Log") << "at least 8 digits";
  EXPECT_EQ(RunLogFileName("/w", 7, 0x1ABCDEF012ull), "/w/ORB_7_1ABCDEF012.Log") << "more when needed";
  // Taken once per process.
  EXPECT_EQ(RunLogStamp(), RunLogStamp());
}

}  // namespace
