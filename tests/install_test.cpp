// What a user installs with `cmake --install BUILD --prefix DIR`: the program
// and the update library side by side in DIR/bin and nothing else, and the
// installed program finds the library in its own folder wherever it is run
// from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Process.h"
#include "tests/FileText.h"
#include "tests/Scratch.h"
#include "tools/Packagebuilder.h"

namespace fs = std::filesystem;

namespace {

using fwtest::ReadText;

TEST(Install, ProgramAndLibrarySideBySideRunTheVersionRoad) {
  fwtest::ScratchDir prefix("fw_install_prefix_");
  fwtest::ScratchDir work("fw_install_work_");
  ASSERT_TRUE(prefix.Ok());
  ASSERT_TRUE(work.Ok());

  const platform::ProcessResult install = platform::RunProcess(
      FW_CMAKE_COMMAND, {"--install", FW_BUILD_DIR, "--prefix", prefix.path.string()}, {}, "", 120000);
  ASSERT_EQ(install.exitCode, 0) << install.output;

  std::vector<std::string> installed;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix.path))
    if (!entry.is_directory()) installed.push_back(fs::relative(entry.path(), prefix.path).generic_string());
  std::sort(installed.begin(), installed.end());
  const std::vector<std::string> expected = {"bin/Flashwright", "bin/" + platform::LibraryFileName("Paramvault")};
  EXPECT_EQ(installed, expected);

  // Large enough to be read into huge pages; firmware id 0x03010105, version byte 5.
  fwtools::PackageBuilder package;
  package.AddInfo(7, 1, 0x03010105, "V3.05");
  for (std::uint32_t block = 0; block < 800; ++block)
    package.AddData(block * 4096, fwtools::PatternPayload(block * 4096, 4096));
  ASSERT_TRUE(package.WriteFile((work / "generated.zpk").string()));

  // Run from a folder of its own: the program finds the library by its own path.
  const platform::ProcessResult r = platform::RunProcess((prefix / "bin" / "Flashwright").string(),
                                                         {"-V", "generated.zpk"}, {}, work.path.string(), 20000);
  ASSERT_TRUE(r.started);
  const std::string usage = ReadText(fs::path(FW_SOURCE_DIR) / "tests" / "golden" / "usage.txt");
  ASSERT_NE(usage.find("Dll version V1.09.01.01\n"), std::string::npos);
  EXPECT_NE(r.output.find("Dll version V1.09.01.01\n"), std::string::npos) << r.output.substr(0, 200);
  EXPECT_EQ(r.output, usage + "Version: 5\n");
  EXPECT_EQ(r.exitCode, 5);
}

}  // namespace
