// The console front end in-process: the status sink row by row, the kill of a
// loader thread that will not end, and the serial number the run log is named
// after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/LoaderPeer.h"
#include "tests/Scratch.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace fs = std::filesystem;

namespace {

// The run log is written to the current folder: the case runs in a scratch
// folder of its own and goes back afterwards.
struct InFolder {
  explicit InFolder(const fs::path& folder) : before(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(before, ec);
  }
  fs::path before;
};

std::vector<fs::path> RunLogFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ORB_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".Log") out.push_back(e.path());
  }
  return out;
}

std::vector<std::string> FileLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find("\r\n", from);
    if (end == std::string::npos) break;
    out.push_back(text.substr(from, end - from));
    from = end + 2;
  }
  return out;
}

// The front end's process-wide state as it is at start-up.
void FreshFrontEnd() {
  DoneFlag = false;
  AbortFlag = false;
  ResultCode = 0;
  NoLogFlag = false;
  RunLogClosed = false;
  RunLog.Clear();
  RunLogSerial.reset();
  CurrentLoader = nullptr;
}

// ---------------------------------------------------------------------------
// The status sink: one row per report, with what it prints, the flags and
// result it leaves, whether it refreshes the stall timer, and its run-log line.

struct SinkRow {
  const char* what;
  unsigned message;
  int status;
  std::intptr_t value;
  const char* line;  // console output, "" for none
  std::int32_t result;
  bool done;
  bool abort;
  bool tick;            // the stall timer is refreshed
  const char* logLine;  // added to the run log, "" for none
};

constexpr std::int32_t kEarlier = 77;  // a result reported before the row
// Checksum 0xFFFF, status 1, countdown 600, as the FPGA watch builds it in 32 bits.
constexpr std::uint32_t kFpgaFailure = 0xFFFFu * 65536u + 1u * 256u + 600u;
const char* const kMissingHw = ".Zpk file is missing support for the HW attached, possibly due to missing FPGA code.";

TEST(StatusSink, EveryReportAsItsRowSays) {
  const SinkRow rows[] = {
      {"1", 0x401, 1, 0, "Resetting CPU... \n", kEarlier, false, false, true, ""},
      {"2", 0x401, 2, 0, "Connecting bootloader... \n", kEarlier, false, false, true, ""},
      {"6 at 0", 0x401, 6, 0, "Transfering: 0 %\n", kEarlier, false, false, false, ""},
      {"6 at 1", 0x401, 6, 1, "Transfering: 1 %\n", kEarlier, false, false, true, ""},
      {"6 below 0", 0x401, 6, -3, "Transfering: -3 %\n", kEarlier, false, false, false, ""},
      {"8", 0x401, 8, 5, "Done!\n", 1, true, false, false, ""},
      {"9", 0x401, 9, 2, "operation failed somehow... status =2\n", -1, true, true, false, ""},
      {"10 keeps the result", 0x401, 10, 0, "ABORT ABORT ABORT!!!\n", kEarlier, true, true, false, ""},
      {"11 at 0", 0x401, 11, 0, "Progress: [EPP] 0 %\n", kEarlier, false, false, false, ""},
      {"11 at 40", 0x401, 11, 40, "Progress: [EPP] 40 %\n", kEarlier, false, false, true, ""},
      {"12 at 0", 0x401, 12, 0, "Erasing flash progress: 0 %\n", kEarlier, false, false, false, ""},
      {"12 at 55", 0x401, 12, 55, "Erasing flash progress: 55 %\n", kEarlier, false, false, true, ""},
      {"13", 0x401, 13, 0, "Testing connection...\n", kEarlier, false, false, true, ""},
      {"14 at 0", 0x401, 14, 0, "Writing flash progress: 0 %\n", kEarlier, false, false, false, ""},
      {"14 at 30", 0x401, 14, 30, "Writing flash progress: 30 %\n", kEarlier, false, false, true, ""},
      {"100", 0x401, 100, 0, "Writing flash progress: 0 %\n", kEarlier, false, false, false, ""},
      {"101 at 0", 0x401, 101, 0, "Writing flash progress: 0 %\n", kEarlier, false, false, false, ""},
      {"101 at 50", 0x401, 101, 50, "Writing flash progress: 50 %\n", kEarlier, false, false, true, ""},
      {"102 read as a signed 32-bit value", 0x401, 102, static_cast<std::intptr_t>(kFpgaFailure),
       "FPGA update error-64680\n", -100, true, true, false, ""},
      {"102 positive", 0x401, 102, 0x12340114, "FPGA update error305398036\n", -100, true, true, false, ""},
      {"103", 0x401, 103, 0, "FPGA checksum error, flashed image has wrong checksum.  0\n", -112, true, true, false, ""},
      {"104 of a MAX10", 0x401, 104, 0x10, ".zpk file is not supporting the current HW\n", 0x8010, true, true, false,
       kMissingHw},
      {"5 has no row", 0x401, 5, 0, "", kEarlier, false, false, false, ""},
      {"7 has no row", 0x401, 7, 0, "", kEarlier, false, false, false, ""},
      {"an unknown status", 0x401, 3, 9, "", kEarlier, false, false, false, ""},
      {"the info message", 0x402, 8, 0, "", kEarlier, false, false, false, ""},
      {"another message with status 8", 0x400, 8, 0, "", kEarlier, false, false, false, ""},
      {"another message with status 104", 0x403, 104, 0x10, "", kEarlier, false, false, false, ""},
      {"another message with status 1", 0x501, 1, 0, "", kEarlier, false, false, false, ""},
  };
  for (const SinkRow& row : rows) {
    SCOPED_TRACE(row.what);
    FreshFrontEnd();
    ResultCode = kEarlier;
    // A stall timer last refreshed long ago.
    const std::uint32_t stale = platform::GetTickCount() - 1000000u;
    LastProgressTick = stale;
    testing::internal::CaptureStdout();
    OnLoaderStatus(0, row.message, row.status, row.value);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, row.line);
    EXPECT_EQ(ResultCode.load(), row.result);
    EXPECT_EQ(DoneFlag.load(), row.done);
    EXPECT_EQ(AbortFlag.load(), row.abort);
    EXPECT_EQ(LastProgressTick.load() != stale, row.tick);
    const std::vector<std::string> log = RunLog.Lines();
    if (std::string(row.logLine).empty()) {
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(log, std::vector<std::string>{row.logLine});
    }
  }
  FreshFrontEnd();
}

// ---------------------------------------------------------------------------
// A loader thread that does not end when it is told to.

constexpr std::uint8_t kLateByte = 0x5A;

// Reports a failure, then goes on (ignoring every termination request) until
// the test lets it go; then it puts one byte on its port and ends. Should no
// test let it go, it ends by itself after a while of real time.
class StubbornLoad : public TVexLoad {
 public:
  explicit StubbornLoad(TSerCom* port) : TVexLoad(0, port, OnLoaderStatus) {}
  ~StubbornLoad() override { StopThread(); }
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};

 protected:
  void Execute() override {
    Status(LS_FAILED, 0);
    const auto start = std::chrono::steady_clock::now();
    while (!release && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) platform::Sleep(1);
    try {
      if (release) {
        SerialPort()->PutByte(kLateByte);
        SerialPort()->Send();
      }
    } catch (...) {
    }
    ended = true;
  }
};

class LoaderThatDoesNotEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.ok);
    ASSERT_TRUE(dir.Ok());
    FreshFrontEnd();
    // The bound of the wait for the thread passes on a fast clock.
    platform::SetClockScale(fwtest::ClockSpeedUp(100.0));
  }
  void TearDown() override {
    platform::SetClockScale(1.0);
    FreshFrontEnd();
  }

  bool LineHears(std::uint8_t b, int realMs) {
    std::uint8_t buffer[64];
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(realMs)) {
      if (!line.pty.WaitReadable(10)) continue;
      const int got = line.pty.ReadSome(buffer, sizeof buffer);
      if (got > 0 && std::find(buffer, buffer + got, b) != buffer + got) return true;
    }
    return false;
  }

  loadertest::MappedPty line;
  fwtest::ScratchDir dir{"fw_frontend_"};
};

TEST_F(LoaderThatDoesNotEnd, KillGivesUpAfterItsBoundAndSavesTheLogWithoutThePort) {
  InFolder here(dir.path);
  TSerCom port(loadertest::kTestPort, 19200, 8192);
  StubbornLoad loader(&port);
  loader.Start();
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(KillLoaderThread(&loader), -1);
  EXPECT_GE(platform::GetTickCount() - start, kLoaderStopTimeoutMs);
  EXPECT_FALSE(loader.Finished());
  EXPECT_TRUE(RunLogClosed.load());

  const std::vector<std::string> log = RunLog.Lines();
  EXPECT_EQ(log, (std::vector<std::string>{"Kill VL Thread", "Thread survived...", "TVexLoad log added ->",
                                           "TVexLoad instance created, port openned : COM41"}));
  // Saved once, named with serial 0: the port was still the thread's.
  const std::vector<fs::path> files = RunLogFiles(dir.path);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("ORB_0_", 0), 0u) << files[0];
  EXPECT_EQ(FileLines(files[0]), log);
  EXPECT_FALSE(LineHears(0x50, 50)) << "no register read on the loader's port";

  loader.release = true;
  ASSERT_TRUE(loader.WaitFor(20000));
}

TEST_F(LoaderThatDoesNotEnd, ClassicRoadKeepsItsLoaderAndPortAlive) {
  InFolder here(dir.path);
  fwtools::PackageBuilder package;
  package.AddInfo(2, 1, 0x0204, "M2.04").AddErase(1).AddData(0x10000, fwtools::PatternPayload(0x10000, 256));
  PackagePath = (dir / "update.zpk").string();
  ASSERT_TRUE(package.WriteFile(PackagePath));

  std::weak_ptr<StubbornLoad> made;
  testing::internal::CaptureStdout();
  const int result = ClassicUpdateRoad({"Flashwright", PackagePath, std::to_string(loadertest::kTestPort)},
                                       loadertest::kTestPort, [&made](TSerCom* port) {
                                         auto loader = std::make_shared<StubbornLoad>(port);
                                         made = loader;
                                         return loader;
                                       });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 112);
  EXPECT_NE(out.find("operation failed somehow... status =0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error occured, result = 112\n"), std::string::npos) << out;
  const std::vector<std::string> log = RunLog.Lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Thread survived..."), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "Thread closed..."), log.end());

  // The road has returned with the thread still running on its objects.
  const std::shared_ptr<StubbornLoad> loader = made.lock();
  ASSERT_NE(loader, nullptr) << "the loader was freed under its running thread";
  EXPECT_FALSE(loader->Finished());
  loader->release = true;
  EXPECT_TRUE(LineHears(kLateByte, 5000)) << "the thread's port is still open";
  ASSERT_TRUE(loader->WaitFor(20000));
  EXPECT_TRUE(loader->ended.load());
}

// ---------------------------------------------------------------------------
// The serial number in the run log's name: the loader's, or read from the
// motor (register 152 of address 255) when the loader has none and its
// thread no longer uses the port; settled by the run's first save.

class SerialLoad : public TVexLoad {
 public:
  SerialLoad(TSerCom* port, int serial) : TVexLoad(0, port, nullptr) { serialNumber = serial; }
};

TEST(RunLogSerial, ReadFromTheMotorOnlyWhenTheLoaderHasNone) {
  struct Row {
    const char* what;
    int loaderSerial;
    bool portFree;
    bool motorSilent;
    std::string prefix;  // of the file name
    std::size_t reads;   // of register 152, over both saves
  } const rows[] = {
      {"loader without a serial, port free", 0, true, false, "ORB_4711_", 1},
      {"loader without a serial, silent motor", 0, true, true, "ORB_0_", 1},
      {"loader without a serial, port still the thread's", 0, false, false, "ORB_0_", 0},
      {"loader with a serial", 99, true, false, "ORB_99_", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fwtest::ScratchDir dir("fw_runlog_");
    ASSERT_TRUE(dir.Ok());
    InFolder here(dir.path);
    FreshFrontEnd();
    sim::Scenario sc;
    sc.serialNumber = 4711;
    if (row.motorSilent) sc.faults.push_back({sim::Fault::Silent, -1, 0});
    sim::SimMotor simMotor(sc);
    ASSERT_TRUE(simMotor.Start());
    ASSERT_TRUE(platform::MapPortToDevice(45, simMotor.SlavePath()));
    TSerCom port(45, 19200, 8192);
    // A motor that answers gets the port's widest reply window, so that a
    // loaded machine cannot turn its answer into silence.
    if (!row.motorSilent) port.SetTimeoutFactor(10);
    SerialLoad loader(&port, row.loaderSerial);

    // Two saves, as a kill makes them: one file, named by the first.
    EXPECT_TRUE(SaveRunLog(&loader, row.portFree));
    EXPECT_TRUE(SaveRunLog(&loader, row.portFree));
    const std::vector<fs::path> files = RunLogFiles(dir.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind(row.prefix, 0), 0u) << files[0];
    EXPECT_EQ(FileLines(files[0]), RunLog.Lines());
    std::size_t reads = 0;
    for (const sim::TelegramRecord& t : simMotor.Telegrams()) {
      reads += t.command == motor::CMD_READ_REGISTER && t.fields.size() >= 2 && t.fields[0] == 0xFF && t.fields[1] == 152;
    }
    EXPECT_EQ(reads, row.reads);
    simMotor.Stop();
  }
  FreshFrontEnd();
}

}  // namespace
