// The console program's bind of the update library, run as a process: the
// program in a folder of its own beside a stand-in library that lacks one of
// the entry points the console binds. Without the version export the program
// binds the library and its library road runs; without the baud-rate export
// it binds the library, but the road, which sets the rate, ends at once; any
// other missing entry point fails the bind and ends the road at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Process.h"
#include "tests/FileText.h"
#include "tests/Scratch.h"

namespace fs = std::filesystem;

namespace {

using fwtest::ReadText;

// The banner and usage as the program prints them with that library version.
std::string UsageWithVersion(const std::string& version) {
  std::string usage = ReadText(fs::path(FW_SOURCE_DIR) / "tests" / "golden" / "usage.txt");
  const std::string built = "Dll version V1.09.01.01";
  const std::size_t at = usage.find(built);
  if (at == std::string::npos) return std::string();
  return usage.replace(at, built.size(), "Dll version " + version);
}

const char* const kStubVersion = "V7.07.07.07";
// The stand-in's update is over at the first look and leaves no code.
const char* const kStubUpdate =
    "Progresss : -1\nProgresss : 1000\nProgresss : 1000\n*** DONE *** \n*** Result = 1\n*** Success *** 1\n";

TEST(LibraryBind, OptionalExportsMayBeMissingRequiredOnesEndTheLibraryRoad) {
  struct Row {
    const char* omitted;  // the entry point the stand-in lacks ("None": it has all)
    bool updates;         // the library road runs through the stand-in
  } rows[] = {
      {"None", true},
      // Optional: the banner shows "V0.0", the road runs.
      {"GetDLLVersion", true},
      // Optional for the bind, but the road sets the update rate through it.
      {"SetUpdateBaudrate", false},
      // Required, the road calls them.
      {"Configure", false},
      {"UpdateFirmwareExtended", false},
      {"UpdateFirmwareNX90", false},
      {"GetUpdateProgress", false},
      {"GetUpdateResult", false},
      {"SetG3SearchFlag", false},
      // Required although the road never calls them: the bind alone ends it.
      {"OpenPort", false},
      {"GetConnected", false},
      {"StartFmw", false},
      {"UpdateFirmware", false},
      {"UpdateFirmwareBlocking", false},
      {"GetUpdateProgressFPGALoad", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.omitted);
    fwtest::ScratchDir dir("fw_bind_");
    ASSERT_TRUE(dir.Ok());
    const fs::path bin(FW_BIN_DIR);
    const std::string library = platform::LibraryFileName("Paramvault");
    fs::copy_file(bin / "Flashwright", dir / "Flashwright");
    fs::copy_file(bin / platform::LibraryFileName(std::string("FwStubLibrary") + row.omitted), dir / library);
    std::ofstream(dir / "p.zpk", std::ios::binary) << "not read by the stand-in";

    const platform::ProcessResult r =
        platform::RunProcess((dir / "Flashwright").string(), {"p.zpk", "4", "0", "0", "1"}, {}, dir.path.string(),
                             20000);
    ASSERT_TRUE(r.started);
    const std::string usage = UsageWithVersion(std::string(row.omitted) == "GetDLLVersion" ? "V0.0" : kStubVersion);
    ASSERT_FALSE(usage.empty());
    if (row.updates) {
      EXPECT_EQ(r.output, usage + kStubUpdate);
      EXPECT_EQ(r.exitCode, 1);
    } else {
      EXPECT_EQ(r.output, usage + "Update library not available: " + (dir / library).string() + "\n");
      EXPECT_EQ(r.exitCode, 256 - 3);
    }
  }
}

}  // namespace
