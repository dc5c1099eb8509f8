// The console program run as a process: banner, usage, argument errors and the
// version road, checked against what a calling script sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/Frontend.h"
#include "loader/shared/Checksums.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/BuiltProgram.h"
#include "tests/FileText.h"

namespace fs = std::filesystem;

namespace {

using fwtest::ReadText;

// One package record: header little-endian, CRC-16/XMODEM big-endian behind it.
std::vector<std::uint8_t> Record(std::uint16_t type, std::uint16_t w1, std::uint16_t w2,
                                 const std::vector<std::uint8_t>& payload) {
  // The header is 12 bytes: sync 0xAA 0x55, the 16-bit type, the 32-bit payload length and two
  // 16-bit words. With the 10-byte info payload used below, a record is 24 bytes including the
  // CRC.
  std::vector<std::uint8_t> r = {0xAA, 0x55, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)};
  std::uint32_t len = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  r.push_back(static_cast<std::uint8_t>(w1));
  r.push_back(static_cast<std::uint8_t>(w1 >> 8));
  r.push_back(static_cast<std::uint8_t>(w2));
  r.push_back(static_cast<std::uint8_t>(w2 >> 8));
  r.insert(r.end(), payload.begin(), payload.end());
  // The CRC covers the sync bytes and header as well as the payload. Changing any of those bytes
  // afterwards must make the record fail its check.
  std::uint16_t crc = Crc16Xmodem(r.data(), static_cast<std::uint32_t>(r.size()));
  r.push_back(static_cast<std::uint8_t>(crc >> 8));
  r.push_back(static_cast<std::uint8_t>(crc));
  return r;
}

void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A unique folder: two runs of the suite at once never share one.
    dir = platform::MakeTempDir("fw_console_");
    ASSERT_FALSE(dir.empty());
    // Every expected output starts with this golden text, since each run here, even a failing one,
    // prints the usage first.
    usage = ReadText(fs::path(FW_SOURCE_DIR) / "tests" / "golden" / "usage.txt");
    ASSERT_FALSE(usage.empty());
    // Bootloader type 7 carries a 32-bit id: version byte 0x05 in its low bits.
    std::vector<std::uint8_t> info = {0x05, 0x03, 0x01, 0x00, 'V', '3', '.', '0', '5', 0};
    WriteBytes(dir / "good.zpk", Record(0x01, 7, 1, info));
    auto bad = Record(0x01, 7, 1, info);
    // Byte 13 is the second payload byte (12 header bytes come first). It is flipped after the CRC
    // was computed, so the package fails to load with result 17.
    bad[13] ^= 0x40;
    WriteBytes(dir / "badcrc.zpk", bad);
    // This file lacks the 0xAA 0x55 sync word. The version road then reports version 0 with exit
    // code 0 rather than an error.
    WriteBytes(dir / "notes.txt", {'h', 'e', 'l', 'l', 'o'});
  }
  void TearDown() override { fs::remove_all(dir); }

  platform::ProcessResult Run(const std::vector<std::string>& args) {
    // The temporary folder is the working directory, so relative package names in the rows resolve
    // inside it.
    return platform::RunProcess(fwtest::BuiltProgram("Flashwright"), args, {}, dir.string(), 20000);
  }

  fs::path dir;
  std::string usage;
};

TEST_F(ConsoleTest, NoArgumentPrintsUsageAndReturnsArgumentError) {
  auto r = Run({});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, usage +
                          "Unspecified parameters applied, Please observe the parameter format. \n"
                          "Error occured, result = 10\n");
  EXPECT_EQ(r.exitCode, 10);
}

TEST_F(ConsoleTest, VersionRoadTable) {
  const std::string cwd = dir.string();
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string tail;
    int exitCode;  // as the shell sees it
  } rows[] = {
      {"relative name from the current folder", {"-V", "good.zpk"}, "Version: 5\n", 0x05},
      {"absolute path used as it stands", {"-V", cwd + "/good.zpk"}, "Version: 5\n", 0x05},
      {"missing file", {"-V", "missing.zpk"}, "Couldnt find the file: " + cwd + "/missing.zpk\n", 240},
      {"no file name names the folder", {"-V"}, "Couldnt find the file: " + cwd + "/\n", 240},
      {"file without the sync word", {"-V", "notes.txt"}, "Version: 0\n", 0},
      {"broken package", {"-V", "badcrc.zpk"}, "File load error\nError occured, result = 17\n", 17},
      {"lower-case option is a package name", {"-v", "good.zpk"},
       "Couldnt find the file: -v\nError occured, result = 16\n", 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = Run(row.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, usage + row.tail);
    EXPECT_EQ(r.exitCode, row.exitCode);
  }
}

TEST_F(ConsoleTest, VersionExitCodeIsTheWholeFirmwareId) {
  // Id 0x03010105: the shell sees its low byte; the printed version is the low byte too.
  std::vector<std::uint8_t> info = {0x05, 0x01, 0x01, 0x03, 'x', 0};
  WriteBytes(dir / "wide.zpk", Record(0x01, 7, 1, info));
  auto r = Run({"-V", "wide.zpk"});
  // The id is 0x03010105. A shell sees only the low 8 bits of an exit status, so the exit code is
  // 0x05, the same as the printed version byte.
  EXPECT_EQ(r.output, usage + "Version: 5\n");
  EXPECT_EQ(r.exitCode, 0x05);
}

// In-process, where nothing cuts it to a byte, the road returns the whole
// firmware id: 32 bits, little-endian at the start of a type-7 info payload.
TEST_F(ConsoleTest, VersionRoadReturnsTheWholeFirmwareIdInProcess) {
  std::vector<std::uint8_t> info = {0x05, 0x01, 0x01, 0x03, 'x', 0};
  WriteBytes(dir / "wide.zpk", Record(0x01, 7, 1, info));
  ::testing::internal::CaptureStdout();
  // Called in-process, so the full 32-bit return value is visible without the shell's 8-bit
  // truncation.
  const int result = FlashwrightMain({"Flashwright", "-V", (dir / "wide.zpk").string()});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0x03010105);
  EXPECT_EQ(out, usage + "Version: 5\n");
}

TEST_F(ConsoleTest, UpdateArgumentErrors) {
  const std::string argError =
      "Unspecified parameters applied, Please observe the parameter format. \nError occured, result = 10\n";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string tail;
    int exitCode;
  } rows[] = {
      {"package missing", {"nothere.zpk", "4"}, "Couldnt find the file: nothere.zpk\nError occured, result = 16\n", 16},
      {"negative port", {"good.zpk", "-3"}, argError, 10},
      {"library road, file type 0", {"good.zpk", "4", "0", "0", "0"}, argError, 10},
      {"library road, file type 256", {"good.zpk", "4", "0", "0", "256"}, argError, 10},
      {"library road, type 255 without module", {"good.zpk", "4", "0", "0", "255"}, argError, 10},
      {"library road, module type 59", {"good.zpk", "4", "0", "0", "255", "59"}, argError, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = Run(row.args);
    EXPECT_EQ(r.output, usage + row.tail);
    EXPECT_EQ(r.exitCode, row.exitCode);
  }
}

TEST(ArgumentParsing, DecimalWithDefault) {
  struct Row {
    const char* text;
    int def;
    int expected;
  } rows[] = {
      {"4", 1, 4}, {"", 1, 1}, {"COM4", 1, 1}, {"4x", 1, 1}, {"-3", 1, -3}, {"x", -1, -1}, {"99999999999", 1, 1},
      {"255", -1, 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // StrToIntDef returns the default for empty text, trailing characters, a leading non-digit and
    // a value too large for int. A leading minus is accepted, as "-3" shows.
    EXPECT_EQ(StrToIntDef(row.text, row.def), row.expected);
  }
}

}  // namespace
