// The netX and module roads end to end: the console program against the
// motorsim program, with packages from makepackage. A good run exits with 1
// and leaves the package's images in the motor; each error path exits with
// the failure code and no "Done!".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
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
    const platform::ProcessResult r = platform::RunProcess(std::string(FW_BIN_DIR) + "/makepackage", args, {}, "", 60000);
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
      out.motor = platform::RunProcess(std::string(FW_BIN_DIR) + "/motorsim", simArgs,
                                       {{"FLASHWRIGHT_CLOCK_SCALE", scale}}, "", 1200000);
    });
    for (int i = 0; i < 2000 && !out.ready; ++i) {
      out.ready = platform::FileExists(link);
      if (!out.ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (out.ready) {
      out.program = platform::RunProcess(std::string(FW_BIN_DIR) + "/Flashwright", {package, "4"},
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

}  // namespace
