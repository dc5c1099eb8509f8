// Flashwright's ARM and FPGA road end to end: the built program updates the
// simulated motor of booter type 7, one run per FPGA kind, and the error rows
// end with the console's results for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loader/Tvexload.h"
#include "loader/shared/Packagefile.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/PortNames.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"
#include "tests/BuiltProgram.h"
#include "tests/FileText.h"
#include "tests/Scratch.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using fwtest::Lines;

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> Last(const std::vector<std::string>& lines, std::size_t n) {
  return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end());
}

// CRC-16/MODBUS one bit at a time: reflected polynomial 0xA001, start 0xFFFF.
std::uint16_t ModbusCrc(const Bytes& data) {
  std::uint32_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc);
}

struct Kind {
  const char* name;
  std::uint8_t code;  // info byte 5
  std::uint16_t armType;
  std::uint16_t fpgaType;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kMax10{"Max10", 0x10, TYPE_ARMCORTEX, TYPE_MAX10};
const Kind kLattice{"Lattice", 0x20, TYPE_ARMLATTICE, TYPE_LATTICE};
const Kind kOther{"Other", 0x00, TYPE_DATA, TYPE_EPPDATA};

class ArmFpgaUpdate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  void TearDown() override {
    if (motor) motor->Stop();
  }

  // A motor of booter type 7 waiting in its bootloader; the ARM image goes
  // at 921600 baud (argument 3 of the command line).
  void StartMotor(std::uint8_t kind, const std::function<void(sim::Scenario&)>& change = nullptr) {
    sim::Scenario sc;
    sc.bootloaderType = 7;
    sc.startInBootloader = true;
    sc.fpgaKind = kind;
    sc.armBaudIndex = 6;
    sc.serialNumber = 4711;
    if (change) change(sc);
    motor = std::make_unique<sim::SimMotor>(sc);
    ASSERT_TRUE(motor->Start());
  }

  // Images of about 40 KiB in three blocks each (or of the sizes given), for the types given.
  std::string WritePackage(const std::vector<std::uint16_t>& types,
                           const std::vector<std::size_t>& sizes = {20000u, 17u, 21000u}) {
    fwtools::PackageBuilder b;
    b.AddInfo(7, 1, 0x04010705, "K7.05");
    std::uint32_t seed = 0x4000;
    for (std::uint16_t type : types) {
      Bytes image;
      for (std::size_t size : sizes) {
        Bytes payload = fwtools::PatternPayload(seed, size);
        seed += 104729;
        image.insert(image.end(), payload.begin(), payload.end());
        b.Add(type, 0, 0, payload);
      }
      images[type] = image;
    }
    const std::string path = (dir / "kd34.zpk").string();
    EXPECT_TRUE(b.WriteFile(path));
    return path;
  }

  platform::ProcessResult Run(const std::string& package, double wantedScale) {
    const double scale = fwtest::ClockSpeedUp(wantedScale);
    platform::SetClockScale(scale);
    const platform::ProcessResult r =
        platform::RunProcess(fwtest::BuiltProgram("Flashwright"), {package, "4", "3"},
                             {{"FLASHWRIGHT_CLOCK_SCALE", std::to_string(scale)}, {"COM4", motor->SlavePath()}},
                             dir.path.string(), 1200000);
    platform::SetClockScale(1.0);
    return r;
  }

  Bytes Received(std::uint8_t command) const {
    for (const sim::ReceivedImage& i : motor->Images()) {
      if (i.command == command && i.complete) return i.data;
    }
    return {};
  }

  fwtest::ScratchDir dir{"fw_armfpga_update_"};
  std::unique_ptr<sim::SimMotor> motor;
  std::map<std::uint16_t, Bytes> images;
};

constexpr std::uint8_t kLoadArm = 0xA9;
constexpr std::uint8_t kLoadEpp = 0xAA;

class ArmFpgaUpdateKinds : public ArmFpgaUpdate, public ::testing::WithParamInterface<Kind> {};

TEST_P(ArmFpgaUpdateKinds, UpdatesTheMotorWithThePackagesImages) {
  const Kind k = GetParam();
  StartMotor(k.code);
  const std::string package =
      WritePackage({TYPE_ARMCORTEX, TYPE_MAX10, TYPE_ARMLATTICE, TYPE_LATTICE, TYPE_DATA, TYPE_EPPDATA});
  const platform::ProcessResult r = Run(package, 4.0);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> lines = Lines(r.output);
  EXPECT_EQ(lines.back(), "Update was successfull result = 1");
  EXPECT_TRUE(Has(lines, "Transfering: 100 %")) << "ARM image progress";
  EXPECT_TRUE(Has(lines, "Progress: [EPP] 100 %")) << "FPGA image progress";
  EXPECT_EQ(Has(lines, "Writing flash progress: 0 %"), k.code == 0x10) << "the MAX10 watch begins with status 100";
  EXPECT_TRUE(Received(kLoadArm) == images[k.armType]) << "ARM image of block type " << k.armType;
  EXPECT_TRUE(Received(kLoadEpp) == images[k.fpgaType]) << "FPGA image of block type " << k.fpgaType;
  if (k.code == 0x10) {
    EXPECT_EQ(motor->Register(155), ModbusCrc(images[TYPE_MAX10])) << "the MAX10 holds the image";
  }
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArmFpgaUpdateKinds, ::testing::Values(kMax10, kLattice, kOther),
                         [](const ::testing::TestParamInfo<Kind>& p) { return std::string(p.param.name); });

struct ErrorRow {
  const char* name;
  std::uint8_t kind;
  std::vector<sim::FaultSwitch> faults;
  std::vector<std::uint16_t> types;
  std::vector<std::string> present;  // console lines that must be there
  std::vector<std::string> last;     // the console's last lines
  int exitCode;                      // as a POSIX shell sees it
  double scale;
};

void PrintTo(const ErrorRow& r, std::ostream* os) { *os << r.name; }

const std::vector<std::uint16_t> kLatticeImages = {TYPE_ARMLATTICE, TYPE_LATTICE};
const std::vector<std::uint16_t> kMax10Images = {TYPE_ARMCORTEX, TYPE_MAX10};

const ErrorRow kErrorRows[] = {
    {"YmodemNak",
     0x20,
     {{sim::Fault::YmodemNak, -1, 0}},
     kLatticeImages,
     {"operation failed somehow... status =7"},
     {"During transferer, the bootloader returned NAK ", "transfer stopped:  : result = -1", "Error occured, result = -105"},
     256 - 105,
     4.0},
    {"SilentYmodemReceiver",
     0x20,
     {{sim::Fault::YmodemSilent, -1, 0}},
     kLatticeImages,
     {"operation failed somehow... status =7"},
     {"During transferer, the erase function timedout ", "transfer stopped:  : result = -1",
      "Error occured, result = -106"},
     256 - 106,
     4.0},
    {"FpgaChecksumMismatch",
     0x10,
     {{sim::Fault::FpgaChecksumMismatch, -1, 0}},
     kMax10Images,
     {"FPGA checksum error, flashed image has wrong checksum.  0", "Update was NOT successfull "},
     {"Error occured, result = 112"},
     112,
     4.0},
    // 60 s of the watch: a clock eight times as fast.
    {"CountdownThatStalls",
     0x10,
     {{sim::Fault::FpgaCountdownStall, -1, 0}},
     kMax10Images,
     // checksum -1, busy, countdown 600: 0xFFFF0000 + 0x100 + 600 in 32 bits, printed signed.
     {"FPGA update error-64680", "Update was NOT successfull "},
     {"Error occured, result = 112"},
     112,
     8.0},
    // The loader's end of run (10, 9) may come in between, as it is stopped.
    {"PackageWithoutTheMax10Image",
     0x10,
     {},
     kLatticeImages,
     {".zpk file is not supporting the current HW",
      "Combatibility issue between connected HW and .zpk file loaded, missing MAX10 -blocks"},
     {"Error occured, result = 19"},
     19,
     4.0},
};

class ArmFpgaUpdateErrors : public ArmFpgaUpdate, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(ArmFpgaUpdateErrors, EndWithTheirResult) {
  const ErrorRow& row = GetParam();
  StartMotor(row.kind, [&](sim::Scenario& s) { s.faults = row.faults; });
  const std::string package = WritePackage(row.types);
  const platform::ProcessResult r = Run(package, row.scale);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, row.exitCode);
  const std::vector<std::string> lines = Lines(r.output);
  for (const std::string& line : row.present) EXPECT_TRUE(Has(lines, line)) << line;
  EXPECT_EQ(Last(lines, row.last.size()), row.last);
  EXPECT_FALSE(Has(lines, "Update was successfull result = 1"));
}

INSTANTIATE_TEST_SUITE_P(Results, ArmFpgaUpdateErrors, ::testing::ValuesIn(kErrorRows),
                         [](const ::testing::TestParamInfo<ErrorRow>& p) { return std::string(p.param.name); });

// One noisy reply to a read that judges a MAX10 programming which has ended:
// both images are whole and the MAX10 holds its image, so the run ends done.
struct NoisyReadRow {
  const char* name;
  int reg;    // the register whose reply comes after a noise byte...
  int count;  // ...on this many of its reads once the programming has ended
};
void PrintTo(const NoisyReadRow& r, std::ostream* os) { *os << r.name; }

class ArmFpgaUpdateNoisyRead : public ArmFpgaUpdate, public ::testing::WithParamInterface<NoisyReadRow> {};

TEST_P(ArmFpgaUpdateNoisyRead, EndsDoneWithTheMax10Programmed) {
  const NoisyReadRow& row = GetParam();
  StartMotor(0x10, [&](sim::Scenario& s) {
    s.faults = {{sim::Fault::RegisterReplyNoise, row.count, 0}};
    s.replyFaultRegister = row.reg;
    s.replyFaultWhileRegister = 25;  // status: 0 once programmed
    s.replyFaultWhileBelow = 1;
    s.fpgaProgramMs = 1000;
  });
  const std::string package = WritePackage(kMax10Images, {3000u, 17u, 2000u});
  const platform::ProcessResult r = Run(package, 4.0);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const std::vector<std::string> lines = Lines(r.output);
  EXPECT_EQ(lines.back(), "Update was successfull result = 1");
  EXPECT_TRUE(Received(kLoadArm) == images[TYPE_ARMCORTEX]);
  EXPECT_TRUE(Received(kLoadEpp) == images[TYPE_MAX10]);
  EXPECT_EQ(motor->Register(155), ModbusCrc(images[TYPE_MAX10])) << "the MAX10 holds the image";
  std::size_t noisy = 0;
  for (const sim::ByteRecord& b : motor->Log()) noisy += b.direction == sim::Direction::ToProgram && b.byte == 0x5A;
  EXPECT_GE(noisy, static_cast<std::size_t>(row.count)) << "the noise went out";
}

// The reads of the checksum after the programming: one or two close the
// poll, the third is the one that judges it.
INSTANTIATE_TEST_SUITE_P(Rows, ArmFpgaUpdateNoisyRead,
                         ::testing::Values(NoisyReadRow{"FirstSettleRead", 202, 1}, NoisyReadRow{"ChecksumRead", 155, 3}),
                         [](const ::testing::TestParamInfo<NoisyReadRow>& p) { return std::string(p.param.name); });

// The motorsim program as booter type 7: it takes an ARM image by YMODEM and
// writes it into the folder of --images when it ends.
TEST(Motorsim, Type7TakesAnImageAndWritesItOut) {
  fwtest::ScratchDir scratch("fw_motorsim7_");
  ASSERT_TRUE(scratch.Ok());
  const std::string link = (scratch / "line").string();
  const std::string out = (scratch / "images").string();
  std::filesystem::create_directory(out);
  platform::ProcessResult sim;
  std::thread runner([&] {
    sim = platform::RunProcess(fwtest::BuiltProgram("motorsim"),
                               {"--boot", "7", "--in-bootloader", "--link", link, "--images", out, "--seconds", "4"}, {},
                               "", 60000);
  });
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = platform::FileExists(link);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const Bytes image = fwtools::PatternPayload(0x777, 3000);
  std::int64_t result = -1;
  if (ready && platform::MapPortToDevice(45, link)) {
    TSerCom port(45, 19200, 8192);
    TVexLoad loader(0, &port, nullptr);
    try {
      loader.SendFrame(0x09, nullptr, 0);  // BL_LOAD_ARM
      result = loader.YmodemSend(image.data(), "kd34.bin", 3000);
    } catch (...) {
      result = -2;
    }
  }
  runner.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(result, 3000);
  EXPECT_EQ(sim.exitCode, 0);
  std::ifstream in(std::filesystem::path(out) / "kd34.bin", std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == image) << written.size() << " bytes written";
}

}  // namespace
