// The YMODEM-1K sender against an independent receiver: `rb --ymodem` from
// lrzsz, behind a pseudo-terminal that socat makes. Every file must arrive
// byte for byte, under its name, with the transfer ending cleanly on both sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/PortNames.h"
#include "platform/Process.h"
#include "platform/Pty.h"
#include "tests/Scratch.h"
#include "tools/Packagebuilder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPort = 44;

std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (platform::FileExists(dir + program)) return dir + program;
  }
  return "";
}

std::vector<std::uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class YmodemAgainstRb : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    socat = Which("socat");
    rb = Which("rb");
    ASSERT_FALSE(socat.empty()) << "socat is missing (scripts/setup.sh installs it)";
    ASSERT_FALSE(rb.empty()) << "rb from lrzsz is missing (scripts/setup.sh installs it)";
    // rb keeps its own time: the sender's waits must be real ones.
    platform::SetClockScale(1.0);
  }

  std::string socat;
  std::string rb;
};

TEST_P(YmodemAgainstRb, FileArrivesByteIdentical) {
  const std::size_t size = GetParam();
  fwtest::ScratchDir dir("fw_rb_");
  ASSERT_TRUE(dir.Ok());
  const fs::path link = dir / "line";
  const std::string name = "image" + std::to_string(size) + ".bin";

  // socat makes the sender's terminal and talks to rb through a socket pair.
  // (On a terminal of its own rb flushes its output right after its last
  // acknowledge, which a pseudo-terminal may lose before socat has read it.)
  // rb writes the file and its exit code into the scratch folder.
  platform::ProcessResult peer;
  std::thread runner([&] {
    peer = platform::RunProcess(socat,
                                {"-T", "60", "PTY,link=" + link.string() + ",raw,echo=0",
                                 "SYSTEM:" + rb + " --ymodem --keep-uppercase --overwrite --quiet; echo $? >rb.exit"},
                                {}, dir.path.string(), 240000);
  });
  // socat ends by itself at the latest after 60 s without traffic.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{runner};

  const std::uint32_t start = platform::GetTickCount();
  while (!fs::exists(link) && platform::GetTickCount() - start < 20000) platform::Sleep(5);
  ASSERT_TRUE(fs::exists(link)) << "socat made no terminal";
  ASSERT_TRUE(platform::MapPortToDevice(kPort, link.string()));
  // socat ends when the last descriptor on its terminal closes, and the port
  // is closed and opened again on the way: one more keeps it open (it never
  // reads, so every byte goes to the port).
  platform::RawLine keep;
  ASSERT_TRUE(keep.Open(link.string(), 921600));
  // The bootloaders are told by a frame that an image follows; rb shows that
  // it listens by asking for a CRC transfer. What comes before that, it
  // takes for noise on the line.
  ASSERT_EQ(keep.Read(1, 20000), std::vector<std::uint8_t>{'C'}) << "rb did not ask for the transfer";

  const std::vector<std::uint8_t> image = fwtools::PatternPayload(static_cast<std::uint32_t>(size * 31), size);
  std::int64_t result = 0;
  int errorCode = 0;
  {
    TSerCom port(kPort, 921600, 8192);
    TVexLoad loader(0, &port, nullptr);
    result = loader.YmodemSend(image.data(), name, static_cast<std::uint32_t>(size));
    errorCode = loader.GetErrorCode();
  }
  keep.Close();
  runner.join();

  EXPECT_EQ(result, static_cast<std::int64_t>(size)) << "error code " << errorCode;
  EXPECT_EQ(errorCode, 0);
  EXPECT_FALSE(peer.timedOut) << "rb did not end the transfer";
  EXPECT_EQ(ReadFile(dir / "rb.exit"), (std::vector<std::uint8_t>{'0', '\n'})) << "rb's exit code";
  ASSERT_TRUE(fs::exists(dir / name)) << "rb wrote no file of that name";
  // rb takes the size 0 in block 0 for a size it is not told, and keeps the
  // one data block that is sent for an empty image: its fill.
  const std::vector<std::uint8_t> expected = size == 0 ? std::vector<std::uint8_t>(1024, 0x1A) : image;
  const std::vector<std::uint8_t> arrived = ReadFile(dir / name);
  EXPECT_TRUE(arrived == expected) << "the file differs; it holds " << arrived.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Sizes, YmodemAgainstRb, ::testing::Values<std::size_t>(0, 1, 1024, 1500, 3000, 100 * 1024),
                         [](const ::testing::TestParamInfo<std::size_t>& p) { return "Bytes" + std::to_string(p.param); });

}  // namespace
