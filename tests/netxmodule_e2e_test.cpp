// The netX and module roads end to end: the console program against the
// motorsim program, with packages from makepackage. A good run exits with 1
// and leaves the package's images in the motor; each error path exits with
// the failure code and no "Done!".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"
#include "tests/BuiltProgram.h"
#include "tests/Scratch.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// As the in-process road tests: the console's 100 ms pauses keep 40 real ms.
constexpr double kScale = fwtest::ClockSpeedUp(2.5);

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PrintedLine(const platform::ProcessResult& r, const std::string& line) {
  return r.output.find(line + "\n") != std::string::npos;
}

struct Outcome {
  platform::ProcessResult program;
  platform::ProcessResult motor;
  bool ready = false;
};

class NetxModuleEndToEnd : public ::testing::Test {
 protected:
  // Writes a package with makepackage's options into the scratch folder.
  std::string MakePackage(const std::vector<std::string>& options) {
    const std::string path = (dir / "package.zpk").string();
    std::vector<std::string> args = {path};
    args.insert(args.end(), options.begin(), options.end());
    const platform::ProcessResult r = platform::RunProcess(fwtest::BuiltProgram("makepackage"), args, {}, "", 60000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return path;
  }

  // Runs motorsim with its options (it ends once the line has been quiet for
  // quietMs clock milliseconds, longer than any pause of the road), and
  // Flashwright on its line as COM4.
  Outcome Run(const std::string& package, std::vector<std::string> simArgs, std::uint32_t quietMs = 8000) {
    const std::string tag = std::to_string(std::random_device{}()) + "_" + std::to_string(platform::GetTickCount64());
    const std::string link = (dir / ("com4_" + tag)).string();
    simArgs.insert(simArgs.end(), {"--link", link, "--quiet-exit", std::to_string(quietMs), "--seconds", "600"});
    const std::string scale = std::to_string(kScale);
    Outcome out;
    std::thread motor([&] {
      out.motor = platform::RunProcess(fwtest::BuiltProgram("motorsim"), simArgs,
                                       {{"FLASHWRIGHT_CLOCK_SCALE", scale}}, "", 1200000);
    });
    for (int i = 0; i < 2000 && !out.ready; ++i) {
      out.ready = platform::FileExists(link);
      if (!out.ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (out.ready) {
      out.program = platform::RunProcess(fwtest::BuiltProgram("Flashwright"), {package, "4"},
                                         {{"FLASHWRIGHT_CLOCK_SCALE", scale}, {"COM4", link}}, dir.path.string(), 1200000);
    }
    motor.join();
    return out;
  }

  static bool Printed(const platform::ProcessResult& r, const std::string& line) {
    return r.output.find(line + "\n") != std::string::npos;
  }

  fwtest::ScratchDir dir{"fw_netxmodule_"};
};

TEST_F(NetxModuleEndToEnd, NetxMotorIsUpdatedAndHoldsThePackagesImages) {
  ASSERT_TRUE(dir.Ok());
  // Second stage: one block of 1025 bytes; firmware: three blocks of 5000.
  const std::string package = MakePackage({"--boot", "6", "--blocks", "6:1:1025", "--blocks", "7:3:5000"});
  const std::string flash = (dir / "netx-flash.bin").string();
  const std::string stage = (dir / "netx-stage.bin").string();
  const Outcome out = Run(package, {"--boot", "6", "--save-netx-flash", flash, "--save-netx-memory",
                                    "0x8000:1025=" + stage});
  ASSERT_TRUE(out.ready);
  EXPECT_EQ(out.program.exitCode, 1) << out.program.output;
  EXPECT_EQ(out.motor.exitCode, 0);
  EXPECT_TRUE(Printed(out.program, "Erasing flash progress: 100 %"));
  EXPECT_TRUE(Printed(out.program, "Transfering: 100 %"));
  EXPECT_TRUE(Printed(out.program, "Writing flash progress: 100 %"));
  EXPECT_TRUE(Printed(out.program, "Done!"));
  EXPECT_TRUE(Printed(out.program, "Update was successfull result = 1"));
  // makepackage fills each group's payloads with one running pattern.
  EXPECT_EQ(ReadFile(flash), fwtools::PatternPayload(0, 15000));
  EXPECT_EQ(ReadFile(stage), fwtools::PatternPayload(0, 1025));
}

TEST_F(NetxModuleEndToEnd, ModuleMotorIsUpdatedAndHoldsThePackagesImage) {
  ASSERT_TRUE(dir.Ok());
  const std::string package = MakePackage({"--boot", "8", "--blocks", "8:3:300"});
  const std::string module = (dir / "module.bin").string();
  const Outcome out = Run(package, {"--boot", "8", "--save-module", module});
  ASSERT_TRUE(out.ready);
  EXPECT_EQ(out.program.exitCode, 1) << out.program.output;
  EXPECT_EQ(out.motor.exitCode, 0);
  EXPECT_TRUE(Printed(out.program, "Transfering: 100 %"));
  EXPECT_TRUE(Printed(out.program, "Done!"));
  EXPECT_TRUE(Printed(out.program, "Update was successfull result = 1"));
  // Each block as the module holds it: its 300 bytes and 0xFF up to three whole frames.
  Bytes expected;
  for (std::uint32_t k = 0; k < 3; ++k) {
    const Bytes block = fwtools::PatternPayload(k * 300, 300);
    expected.insert(expected.end(), block.begin(), block.end());
    expected.insert(expected.end(), 84, 0xFF);
  }
  EXPECT_EQ(ReadFile(module), expected);
}

struct ErrorRow {
  const char* name;
  int booterType;
  const char* fault;
  std::uint32_t quietMs = 8000;  // a silent second stage is waited for 10 s
};
void PrintTo(const ErrorRow& r, std::ostream* os) { *os << r.name; }

class NetxModuleEndToEndErrors : public NetxModuleEndToEnd, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(NetxModuleEndToEndErrors, EndWithTheFailureCodeAndNoDone) {
  ASSERT_TRUE(dir.Ok());
  const ErrorRow row = GetParam();
  const std::string boot = std::to_string(row.booterType);
  const std::string package = row.booterType == 6
                                  ? MakePackage({"--boot", boot, "--blocks", "6:1:1025", "--blocks", "7:3:5000"})
                                  : MakePackage({"--boot", boot, "--blocks", "8:3:300"});
  const Outcome out = Run(package, {"--boot", boot, "--fault", row.fault}, row.quietMs);
  ASSERT_TRUE(out.ready);
  EXPECT_EQ(out.program.exitCode, 112) << out.program.output;
  EXPECT_FALSE(Printed(out.program, "Done!")) << out.program.output;
  EXPECT_TRUE(Printed(out.program, "operation failed somehow... status =" + boot)) << out.program.output;
  EXPECT_TRUE(Printed(out.program, "Update was NOT successfull ")) << out.program.output;
}

INSTANTIATE_TEST_SUITE_P(Rows, NetxModuleEndToEndErrors,
                         ::testing::Values(ErrorRow{"NetxWrongEcho", 6, "netx-wrong-echo"},
                                           ErrorRow{"NetxLoadAnsweredWithQuestionMark", 6, "netx-load-refused"},
                                           ErrorRow{"NetxSecondStageEndsInError", 6, "netx-stage-error"},
                                           ErrorRow{"NetxSilentSecondStage", 6, "netx-stage-silent", 15000},
                                           ErrorRow{"ModuleNeverLeavesItsReset", 8, "module-reset-stuck"}),
                         [](const ::testing::TestParamInfo<ErrorRow>& p) { return std::string(p.param.name); });

// ---- One bad line or reply, end to end ----
//
// The console program against a motor in this process, so that what the netX
// or the module holds afterwards can be looked at whole: each row strikes
// one console line, echo or reply, and the run must end as the work stands.

constexpr std::uint32_t kResetWord = 0x00C0FFEE;  // the netX's word at 0x1C000200 before the road
const Bytes kStage = fwtools::PatternPayload(0x50000, 600);
const std::vector<Bytes> kFirmwareParts = {fwtools::PatternPayload(0x10000, 1500), fwtools::PatternPayload(0x20000, 1500)};
const std::vector<Bytes> kModuleParts = {fwtools::PatternPayload(0x1000, 300), fwtools::PatternPayload(0x2000, 100),
                                         fwtools::PatternPayload(0x3000, 128)};

Bytes Joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::uint32_t Word(const sim::SimMotor& m, std::uint32_t address) {
  const Bytes b = m.NetxMemory(address, 4);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Everything the road writes to the netX, as the package asks it.
void ExpectNetxHoldsThePackage(const sim::SimMotor& m) {
  const Bytes firmware = Joined(kFirmwareParts);
  const struct {
    std::uint32_t address;
    std::uint32_t value;
  } words[] = {
      {0x1C005830, 0}, {0x1C005104, 0xBFFFFFFC}, {0x1C00510C, 0}, {0x1C005110, 0}, {0x1C000140, 0x030D0001},
      {0x1C000144, 0x00A12151}, {0x17F00, 0xFFFFFFFF}, {0x17F04, 0x17F0C}, {0x17F08, 0}, {0x17F0C, 0x10000},
      {0x17F10, 0}, {0x17F14, 0x80000000}, {0x17F18, static_cast<std::uint32_t>(firmware.size())}, {0x17F1C, 2},
      {0x17F20, 0}, {0x1C000208, 0x2710}, {0x1C00020C, 0x2710}, {0x1C000200, kResetWord | 0x90000000u},
  };
  for (const auto& w : words) EXPECT_EQ(Word(m, w.address), w.value) << std::hex << "word at " << w.address;
  EXPECT_EQ(m.NetxMemory(0x80000000u, static_cast<std::uint32_t>(firmware.size())), firmware);
  EXPECT_EQ(m.NetxMemory(0x8000u, static_cast<std::uint32_t>(kStage.size())), kStage);
  EXPECT_EQ(m.NetxFlash(), firmware) << "what the second stage flashed";
  EXPECT_EQ(m.NetxResets(), 1);
}

void ExpectModuleHoldsThePackage(const sim::SimMotor& m) {
  std::vector<Bytes> expected;
  for (const Bytes& part : kModuleParts) {
    Bytes b = part;
    b.resize((part.size() + 127) / 128 * 128, 0xFF);
    expected.push_back(b);
  }
  EXPECT_EQ(m.ModuleBlocks(), expected);
  ASSERT_EQ(m.ModuleInfo().size(), 128u);
  EXPECT_EQ(m.ModuleInfo()[0], 2) << "three blocks after the information block, minus 1";
}

struct RecoveryRow {
  const char* name;
  int booterType;
  std::function<void(sim::Scenario&)> fault;
  int exitCode;
  std::function<void(const sim::SimMotor&)> holds;  // what the motor holds afterwards
};
void PrintTo(const RecoveryRow& r, std::ostream* os) { *os << r.name; }

class OneBadLineOrReply : public ::testing::TestWithParam<RecoveryRow> {
 protected:
  void TearDown() override { platform::SetClockScale(1.0); }

  std::string WritePackage(int booterType) {
    fwtools::PackageBuilder p;
    if (booterType == 6) {
      p.AddInfo(6, 1, 0x0301, "NX3.01");
      p.Add(TYPE_NETXBOOT, 0, 0, kStage);
      for (const Bytes& part : kFirmwareParts) p.Add(TYPE_NETXFMW, 0, 0, part);
    } else {
      p.AddInfo(8, 1, 0x0301, "M1.00");
      for (const Bytes& part : kModuleParts) p.Add(TYPE_MSP430FMW, 0, 0, part);
    }
    const std::string path = (dir / "package.zpk").string();
    EXPECT_TRUE(p.WriteFile(path));
    return path;
  }

  fwtest::ScratchDir dir{"fw_onebad_"};
};

TEST_P(OneBadLineOrReply, EndsAsTheWorkStands) {
  ASSERT_TRUE(dir.Ok());
  const RecoveryRow& row = GetParam();
  sim::Scenario sc;
  sc.bootloaderType = row.booterType;
  sc.netxResetControl = kResetWord;
  sc.netxWords[0x1C000208] = 0;
  sc.netxEraseMs = 100;
  row.fault(sc);
  // The module's register replies have 200 ms: two and a half times the
  // clock leaves a loaded machine 80 real ones. The console is looked at
  // again until a late echo is whole: the netX road runs at four times.
  const double scale = row.booterType == 6 ? fwtest::ClockSpeedUp(4.0) : kScale;
  platform::SetClockScale(scale);
  sim::SimMotor motor(sc);
  ASSERT_TRUE(motor.Start());
  const std::string package = WritePackage(row.booterType);
  const platform::ProcessResult r = platform::RunProcess(
      fwtest::BuiltProgram("Flashwright"), {package, "4", "0", "0"},
      {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(scale)}, {"COM4", motor.SlavePath()}}, dir.path.string(), 1200000);
  // What the motor still says after the program has ended is in too.
  motor.WaitFor([](const sim::SimMotor& m) { return m.TxIdle(); }, 1000);
  motor.Stop();
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
  EXPECT_EQ(PrintedLine(r, "Update was successfull result = 1"), row.exitCode == 1) << r.output;
  EXPECT_EQ(PrintedLine(r, "Done!"), row.exitCode == 1) << r.output;
  row.holds(motor);
}

// The netX line a fault strikes: those that begin with `line`.
std::function<void(sim::Scenario&)> OnLine(const char* line, sim::Fault fault, int count = 1) {
  return [=](sim::Scenario& s) {
    s.netxFaultLine = line;
    s.faults.push_back({fault, count, 0});
  };
}
std::function<void(sim::Scenario&)> Changed(const char* line, std::size_t at, char to) {
  return [=](sim::Scenario& s) {
    OnLine(line, sim::Fault::NetxLineChanged)(s);
    s.netxChangeAt = at;
    s.netxChangeTo = to;
  };
}
std::function<void(sim::Scenario&)> Late(const char* line, std::uint32_t ms) {
  return [=](sim::Scenario& s) {
    OnLine(line, sim::Fault::NetxEchoLate)(s);
    s.replyLateMs = ms;
  };
}

const RecoveryRow kRecoveryRows[] = {
    // A digit the line changes on its way in: the console takes it and shows it in its echo.
    {"SetUpValueChanged", 6, Changed("FILL 1C000144 ", 21, '0'), 1, ExpectNetxHoldsThePackage},
    {"ResetRegisterReadAtAnotherAddress", 6, Changed("DUMP 1C00020", 12, '8'), 1, ExpectNetxHoldsThePackage},
    {"FirmwareLengthChanged", 6, Changed("FILL 00017F18 ", 19, '0'), 1, ExpectNetxHoldsThePackage},
    {"FirmwareLoadToAnotherAddress", 6, Changed("LOAD ", 5, '9'), 112,
     [](const sim::SimMotor& m) {
       const auto length = static_cast<std::uint32_t>(Joined(kFirmwareParts).size());
       EXPECT_EQ(m.NetxMemory(0x90000000u, length), Bytes(length, 0xFF)) << "nothing went to the other address";
       EXPECT_EQ(m.NetxMemory(0x80000000u, length), Bytes(length, 0xFF));
       EXPECT_TRUE(m.NetxFlash().empty());
       EXPECT_EQ(m.NetxResets(), 0);
     }},
    // One late or noisy answer.
    {"SetUpEchoLateBehindTheRetry", 6, Late("FILL 1C000144 ", 900), 1, ExpectNetxHoldsThePackage},
    {"LoadEchoLate", 6, Late("LOAD 80000000", 150), 1, ExpectNetxHoldsThePackage},
    {"NoiseBeforeTheLoadEcho", 6, OnLine("LOAD 80000000", sim::Fault::NetxEchoNoise), 1, ExpectNetxHoldsThePackage},
    {"NoiseBeforeTheFinalOk", 6, OnLine("", sim::Fault::NetxFinalNoise), 1, ExpectNetxHoldsThePackage},
    {"KnockLost", 6, OnLine("", sim::Fault::NetxKnockLost), 1, ExpectNetxHoldsThePackage},
    {"ModuleStatusReplyHalfASecondLate", 8,
     [](sim::Scenario& s) {
       s.faults.push_back({sim::Fault::RegisterReplyLate, 1, 0});
       s.replyFaultRegister = 25;
       s.replyLateMs = 500;
     },
     1, ExpectModuleHoldsThePackage},
    // A module that needs no reset: a register write follows the status read at once.
    {"ReadyModuleStatusReplyHalfASecondLate", 8,
     [](sim::Scenario& s) {
       s.moduleNeedsReset = false;
       s.faults.push_back({sim::Fault::RegisterReplyLate, 1, 0});
       s.replyFaultRegister = 25;
       s.replyLateMs = 500;
     },
     1, ExpectModuleHoldsThePackage},
};

INSTANTIATE_TEST_SUITE_P(Rows, OneBadLineOrReply, ::testing::ValuesIn(kRecoveryRows),
                         [](const ::testing::TestParamInfo<RecoveryRow>& p) { return std::string(p.param.name); });

}  // namespace
