// The library road of the console program end to end: Flashwright loads
// libParamvault.so from its own folder and updates the motorsim program's
// third-generation or netX90 motor through it; each exit code of the road
// comes from a fault switch of the motor or a bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/Dllhandler.h"
#include "modbus/Common_defines.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/BuiltProgram.h"
#include "tests/FileText.h"
#include "tests/Scratch.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using fwtest::ReadText;

Bytes Payload(std::size_t n, unsigned seed) {
  Bytes out(n);
  std::uint32_t x = 0x13579BDFu ^ seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A package with the motor image, the application and defaults of every
// module type, and the shared minimum and maximum settings.
fwtools::PackageBuilder NetxPackage() {
  fwtools::PackageBuilder b;
  b.Add(TYPE_INFO, 10, 1, Payload(40, 1));
  b.AddErase(3);
  b.AddData(0x08004000u, Payload(2500, 2), TYPE_RM4);
  unsigned seed = 10;
  for (std::uint16_t app : {BT_EI, BT_EC, BT_EL, BT_EP, BT_ES}) b.Add(app, 0, 0, Payload(900, ++seed));
  for (std::uint16_t defaults : {BT_DEFAULT_EI, BT_DEFAULT_EC, BT_DEFAULT_EL, BT_DEFAULT_EP, BT_DEFAULT_ES}) {
    b.Add(defaults, 0, 0, Payload(100, ++seed));
  }
  b.Add(BT_DEFAULT_MIN, 0, 0, Payload(150, 30));
  b.Add(BT_DEFAULT_MAX, 0, 0, Payload(150, 31));
  return b;
}

// One start of flashing as the motor saw it (motorsim's --save-modbus-files).
struct MotorJob {
  int fileType = 0;
  std::size_t received = 0;  // bytes the motor had received
  unsigned crc = 0;          // their CRC-16/MODBUS
  bool accepted = false;
  std::string end;           // done, cut, restarted, flashing, not-started
  unsigned endPerMille = 0;
  bool watched = false;      // the program read its progress once it had ended as done
};

// One register write the motor took (motorsim's --save-modbus-writes).
struct MotorWrite {
  int reg = 0;
  std::uint32_t value = 0;
  bool whileFlashing = false;  // a flash job of the motor was under way
};

struct RoadResult {
  platform::ProcessResult program;
  platform::ProcessResult sim;
  bool simReady = false;
  std::string simLog;  // motorsim's byte log
  std::vector<MotorJob> jobs;
  std::vector<MotorWrite> writes;
};

class LibraryRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    usage = ReadText(fs::path(FW_SOURCE_DIR) / "tests" / "golden" / "usage.txt");
    ASSERT_FALSE(usage.empty());
    ASSERT_TRUE(NetxPackage().WriteFile((dir / "netx.zpk").string()));
  }

  // motorsim with the options for `clockMs` of the clock (and a margin), the
  // program with its arguments on COM4, both on the same clock.
  RoadResult Run(std::vector<std::string> simOptions, const std::vector<std::string>& args, double wantedScale,
                 std::uint32_t clockMs) {
    const double scale = fwtest::ClockSpeedUp(wantedScale);
    const std::string tag = std::to_string(std::random_device{}()) + "_" + std::to_string(platform::GetTickCount64());
    const std::string link = (dir / ("motor_" + tag)).string();
    const std::string logPath = link + ".log";
    const int seconds = static_cast<int>(std::ceil(clockMs / 1000.0 / scale)) + 2;
    const std::string jobsPath = link + ".jobs";
    const std::string writesPath = link + ".writes";
    std::vector<std::string> simArgs = {"--link", link, "--log", logPath, "--save-modbus-files", jobsPath,
                                        "--save-modbus-writes", writesPath, "--seconds", std::to_string(seconds)};
    simArgs.insert(simArgs.end(), simOptions.begin(), simOptions.end());
    RoadResult r;
    std::thread runner([&] {
      r.sim = platform::RunProcess(fwtest::BuiltProgram("motorsim"), simArgs,
                                   {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(scale)}}, "", 900000);
    });
    for (int i = 0; i < 2000 && !r.simReady; ++i) {
      r.simReady = platform::FileExists(link);
      if (!r.simReady) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r.simReady) r.program = RunProgram(args, link, scale);
    // The motor's work is done: removing its link ends motorsim.
    std::error_code ec;
    fs::remove(link, ec);
    runner.join();
    r.simLog = ReadText(logPath);
    std::istringstream jobs(ReadText(jobsPath));
    std::string line;
    while (std::getline(jobs, line)) {
      std::istringstream f(line);
      MotorJob job;
      unsigned announced = 0;
      int accepted = 0, watched = 0;
      f >> job.fileType >> announced >> job.received >> std::hex >> job.crc >> std::dec >> accepted >> job.end >>
          job.endPerMille >> watched;
      job.accepted = accepted != 0;
      job.watched = watched != 0;
      r.jobs.push_back(job);
    }
    std::istringstream writes(ReadText(writesPath));
    while (std::getline(writes, line)) {
      std::istringstream f(line);
      MotorWrite w;
      unsigned timeMs = 0;
      int flashing = 0;
      f >> timeMs >> w.reg >> std::hex >> w.value >> std::dec >> flashing;
      w.whileFlashing = flashing != 0;
      r.writes.push_back(w);
    }
    return r;
  }

  platform::ProcessResult RunProgram(const std::vector<std::string>& args, const std::string& com4, double scale,
                                     const std::string& program = fwtest::BuiltProgram("Flashwright")) {
    return platform::RunProcess(program, args, {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(scale)}, {"COM4", com4}},
                                dir.path.string(), 900000);
  }

  static std::vector<std::string> G3Motor(int type = 0x7E) {
    return {"--modbus", std::to_string(type), "--baud", "115200", "--flash-time", "1200", "--module-reset", "300"};
  }

  fwtest::ScratchDir dir{"fw_libroad_"};
  std::string usage;
};

const char* const kSuccessEnd = "Progresss : 1000\n*** DONE *** \n*** Result = 1\n*** Success *** 1\n";

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

struct SuccessRow {
  const char* name;
  int motorType;
  std::vector<std::string> args;  // after the package name and the port
  bool motorImage;                // the motor image reaches the motor
  unsigned appSeed;               // the module application that reaches it (NetxPackage's seed), 0 none
};
void PrintTo(const SuccessRow& r, std::ostream* os) { *os << r.name; }

// What the program sent, from motorsim's byte log ("<ms> H>M <hex> <baud>").
Bytes ProgramBytes(const std::string& log) {
  std::istringstream lines(log);
  Bytes heard;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string time, direction, hex;
    f >> time >> direction >> hex;
    if (direction == "H>M") heard.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
  }
  return heard;
}

bool Contains(const Bytes& heard, const Bytes& part) {
  return std::search(heard.begin(), heard.end(), part.begin(), part.end()) != heard.end();
}

class LibraryRoadUpdates : public LibraryRoad, public ::testing::WithParamInterface<SuccessRow> {};

TEST_P(LibraryRoadUpdates, EndsWithSuccessAndExitCodeOne) {
  const SuccessRow& row = GetParam();
  std::vector<std::string> args = {"netx.zpk", "4"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  const RoadResult r = Run(G3Motor(row.motorType), args, 4, 30000);
  ASSERT_TRUE(r.simReady);
  EXPECT_EQ(r.program.exitCode, 1) << r.program.output.substr(usage.size());
  ASSERT_EQ(r.program.output.compare(0, usage.size(), usage), 0);
  const std::string road = r.program.output.substr(usage.size());
  EXPECT_EQ(road.rfind("Progresss : -1\n", 0), 0u) << road;
  EXPECT_TRUE(EndsWith(road, std::string("Progresss : 1000\n") + kSuccessEnd)) << road;
  // Download progress in per mille on the way.
  bool between = false;
  std::istringstream lines(road);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Progresss : ", 0) != 0) continue;
    const int p = std::stoi(line.substr(12));
    between = between || (p > 0 && p < 1000);
  }
  EXPECT_TRUE(between) << road;
  EXPECT_EQ(r.sim.exitCode, 0);
  const Bytes heard = ProgramBytes(r.simLog);
  const Bytes rm4 = Payload(2500, 2);
  EXPECT_EQ(Contains(heard, Bytes(rm4.begin(), rm4.begin() + 1024)), row.motorImage);
  for (unsigned seed = 11; seed <= 15; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(Contains(heard, Payload(900, seed)), seed == row.appSeed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileAndModuleTypes, LibraryRoadUpdates,
    // Seeds of NetxPackage's applications: 11 EtherNet/IP, 12 EtherCAT, 13 POWERLINK, 14 PROFINET, 15 Sercos.
    ::testing::Values(SuccessRow{"MotorFirmware", 0x7E, {"0", "0", "1"}, true, 0},
                      SuccessRow{"MotorFirmwareOfTheOtherMotorType", 0x31, {"0", "0", "1"}, true, 0},
                      SuccessRow{"ModuleApplication", 0x7E, {"0", "0", "28"}, false, 12},
                      SuccessRow{"EverythingEthernetIP", 0x7E, {"0", "0", "255", "52"}, true, 11},
                      SuccessRow{"EverythingEtherCAT", 0x7E, {"0", "0", "255", "53"}, true, 12},
                      SuccessRow{"EverythingPowerlink", 0x7E, {"0", "0", "255", "54"}, true, 13},
                      SuccessRow{"EverythingProfinet", 0x7E, {"0", "0", "255", "55"}, true, 14},
                      SuccessRow{"EverythingSercos", 0x7E, {"0", "0", "255", "58"}, true, 15}),
    [](const ::testing::TestParamInfo<SuccessRow>& p) { return std::string(p.param.name); });

// Every file of the package reached the motor: the byte log holds each
// file's payload, cut into chunks of at most 1024 bytes.
TEST_F(LibraryRoad, TheMotorHearsTheModulesDefaultsAndTheMotorImageInChunks) {
  const RoadResult r = Run(G3Motor(), {"netx.zpk", "4", "0", "0", "255", "55"}, 4, 30000);
  ASSERT_TRUE(r.simReady);
  EXPECT_EQ(r.program.exitCode, 1);
  const Bytes heard = ProgramBytes(r.simLog);
  // Defaults of NetxPackage: 16 EtherNet/IP ... 19 PROFINET, 20 Sercos; minimum 30, maximum 31.
  EXPECT_TRUE(Contains(heard, Payload(100, 19)));
  EXPECT_FALSE(Contains(heard, Payload(100, 17)));
  EXPECT_TRUE(Contains(heard, Payload(150, 30)));
  EXPECT_TRUE(Contains(heard, Payload(150, 31)));
  // The motor image in chunks of at most 1024 bytes.
  const Bytes rm4 = Payload(2500, 2);
  EXPECT_TRUE(Contains(heard, Bytes(rm4.begin() + 1024, rm4.begin() + 2048)));
  EXPECT_TRUE(Contains(heard, Bytes(rm4.begin() + 2048, rm4.end())));
  EXPECT_FALSE(Contains(heard, Bytes(rm4.begin() + 1000, rm4.begin() + 1100))) << "a chunk ends at 1024 bytes";
}

struct FailureRow {
  const char* name;
  std::vector<std::string> simOptions;  // after the motor's own
  std::vector<std::string> args;        // after the port
  double scale;
  std::uint32_t clockMs;
  std::string end;  // the last lines of the output
  int exitCode;     // as the shell sees it
};
void PrintTo(const FailureRow& r, std::ostream* os) { *os << r.name; }

class LibraryRoadFailures : public LibraryRoad, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(LibraryRoadFailures, ExitCodeAndLastLines) {
  const FailureRow& row = GetParam();
  std::vector<std::string> sim = G3Motor();
  sim.insert(sim.end(), row.simOptions.begin(), row.simOptions.end());
  std::vector<std::string> args = {"netx.zpk", "4"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  const RoadResult r = Run(sim, args, row.scale, row.clockMs);
  ASSERT_TRUE(r.simReady);
  EXPECT_EQ(r.program.exitCode, row.exitCode);
  ASSERT_EQ(r.program.output.compare(0, usage.size(), usage), 0);
  const std::string road = r.program.output.substr(usage.size());
  EXPECT_TRUE(EndsWith(road, row.end)) << road;
}

const char* const kFailed = "*** !!! FAILED !!! *** \n*** Result = ";

INSTANTIATE_TEST_SUITE_P(
    ExitCodes, LibraryRoadFailures,
    ::testing::Values(
        // The library's failure codes, negated.
        FailureRow{"MotorSilent", {"--fault", "silent"}, {"0", "0", "1"}, 4, 10000,
                   std::string(kFailed) + "-49\n", 256 - 49},
        FailureRow{"FirmwareWithoutTheModbusRoad", {"--fault", "status-no-boot-switch"}, {"0", "0", "1"}, 4, 10000,
                   std::string(kFailed) + "-23\n", 256 - 23},
        FailureRow{"FlashingRefused", {"--fault", "modbus-refuse-flashing"}, {"0", "0", "1"}, 4, 20000,
                   std::string(kFailed) + "-20\n", 256 - 20},
        // A start the library refuses ends the road with the start's result.
        FailureRow{"ModuleTypeTheLibraryRefuses", {}, {"0", "0", "255", "56"}, 4, 5000,
                   std::string(kFailed) + "-2\n", 256 - 2},
        // Progress that stops changing ends the road after its bound. Two
        // minutes of the clock, ten times as fast: the motor's register reads
        // keep time-outs that a loaded machine still meets (one read that
        // runs out ends the download with 49).
        FailureRow{"FlashingThatHangs", {"--fault", "modbus-flashing-hangs"}, {"0", "0", "1"}, 10, 150000,
                   std::string(kFailed) + "-47\n", 256 - 47}),
    [](const ::testing::TestParamInfo<FailureRow>& p) { return std::string(p.param.name); });

// A motor that drops out of every transfer hears the announcement of the
// motor image three times; then the road ends with the download's own code.
TEST_F(LibraryRoad, ADownloadThatBreaksOffEveryTimeIsStartedThreeTimes) {
  std::vector<std::string> sim = G3Motor();
  sim.insert(sim.end(), {"--fault", "modbus-drop-out"});
  const RoadResult r = Run(sim, {"netx.zpk", "4", "0", "0", "1"}, 4, 40000);
  ASSERT_TRUE(r.simReady);
  EXPECT_EQ(r.program.exitCode, 256 - 49);
  EXPECT_TRUE(EndsWith(r.program.output, std::string(kFailed) + "-49\n")) << r.program.output.substr(usage.size());
  const Bytes heard = ProgramBytes(r.simLog);
  const Bytes initiate = {static_cast<std::uint8_t>(modbusif::DEFAULT_SLAVE_ADDRESS),
                          modbusif::FC_INITIATE_FILE_TRANSFER, 0x00, 0x07, MOTOR_FIRMWARE};
  std::size_t initiates = 0;
  for (auto at = heard.begin(); (at = std::search(at, heard.end(), initiate.begin(), initiate.end())) != heard.end();
       ++at) {
    ++initiates;
  }
  EXPECT_EQ(initiates, 3u);
}

// A port that cannot be opened ends the road with "COM port error" within
// seconds, not after the road's stall limit.
TEST_F(LibraryRoad, AMissingPortEndsTheRoadWith48WithinSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunProgram({"netx.zpk", "4", "0", "0", "1"}, "/nonexistent/com4", 1);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(seconds.count(), 10);
  EXPECT_EQ(r.exitCode, 256 - 48);
  EXPECT_TRUE(EndsWith(r.output, std::string(kFailed) + "-48\n")) << r.output.substr(usage.size());
}

// The Modbus manager's last code is the cause of a failure; and input left
// from an earlier exchange does not spoil the next.
INSTANTIATE_TEST_SUITE_P(
    ModbusManager, LibraryRoadFailures,
    ::testing::Values(FailureRow{"RefusedInitiate", {"--fault", "modbus-refuse-initiate"}, {"0", "0", "1"}, 4, 20000,
                                 std::string(kFailed) + "-37\n", 256 - 37}),
    [](const ::testing::TestParamInfo<FailureRow>& p) { return std::string(p.param.name); });

TEST_F(LibraryRoad, AModuleThatSendsAStrayByteWhileItRestartsIsUpdated) {
  std::vector<std::string> sim = G3Motor();
  sim.insert(sim.end(), {"--fault", "modbus-stray-byte"});
  // At half the usual speed, so that the byte is not lost by chance: a read
  // that runs out between two bytes (a reply late on a loaded machine) drops
  // what it took, the stray byte with it.
  const RoadResult r = Run(sim, {"netx.zpk", "4", "0", "0", "28"}, 2, 30000);
  ASSERT_TRUE(r.simReady);
  EXPECT_EQ(r.program.exitCode, 1) << r.program.output.substr(usage.size());
  EXPECT_TRUE(EndsWith(r.program.output, kSuccessEnd)) << r.program.output.substr(usage.size());
  // The module's application (EtherCAT, NetxPackage's seed 12) reached it.
  EXPECT_TRUE(Contains(ProgramBytes(r.simLog), Payload(900, 12)));
}

// ---- One bad reply, a refusal, a restart in the middle of flashing ----

std::uint16_t Crc16ModbusOf(const Bytes& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

Bytes Join(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The files of NetxPackage the motor must hold after a road with module type
// 53 (EtherCAT) or none: the module's application, its defaults, the motor image.
Bytes FileOf(int fileType) {
  switch (fileType) {
    case APP_COM_FIRMWARE: return Payload(900, 12);
    case MIN_MAX_FACTORY_SETTINGS: return Join({Payload(150, 30), Payload(150, 31), Payload(100, 17)});
    default: return Payload(2500, 2);
  }
}

std::size_t Occurrences(const Bytes& heard, const Bytes& part) {
  std::size_t n = 0;
  for (auto at = heard.begin(); (at = std::search(at, heard.end(), part.begin(), part.end())) != heard.end(); ++at) ++n;
  return n;
}

const std::uint8_t kSlave = static_cast<std::uint8_t>(modbusif::DEFAULT_SLAVE_ADDRESS);
// The head of every announcement of a file, of every file-status request
// (whose CRC follows), and the write of the failure code to the command register.
const Bytes kAnnouncement = {kSlave, modbusif::FC_INITIATE_FILE_TRANSFER, 0x00, 0x07};
const Bytes kStatusRequest = {kSlave, modbusif::FC_GET_FILE_STATUS, 0x00, 0x00};
const Bytes kFailureCodeWrite = {kSlave, 0x10, 0x80, 0x1E, 0x00, 0x02, 0x04, 0x5A, 0x03, 0x00, 0x00};

struct BadReplyRow {
  const char* name;
  std::vector<std::string> simOptions;  // after the motor's own
  std::vector<std::string> args;        // after the port
  int exitCode;                         // as the shell sees it
  std::string end;                      // the last lines of the output
  // The motor's flash jobs in order: file type and how each ended. Those that
  // ended done held their file whole and were watched to their end.
  std::vector<std::pair<int, std::string>> jobs;
  std::size_t announcements;   // of a file, the road's repeat of a try included
  bool failureCode;            // written into the motor
  std::size_t statusRequests = 0;  // 0: not counted
};
void PrintTo(const BadReplyRow& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LibraryRoadBadReplies : public LibraryRoad, public ::testing::WithParamInterface<BadReplyRow> {};

TEST_P(LibraryRoadBadReplies, ExitCodeLinesAndWhatTheMotorTook) {
  const BadReplyRow& row = GetParam();
  // The test counts requests: a writer stalled for a moment on a loaded
  // machine must not cut a frame in two, which the motor would drop.
  std::vector<std::string> sim = With(G3Motor(), {"--modbus-gap", "200"});
  sim.insert(sim.end(), row.simOptions.begin(), row.simOptions.end());
  std::vector<std::string> args = {"netx.zpk", "4"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  const RoadResult r = Run(sim, args, 4, 60000);
  ASSERT_TRUE(r.simReady);
  ASSERT_EQ(r.program.output.compare(0, usage.size(), usage), 0);
  const std::string road = r.program.output.substr(usage.size());
  EXPECT_EQ(r.program.exitCode, row.exitCode) << road;
  EXPECT_TRUE(EndsWith(road, row.end)) << road;

  std::vector<std::pair<int, std::string>> jobs;
  for (const MotorJob& job : r.jobs) {
    if (!job.accepted) continue;
    jobs.emplace_back(job.fileType, job.end);
    if (job.end != "done") continue;
    SCOPED_TRACE(job.fileType);
    const Bytes file = FileOf(job.fileType);
    EXPECT_EQ(job.received, file.size());
    EXPECT_EQ(job.crc, Crc16ModbusOf(file));
    EXPECT_TRUE(job.watched) << "the road ended before the flash did";
  }
  EXPECT_EQ(jobs, row.jobs);
  const Bytes heard = ProgramBytes(r.simLog);
  EXPECT_EQ(Occurrences(heard, kAnnouncement), row.announcements);
  EXPECT_EQ(Occurrences(heard, kFailureCodeWrite) > 0, row.failureCode);
  if (row.statusRequests > 0) {
    EXPECT_EQ(Occurrences(heard, kStatusRequest), row.statusRequests);
  }
}

// The module's flash takes six seconds, so that a reading one read window
// and one pause after a bad one still finds it flashing.
const std::vector<std::string> kLongFlash = {"--flash-time", "6000"};

const std::string kFailed20 = std::string(kFailed) + "-20\n";

INSTANTIATE_TEST_SUITE_P(
    ModuleFlash, LibraryRoadBadReplies,
    ::testing::Values(
        BadReplyRow{"ModuleProgressReplyWithABadCrc", With(kLongFlash, {"--fault", "modbus-progress-bad-crc:1"}),
                    {"0", "0", "28"}, 1, kSuccessEnd, {{APP_COM_FIRMWARE, "done"}}, 1, false},
        BadReplyRow{"ModuleProgressReplyLate", With(kLongFlash, {"--fault", "modbus-progress-late:1"}), {"0", "0", "28"}, 1,
                    kSuccessEnd, {{APP_COM_FIRMWARE, "done"}}, 1, false},
        BadReplyRow{"ModuleRestartsWhileFlashing", With(kLongFlash, {"--fault", "modbus-restart-while-flashing:1"}),
                    {"0", "0", "28"}, 256 - 20, kFailed20, {{APP_COM_FIRMWARE, "restarted"}}, 1, true},
        // Everything for EtherCAT: the module's flash is not cut by the
        // announcement of its defaults, and a module left half flashed stops
        // the road before the next file.
        BadReplyRow{"EverythingModuleProgressReplyWithABadCrc", With(kLongFlash, {"--fault", "modbus-progress-bad-crc:1"}),
                    {"0", "0", "255", "53"}, 1, kSuccessEnd,
                    {{APP_COM_FIRMWARE, "done"}, {MIN_MAX_FACTORY_SETTINGS, "done"}, {MOTOR_FIRMWARE, "done"}}, 3, false},
        BadReplyRow{"EverythingModuleProgressReplyLate", With(kLongFlash, {"--fault", "modbus-progress-late:1"}),
                    {"0", "0", "255", "53"}, 1, kSuccessEnd,
                    {{APP_COM_FIRMWARE, "done"}, {MIN_MAX_FACTORY_SETTINGS, "done"}, {MOTOR_FIRMWARE, "done"}}, 3, false},
        BadReplyRow{"EverythingModuleRestartsWhileFlashing",
                    With(kLongFlash, {"--fault", "modbus-restart-while-flashing:1"}), {"0", "0", "255", "53"}, 256 - 20,
                    kFailed20, {{APP_COM_FIRMWARE, "restarted"}}, 1, true}),
    [](const ::testing::TestParamInfo<BadReplyRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    MotorImage, LibraryRoadBadReplies,
    ::testing::Values(
        // One progress reply late or damaged while the motor flashes: no
        // failure code, lock or new download goes into it.
        BadReplyRow{"ProgressReplyLate", {"--fault", "modbus-progress-late:1"}, {"0", "0", "1"}, 1, kSuccessEnd,
                    {{MOTOR_FIRMWARE, "done"}}, 1, false},
        BadReplyRow{"ProgressReplyWithABadCrc", {"--fault", "modbus-progress-bad-crc:1"}, {"0", "0", "1"}, 1, kSuccessEnd,
                    {{MOTOR_FIRMWARE, "done"}}, 1, false},
        // Away three seconds from 300 per mille on, back without the image.
        BadReplyRow{"RestartsWhileFlashing", {"--fault", "modbus-restart-while-flashing:1"}, {"0", "0", "1"}, 256 - 20,
                    kFailed20, {{MOTOR_FIRMWARE, "restarted"}}, 1, true},
        // The start of flashing refused with an exception reply: its code, and no second download.
        BadReplyRow{"StartOfFlashingRefusedByAnException", {"--fault", "modbus-flashing-exception"}, {"0", "0", "1"},
                    256 - 20, kFailed20, {}, 1, true},
        // A damaged status reply is asked again; the chunk it lists goes out again first.
        BadReplyRow{"FileStatusWithABadCrc", {"--fault", "modbus-file-status-bad-crc:1"}, {"0", "0", "1"}, 1, kSuccessEnd,
                    {{MOTOR_FIRMWARE, "done"}}, 1, false, 2},
        BadReplyRow{"FileStatusWithABadCrcListingAMissingChunk",
                    {"--fault", "modbus-drop-chunk:1:1", "--fault", "modbus-file-status-bad-crc:1"}, {"0", "0", "1"}, 1,
                    kSuccessEnd, {{MOTOR_FIRMWARE, "done"}}, 1, false, 2},
        // The first status request unanswered: asked again within the
        // download, which is neither broken off nor run again.
        BadReplyRow{"FirstFileStatusUnanswered", {"--fault", "modbus-file-status-silent:1"}, {"0", "0", "1"}, 1, kSuccessEnd,
                    {{MOTOR_FIRMWARE, "done"}}, 1, false, 2},
        // Unanswered three times in a row: the download breaks off, and the
        // road's second try flashes the file; the first try's code is not
        // the result.
        BadReplyRow{"FileStatusUnansweredThreeTimes", {"--fault", "modbus-file-status-silent:3"}, {"0", "0", "1"}, 1,
                    kSuccessEnd, {{MOTOR_FIRMWARE, "done"}}, 2, true, 4}),
    [](const ::testing::TestParamInfo<BadReplyRow>& p) { return std::string(p.param.name); });

// ---- Around the start and the end of flashing ----

constexpr std::uint32_t kLockCode = modbusif::DOWNLOAD_LOCK_CODE;
constexpr std::uint32_t kEndCode = modbusif::DOWNLOAD_END_CODE;

struct FlashRoadRow {
  const char* name;
  std::vector<std::string> simOptions;  // after the motor's own
  std::vector<std::string> args;        // after the port
  int exitCode;                         // as the shell sees it
  std::vector<int> jobs;                // the file types flashed, in order: each whole, none cut
  std::size_t announcements;            // of a file, any repeat included
  std::uint32_t leftWith;               // the last code written to the command register
  double scale = 4;
  std::uint32_t clockMs = 60000;
};
void PrintTo(const FlashRoadRow& r, std::ostream* os) { *os << r.name; }

class LibraryRoadAroundTheFlash : public LibraryRoad, public ::testing::WithParamInterface<FlashRoadRow> {};

TEST_P(LibraryRoadAroundTheFlash, EveryJobWholeAndNothingWrittenIntoAFlashingMotor) {
  const FlashRoadRow& row = GetParam();
  // The test counts requests: a writer stalled for a moment on a loaded
  // machine must not cut a frame in two, which the motor would drop.
  std::vector<std::string> sim = With(G3Motor(), {"--modbus-gap", "200"});
  sim.insert(sim.end(), row.simOptions.begin(), row.simOptions.end());
  const RoadResult r = Run(sim, With({"netx.zpk", "4"}, row.args), row.scale, row.clockMs);
  ASSERT_TRUE(r.simReady);
  ASSERT_EQ(r.program.output.compare(0, usage.size(), usage), 0);
  const std::string road = r.program.output.substr(usage.size());
  EXPECT_EQ(r.program.exitCode, row.exitCode) << road;

  std::vector<int> jobs;
  for (const MotorJob& job : r.jobs) {
    if (!job.accepted) continue;
    jobs.push_back(job.fileType);
    SCOPED_TRACE(job.fileType);
    EXPECT_EQ(job.end, "done") << "at " << job.endPerMille << " per mille";
    const Bytes file = FileOf(job.fileType);
    EXPECT_EQ(job.received, file.size());
    EXPECT_EQ(job.crc, Crc16ModbusOf(file));
  }
  EXPECT_EQ(jobs, row.jobs);
  EXPECT_EQ(Occurrences(ProgramBytes(r.simLog), kAnnouncement), row.announcements);
  std::uint32_t leftWith = 0;
  for (const MotorWrite& w : r.writes) {
    EXPECT_FALSE(w.whileFlashing) << "written into a flashing motor: " << std::hex << w.value;
    if (w.reg == modbusif::CommandRegister(modbusif::MOTOR_TYPE_STD)) leftWith = w.value;
  }
  EXPECT_EQ(leftWith, row.leftWith) << std::hex << leftWith;
}

// The Modbus reply faults strike the replies to the start of flashing only;
// the flash lasts long enough that a write the road must not make after a
// spoiled reply would reach the motor while it flashes.
const std::vector<std::string> kStartReply = {"--modbus-fault-request", "106", "--flash-time", "3000"};

INSTANTIATE_TEST_SUITE_P(
    StartOfFlashing, LibraryRoadAroundTheFlash,
    // The motor took the job each time; its reply to the start is spoiled.
    ::testing::Values(
        FlashRoadRow{"ReplyLost", With(kStartReply, {"--fault", "modbus-reply-lost:1"}), {"0", "0", "1"}, 1, {1}, 1,
                     kEndCode},
        FlashRoadRow{"ReplyLate", With(kStartReply, {"--fault", "modbus-reply-late:1", "--modbus-late", "1500"}),
                     {"0", "0", "1"}, 1, {1}, 1, kEndCode},
        FlashRoadRow{"ReplySplitByAPause", With(kStartReply, {"--fault", "modbus-reply-split:1"}), {"0", "0", "1"}, 1, {1},
                     1, kEndCode},
        FlashRoadRow{"ReplyWithItsStatusDamaged", With(kStartReply, {"--fault", "modbus-reply-damaged:1"}),
                     {"0", "0", "1"}, 1, {1}, 1, kEndCode},
        FlashRoadRow{"ReplyBehindANoiseByte", With(kStartReply, {"--fault", "modbus-reply-noise:1"}), {"0", "0", "1"}, 1,
                     {1}, 1, kEndCode},
        // The module's download writes no end code: the lock stays its last.
        FlashRoadRow{"ModuleReplyLost", With(kStartReply, {"--fault", "modbus-reply-lost:1"}), {"0", "0", "28"}, 1, {28},
                     1, kLockCode},
        // The module's start reply damaged: neither a second download nor the
        // next file cuts its flash.
        FlashRoadRow{"EverythingReplyWithItsStatusDamaged", With(kStartReply, {"--fault", "modbus-reply-damaged:1"}),
                     {"0", "0", "255", "53"}, 1, {28, 29, 1}, 3, kEndCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FlashWait, LibraryRoadAroundTheFlash,
    ::testing::Values(
        // One progress reply replaced by an older one: 955 per mille where
        // some 965 was read, with 600 ms of the flash to go; some 80 where
        // 500 was; for the module, 820 where 900 was.
        FlashRoadRow{"ProgressReplyStaleAboveTheDoneValue",
                     {"--fault", "modbus-progress-stale:1", "--modbus-stale", "300", "--progress-fault-at", "970",
                      "--flash-time", "20000"},
                     {"0", "0", "1"}, 1, {1}, 1, kEndCode},
        FlashRoadRow{"ProgressReplyStaleBelowTheDoneValue", {"--fault", "modbus-progress-stale:1"}, {"0", "0", "1"}, 1, {1},
                     1, kEndCode},
        FlashRoadRow{"ModuleProgressReplyStale",
                     {"--fault", "modbus-progress-stale:1", "--progress-fault-at", "900", "--flash-time", "6000"},
                     {"0", "0", "28"}, 1, {28}, 1, kLockCode},
        // Silent for 62 s from 300 per mille on, while its flash goes on: the
        // road ends after 60 s with 49, and the motor is told nothing.
        FlashRoadRow{"ModuleSilentForSixtyTwoSecondsAsItFlashes",
                     {"--fault", "modbus-silent-while-flashing:1", "--flash-restart-away", "62000", "--flash-time",
                      "6000"},
                     {"0", "0", "28"}, 256 - 49, {28}, 1, kLockCode, 10, 80000}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

// Writes to the command register (function code 16): the lock first, the end code second.
const std::vector<std::string> kWriteReply = {"--modbus-fault-request", "16"};

INSTANTIATE_TEST_SUITE_P(
    EndAndLock, LibraryRoadAroundTheFlash,
    ::testing::Values(
        // A finished download is not run again.
        FlashRoadRow{"RestartRightAfterTheDoneReport",
                     {"--fault", "modbus-restart-after-done:1", "--restart-after-done", "200", "--flash-restart-away",
                      "1000"},
                     {"0", "0", "1"}, 1, {1}, 1, kEndCode},
        FlashRoadRow{"EndCodeEchoLost", With(kWriteReply, {"--fault", "modbus-reply-lost:1:1"}), {"0", "0", "1"}, 1, {1},
                     1, kEndCode},
        // No lock is left behind.
        FlashRoadRow{"LockEchoLost", With(kWriteReply, {"--fault", "modbus-reply-lost:1"}), {"0", "0", "1"}, 1, {1}, 1,
                     kEndCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    NotTheMotorsReply, LibraryRoadAroundTheFlash,
    // Not a refusal: the announcement is made again, the status asked again.
    ::testing::Values(
        FlashRoadRow{"AnnouncementReplyFromAnotherSlave",
                     {"--modbus-fault-request", "100", "--fault", "modbus-wrong-echo:1"}, {"0", "0", "1"}, 1, {1}, 2,
                     kEndCode},
        FlashRoadRow{"AnnouncementReplyBehindANoiseByte",
                     {"--modbus-fault-request", "100", "--fault", "modbus-reply-noise:1"}, {"0", "0", "1"}, 1, {1}, 2,
                     kEndCode},
        FlashRoadRow{"AnnouncementReplyWithItsStatusDamaged",
                     {"--modbus-fault-request", "100", "--fault", "modbus-reply-damaged:1"}, {"0", "0", "1"}, 1, {1}, 2,
                     kEndCode},
        FlashRoadRow{"FileStatusReplyFromAnotherSlave",
                     {"--modbus-fault-request", "104", "--fault", "modbus-wrong-echo:1"}, {"0", "0", "1"}, 1, {1}, 1,
                     kEndCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

// ---- One reply spoiled where asking again is safe ----

constexpr std::uint32_t kFailedCode = modbusif::DOWNLOAD_FAILED_CODE;
const std::vector<std::string> kMotorImage = {"0", "0", "1"};
const std::vector<std::string> kModuleOnly = {"0", "0", "28"};
// Everything for EtherCAT: the module's application, its defaults (29), the motor image.
const std::vector<std::string> kEverything = {"0", "0", "255", "53"};
const std::vector<int> kAllThree = {APP_COM_FIRMWARE, MIN_MAX_FACTORY_SETTINGS, MOTOR_FIRMWARE};

// The Modbus reply faults strike the replies to one function code only,
// from its occasion `skip` on (1: the second file's, with file type 255).
std::vector<std::string> SpoiledReply(std::uint8_t function, const char* fault, int skip = 0) {
  return {"--modbus-fault-request", std::to_string(function), "--fault",
          std::string(fault) + ":1:" + std::to_string(skip)};
}

INSTANTIATE_TEST_SUITE_P(
    StatusTelegram, LibraryRoadAroundTheFlash,
    // The register telegram that reads the motor's status before anything
    // else: read again. Damaged in its end sync (the complement of the
    // register echo is one its reader does not look at).
    ::testing::Values(
        FlashRoadRow{"Lost", {"--fault", "silent:1"}, kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"Damaged", {"--fault", "wrong-end-sync:1"}, kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"AnotherSlaves", {"--fault", "register-reply-foreign:1"}, kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"EverythingLost", {"--fault", "silent:1"}, kEverything, 1, kAllThree, 3, kEndCode},
        FlashRoadRow{"EverythingDamaged", {"--fault", "wrong-end-sync:1"}, kEverything, 1, kAllThree, 3, kEndCode},
        FlashRoadRow{"EverythingAnotherSlaves", {"--fault", "register-reply-foreign:1"}, kEverything, 1, kAllThree, 3,
                     kEndCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    StatusReadAfterTheLock, LibraryRoadAroundTheFlash,
    // The first register read of the road is the one right after the lock
    // (the module's, with file type 255): read again.
    ::testing::Values(
        FlashRoadRow{"Lost", SpoiledReply(3, "modbus-reply-lost"), kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"Damaged", SpoiledReply(3, "modbus-reply-damaged"), kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"AnotherSlaves", SpoiledReply(3, "modbus-wrong-echo"), kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"EverythingLost", SpoiledReply(3, "modbus-reply-lost"), kEverything, 1, kAllThree, 3, kEndCode},
        FlashRoadRow{"EverythingDamaged", SpoiledReply(3, "modbus-reply-damaged"), kEverything, 1, kAllThree, 3,
                     kEndCode},
        FlashRoadRow{"EverythingAnotherSlaves", SpoiledReply(3, "modbus-wrong-echo"), kEverything, 1, kAllThree, 3,
                     kEndCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Announcement, LibraryRoadAroundTheFlash,
    // Announced again; with file type 255 the second file's announcement,
    // after the module has flashed (the motor image's damaged and another
    // slave's reply: NotTheMotorsReply).
    ::testing::Values(
        FlashRoadRow{"Lost", SpoiledReply(100, "modbus-reply-lost"), kMotorImage, 1, {1}, 2, kEndCode},
        FlashRoadRow{"EverythingLost", SpoiledReply(100, "modbus-reply-lost", 1), kEverything, 1, kAllThree, 4,
                     kEndCode},
        FlashRoadRow{"EverythingDamaged", SpoiledReply(100, "modbus-reply-damaged", 1), kEverything, 1, kAllThree, 4,
                     kEndCode},
        FlashRoadRow{"EverythingAnotherSlaves", SpoiledReply(100, "modbus-wrong-echo", 1), kEverything, 1, kAllThree,
                     4, kEndCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FileStatus, LibraryRoadAroundTheFlash,
    // Asked again within the download, which is not run again (another
    // slave's reply to the motor image's: NotTheMotorsReply).
    ::testing::Values(
        FlashRoadRow{"Lost", SpoiledReply(104, "modbus-reply-lost"), kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"Damaged", SpoiledReply(104, "modbus-reply-damaged"), kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"EverythingLost", SpoiledReply(104, "modbus-reply-lost", 1), kEverything, 1, kAllThree, 3,
                     kEndCode},
        FlashRoadRow{"EverythingDamaged", SpoiledReply(104, "modbus-reply-damaged", 1), kEverything, 1, kAllThree, 3,
                     kEndCode},
        FlashRoadRow{"EverythingAnotherSlaves", SpoiledReply(104, "modbus-wrong-echo", 1), kEverything, 1, kAllThree,
                     3, kEndCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    BusyLock, LibraryRoadAroundTheFlash,
    // A lock answered "busy" is asked again a second later; a device still
    // busy after ten seconds gets nothing more, nor does any later file.
    ::testing::Values(
        FlashRoadRow{"Once", {"--fault", "modbus-device-locked:1"}, kMotorImage, 1, {1}, 1, kEndCode},
        FlashRoadRow{"EverythingOnceAtTheModulesLock", {"--fault", "modbus-device-locked:1"}, kEverything, 1, kAllThree,
                     3, kEndCode},
        FlashRoadRow{"EverythingOnceAtTheSecondFilesLock", {"--fault", "modbus-device-locked:1:1"}, kEverything, 1,
                     kAllThree, 3, kEndCode},
        FlashRoadRow{"Always", {"--fault", "modbus-device-locked"}, kMotorImage, 256 - 49, {}, 0, 0},
        // The module flashed and restarted: its lock went with the restart.
        FlashRoadRow{"EverythingFromTheSecondFilesLockOn", {"--fault", "modbus-device-locked:-1:1"}, kEverything,
                     256 - 49, {APP_COM_FIRMWARE}, 1, kLockCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LockGivenBack, LibraryRoadAroundTheFlash,
    // Every download that took the lock and flashed nothing gives it back,
    // the module's too. Exception replies count the requests but data
    // frames: the lock, the status read, the announcement, the file status.
    ::testing::Values(
        // Refused: nothing more of the file, and no later file.
        FlashRoadRow{"ExceptionToTheModulesAnnouncement", {"--fault", "modbus-exception:1:2"}, kEverything, 256 - 37, {},
                     1, kFailedCode},
        FlashRoadRow{"ExceptionToTheModulesFileStatus", {"--fault", "modbus-exception:1:3"}, kModuleOnly, 256 - 38, {},
                     1, kFailedCode},
        FlashRoadRow{"ModuleChunkNeverTaken", {"--fault", "modbus-drop-chunk"}, kModuleOnly, 256 - 21, {}, 1,
                     kFailedCode}),
    [](const ::testing::TestParamInfo<FlashRoadRow>& p) { return std::string(p.param.name); });

TEST_F(LibraryRoad, BadInputsEndTheRoadBeforeTheLibraryStarts) {
  std::ofstream(dir / "empty.zpk").close();
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string tail;
    int exitCode;
  } rows[] = {
      {"package missing", {"nothere.zpk", "4", "0", "0", "1"},
       "Couldnt find the file: nothere.zpk\nError occured, result = 16\n", 16},
      {"empty package", {"empty.zpk", "4", "0", "0", "1"}, "", 256 - 2},
      // Nothing started, nothing polled.
      {"file type 2", {"netx.zpk", "4", "0", "0", "2"}, "", 256 - 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // No motor at all: none of these may reach the port.
    const auto r = RunProgram(row.args, "/nonexistent/com4", 1);
    EXPECT_EQ(r.output, usage + row.tail);
    EXPECT_EQ(r.exitCode, row.exitCode);
  }
}

TEST_F(LibraryRoad, ALibraryThatCannotBeBoundEndsTheRoadAtOnce) {
  // The program alone in a folder of its own: no library beside it.
  const fs::path program = dir / "Flashwright";
  fs::copy_file(fs::path(FW_BIN_DIR) / "Flashwright", program);
  const auto r = RunProgram({"netx.zpk", "4", "0", "0", "1"}, "/nonexistent/com4", 1, program.string());
  std::string banner = usage;
  const std::string version = "Dll version V1.09.01.01";
  banner.replace(banner.find(version), version.size(), "Dll version V0.0");
  EXPECT_EQ(r.output, banner + "Update library not available: " + dir.path.string() + "/libParamvault.so\n");
  EXPECT_EQ(r.exitCode, 256 - 3);
}

TEST_F(LibraryRoad, PackagePathReachesTheLibraryAsItsBytes) {
  fs::copy_file(dir / "netx.zpk", dir / "pak\xC3\xA9t \xE9.zpk");
  const RoadResult r = Run(G3Motor(), {"pak\xC3\xA9t \xE9.zpk", "4", "0", "0", "1"}, 4, 20000);
  ASSERT_TRUE(r.simReady);
  EXPECT_EQ(r.program.exitCode, 1) << r.program.output.substr(usage.size());
}

// In-process: the checks of the road that come before the library is asked
// for anything.
TEST(LibraryRoadInProcess, RefusalsBeforeTheLibraryStarts) {
  TUpdateLibrary library;
  ASSERT_EQ(library.BindResult(), 1);
  fwtest::ScratchDir scratch("fw_libroad_ip_");
  const std::string package = (scratch / "p.zpk").string();
  ASSERT_TRUE(NetxPackage().WriteFile(package));
  TStringConverter conv;
  // A package that is gone by the time the road looks.
  EXPECT_EQ(library.RunLibraryUpdate(conv.ToWide(package + ".gone"), 4, 1, -1), -1);
  EXPECT_EQ(library.RunLibraryUpdate(conv.ToWide(package), 4, 2, -1), -4);
  EXPECT_EQ(library.RunLibraryUpdate(conv.ToWide(package), 4, 27, -1), -4);
  // No worker was made: the library still reports none.
  EXPECT_EQ(library.GetUpdateProgress(), -1);
}

}  // namespace
