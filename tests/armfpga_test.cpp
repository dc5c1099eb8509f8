// The ARM and FPGA road of booter type 7 in the loader thread against the
// simulated motor: each FPGA kind ends with the package's images in the motor,
// the FPGA image is skipped when the booter already holds it, and the error
// paths (YMODEM NAK and silence, an FPGA checksum that differs, a countdown
// that stalls) end as they must.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loader/Tvexload.h"
#include "tests/StatusRecorder.h"
#include "loader/shared/Checksums.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/Scratch.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace {

constexpr int kPort = 43;
// The first YMODEM answer has 100 polls of a few clock milliseconds: the
// clock runs only four times as fast so that a loaded machine still answers
// in time. The MAX10 watch, a minute long when it stalls, runs faster.
constexpr double kScale = fwtest::ClockSpeedUp(4.0);
constexpr double kWatchScale = fwtest::ClockSpeedUp(10.0);

using Bytes = std::vector<std::uint8_t>;
using fwtest::StatusList;

// CRC-16/MODBUS one bit at a time: reflected polynomial 0xA001, start 0xFFFF.
std::uint16_t ModbusCrc(const Bytes& data) {
  std::uint32_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc);
}

using StatusLog = fwtest::StatusRecorder;

// The loader, with the hooks of a few cases.
class ArmLoad : public TVexLoad {
 public:
  ArmLoad(TSerCom* port, StatusLog& log) : TVexLoad(0, port, log.Sink()) {}
  ~ArmLoad() override { StopThread(); }
  using TVexLoad::fpgaChecksumPackage;
  using TVexLoad::send_fpgaimage;
  // The front end asks the thread to end while the ARM image is assembled.
  bool terminateInArmStep = false;

  int send_ARMimage(int blockType, int baudIndex) override {
    if (terminateInArmStep) Terminate();
    return TVexLoad::send_ARMimage(blockType, baudIndex);
  }
  // Only register telegrams at 19200 baud from here on.
  bool fastWatch = false;
  // How long the last watch lasted, in clock milliseconds.
  std::atomic<std::uint32_t> watchMs{0};
  int MonitorMax10(int blockType) override {
    if (fastWatch) platform::SetClockScale(kWatchScale);
    const std::uint32_t start = platform::GetTickCount();
    const int r = TVexLoad::MonitorMax10(blockType);
    watchMs = platform::GetTickCount() - start;
    return r;
  }
};

struct KindCase {
  const char* what;
  std::uint8_t kind;
  std::uint16_t armType;
  std::uint16_t fpgaType;
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.what; }

const KindCase kMax10{"MAX10", 0x10, TYPE_ARMCORTEX, TYPE_MAX10};
const KindCase kLattice{"Lattice", 0x20, TYPE_ARMLATTICE, TYPE_LATTICE};
const KindCase kOther{"other (CYCLONEIII)", 0x00, TYPE_DATA, TYPE_EPPDATA};

// A package for booter type 7 with images for every FPGA kind; each image is
// cut into blocks of unequal size. About 40 KiB each: the wait for the first
// YMODEM answer grows with the image, and a sped-up clock needs the room.
struct Package {
  std::string path;
  Bytes Image(std::uint16_t type) const { return images.at(type); }
  std::map<std::uint16_t, Bytes> images;
  std::size_t blocks = 0;
};

Package MakePackage(const fwtest::ScratchDir& dir, const std::vector<std::uint16_t>& types) {
  Package p;
  fwtools::PackageBuilder b;
  b.AddInfo(7, 1, 0x04010204, "V7.01");
  std::uint32_t seed = 0x1000;
  for (std::uint16_t type : types) {
    Bytes image;
    for (std::size_t size : {16000u, 1u, 1024u, 24000u}) {
      Bytes payload = fwtools::PatternPayload(seed, size);
      seed += 7919;
      image.insert(image.end(), payload.begin(), payload.end());
      b.Add(type, 0, 0, payload);
    }
    p.images[type] = image;
  }
  p.blocks = b.RecordCount();
  p.path = (dir / "type7.zpk").string();
  b.WriteFile(p.path);
  return p;
}

const std::vector<std::uint16_t> kAllImages = {TYPE_ARMCORTEX, TYPE_MAX10, TYPE_ARMLATTICE, TYPE_LATTICE, TYPE_DATA, TYPE_EPPDATA};

class ArmFpgaRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    platform::SetClockScale(kScale);
    ArmStamp = 0;
  }
  void TearDown() override {
    // What the loader and the motor did, for a failure on a loaded machine.
    if (HasFailure() && loader && motor) {
      for (const std::string& line : loader->LoaderLogLines()) std::printf("loader log: %s\n", line.c_str());
      for (const sim::ModeChange& m : motor->ModeHistory())
        std::printf("motor mode at %u ms: %s %d\n", m.timeMs, sim::ModeName(m.mode), m.baud);
      for (const sim::FrameRecord& f : motor->Frames())
        std::printf("frame at %u ms: %02X%s\n", f.timeMs, f.first, f.answered ? "" : " (unanswered)");
    }
    loader.reset();
    port.reset();
    if (motor) motor->Stop();
    platform::SetClockScale(1.0);
  }

  // A motor of booter type 7 already in its bootloader, and a loader on it
  // with the package loaded.
  void Start(const std::function<void(sim::Scenario&)>& change, const Package& package) {
    sim::Scenario sc;
    sc.bootloaderType = 7;
    sc.startInBootloader = true;
    sc.fpgaProgramMs = 2000;
    sc.armFlashMs = 500;
    if (change) change(sc);
    motor = std::make_unique<sim::SimMotor>(sc);
    ASSERT_TRUE(motor->Start());
    ASSERT_TRUE(platform::MapPortToDevice(kPort, motor->SlavePath()));
    port = std::make_unique<TSerCom>(kPort, 19200, 8192);
    status = std::make_unique<StatusLog>();
    loader = std::make_unique<ArmLoad>(port.get(), *status);
    loader->LoadPackage(package.path);
  }

  void RunToEnd(std::uint32_t clockMs = 120000) {
    loader->Start();
    ASSERT_TRUE(loader->WaitFor(clockMs)) << "the run did not end";
  }

  // The complete images the motor received, by the frame that began them.
  Bytes Received(std::uint8_t command) const {
    for (const sim::ReceivedImage& i : motor->Images()) {
      if (i.command == command && i.complete) return i.data;
    }
    return {};
  }
  std::size_t ImagesBegun(std::uint8_t command) const {
    std::size_t n = 0;
    for (const sim::ReceivedImage& i : motor->Images()) n += i.command == command;
    return n;
  }
  bool Logged(const std::string& line) const {
    const auto lines = loader->LoaderLogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  fwtest::ScratchDir dir{"fw_armfpga_"};
  std::unique_ptr<sim::SimMotor> motor;
  std::unique_ptr<TSerCom> port;
  std::unique_ptr<StatusLog> status;
  std::unique_ptr<ArmLoad> loader;
};

constexpr std::uint8_t kLoadArm = 0xA9;
constexpr std::uint8_t kLoadEpp = 0xAA;

class EveryKind : public ArmFpgaRoad, public ::testing::WithParamInterface<KindCase> {};

TEST_P(EveryKind, MotorHoldsThePackagesImages) {
  const KindCase c = GetParam();
  const Package package = MakePackage(dir, kAllImages);
  Start([&](sim::Scenario& s) { s.fpgaKind = c.kind; }, package);
  RunToEnd();

  EXPECT_EQ(loader->GetState(), ST_DONE);
  EXPECT_EQ(loader->GetErrorCode(), 0);
  EXPECT_TRUE(Received(kLoadArm) == package.Image(c.armType)) << "ARM image of block type " << c.armType;
  EXPECT_TRUE(Received(kLoadEpp) == package.Image(c.fpgaType)) << "FPGA image of block type " << c.fpgaType;
  for (const sim::ReceivedImage& i : motor->Images()) {
    EXPECT_EQ(i.badBlocks, 0);
    EXPECT_EQ(i.name, i.command == kLoadArm ? "kd34.bin" : "FPGAimage.bin");
  }
  // The ARM image went at the ARM rate (115200 by default); the FPGA image too.
  EXPECT_EQ(port->GetBaudRate(), c.kind == 0x10 ? 19200 : 115200);
  // The FPGA blocks have left the list; the ARM blocks stay.
  EXPECT_EQ(loader->BlockCount(), static_cast<int>(package.blocks) - 4);

  const StatusList list = status->List();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(status->Last(LS_TRANSFER), 100) << "ARM image progress ends at 100";
  EXPECT_EQ(status->Last(LS_EPP_PROGRESS), 100) << "FPGA image progress ends at 100";
  EXPECT_EQ(list.back(), (std::pair<int, std::intptr_t>{LS_DONE, 7}));
  if (c.kind == 0x10) {
    // The watch: 100, progress 101 up to 100 %, 8 with the status register (0), 8 from the state.
    EXPECT_EQ(status->Values(LS_FPGA_BEGIN), std::vector<std::intptr_t>{0});
    const auto progress = status->Values(LS_FPGA_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The last poll may read the countdown at 20 just before it drops to 0.
    EXPECT_GE(progress.back(), 98);
    EXPECT_EQ(status->Values(LS_DONE), (std::vector<std::intptr_t>{0, 0, 7}));
    EXPECT_TRUE(Logged("Checksum match OK"));
    EXPECT_EQ(motor->Register(155), ModbusCrc(package.Image(TYPE_MAX10)));
  } else {
    EXPECT_TRUE(status->Values(LS_FPGA_BEGIN).empty());
    EXPECT_EQ(status->Values(LS_DONE), (std::vector<std::intptr_t>{0, 7}));
    EXPECT_TRUE(Logged("btype != MAX10, starting ARM fmw"));
  }
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware) << "the application runs";
}

INSTANTIATE_TEST_SUITE_P(FpgaKinds, EveryKind, ::testing::Values(kMax10, kLattice, kOther),
                         [](const ::testing::TestParamInfo<KindCase>& p) {
                           return std::string(p.param.kind == 0x10 ? "Max10" : p.param.kind == 0x20 ? "Lattice" : "Other");
                         });

TEST_F(ArmFpgaRoad, FpgaImageTheBooterHoldsIsNotSentAgain) {
  const Package package = MakePackage(dir, kAllImages);
  const std::uint16_t crc = ModbusCrc(package.Image(TYPE_MAX10));
  Start([&](sim::Scenario& s) {
    s.fpgaKind = 0x10;
    s.fpgaChecksum = crc;
  }, package);
  RunToEnd();
  EXPECT_EQ(loader->GetState(), ST_DONE);
  EXPECT_EQ(ImagesBegun(kLoadEpp), 0u);
  EXPECT_TRUE(Logged("Checksum identical, FPGA update skipped"));
  EXPECT_TRUE(Logged("starting ARM fmw (case 2)"));
  EXPECT_TRUE(status->Values(LS_FPGA_BEGIN).empty()) << "no watch: the application starts from ST_START_ARM";
  EXPECT_EQ(status->List().back(), (std::pair<int, std::intptr_t>{LS_DONE, 7}));
}

TEST_F(ArmFpgaRoad, YmodemFailuresEndTheRunWithTheirErrorCode) {
  struct Row {
    const char* what;
    sim::Fault fault;
    int errorCode;
  } const rows[] = {
      {"data blocks answered by NAK", sim::Fault::YmodemNak, -105},
      {"the receiver never answers", sim::Fault::YmodemSilent, -106},
  };
  const Package package = MakePackage(dir, kAllImages);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Start([&](sim::Scenario& s) {
      s.fpgaKind = 0x20;
      s.faults.push_back({r.fault, -1, 0});
    }, package);
    RunToEnd();
    EXPECT_EQ(loader->GetErrorCode(), r.errorCode);
    EXPECT_EQ(loader->GetRetry(), MAXRETRY) << "every attempt failed";
    EXPECT_EQ(status->List().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 7}));
    EXPECT_TRUE(Received(kLoadArm).empty());
    EXPECT_EQ(ImagesBegun(kLoadEpp), 0u) << "no FPGA image after a failed ARM image";
    TearDown();
    SetUp();
  }
}

TEST_F(ArmFpgaRoad, ArmImageFailingOnceIsSentAgainOnTheNextAttempt) {
  const Package package = MakePackage(dir, kAllImages);
  // The third data block of the first transfer is refused.
  Start([&](sim::Scenario& s) {
    s.fpgaKind = 0x20;
    s.faults.push_back({sim::Fault::YmodemNak, 1, 2});
  }, package);
  RunToEnd();
  EXPECT_EQ(loader->GetState(), ST_DONE);
  EXPECT_EQ(loader->GetRetry(), 1);
  EXPECT_EQ(loader->GetErrorCode(), -105) << "kept for the run log";
  EXPECT_EQ(ImagesBegun(kLoadArm), 2u);
  EXPECT_TRUE(Received(kLoadArm) == package.Image(TYPE_ARMLATTICE));
  EXPECT_TRUE(Received(kLoadEpp) == package.Image(TYPE_LATTICE));
}

// Neither a booter that never answers the preparation nor one that missed
// the raw baud announcement stops the road: the preparation is waited for 40
// times, and the second failed greeting at the ARM rate asks the booter there
// with the baud frame.
TEST_F(ArmFpgaRoad, PreparationAndBaudSwitchGoOnWhenTheBooterDoesNotFollow) {
  constexpr std::uint8_t kPrepare = 0xAE, kSetBaud = 0xAB, kHello = 0xA0;
  const Package package = MakePackage(dir, kAllImages);
  for (const sim::Fault fault : {sim::Fault::NoArmPrepare, sim::Fault::ArmBaudIgnored}) {
    SCOPED_TRACE(sim::FaultName(fault));
    Start([&](sim::Scenario& s) {
      s.fpgaKind = 0x20;
      s.faults.push_back({fault, -1, 0});
    }, package);
    RunToEnd();
    EXPECT_EQ(loader->GetState(), ST_DONE);
    EXPECT_EQ(loader->GetRetry(), 0) << "no attempt failed";
    EXPECT_TRUE(Received(kLoadArm) == package.Image(TYPE_ARMLATTICE));
    EXPECT_TRUE(Received(kLoadEpp) == package.Image(TYPE_LATTICE));

    const std::vector<sim::FrameRecord> frames = motor->Frames();
    std::vector<sim::FrameRecord> prepares, setBauds;
    for (const sim::FrameRecord& f : frames) {
      if (f.first == kPrepare) prepares.push_back(f);
      if (f.first == kSetBaud) setBauds.push_back(f);
    }
    ASSERT_EQ(prepares.size(), 1u) << "the preparation goes out once";
    // The ARM image went at the ARM rate all the same.
    bool ymodemAtArmRate = false;
    for (const sim::ModeChange& m : motor->ModeHistory()) {
      ymodemAtArmRate = ymodemAtArmRate || (m.mode == sim::MotorMode::Ymodem && m.baud == 115200);
    }
    EXPECT_TRUE(ymodemAtArmRate);

    if (fault == sim::Fault::NoArmPrepare) {
      EXPECT_FALSE(prepares[0].answered);
      EXPECT_TRUE(setBauds.empty()) << "the announcement was heard";
      // Forty reply waits of at least 200 ms each before the first greeting at the ARM rate.
      std::uint32_t nextFrameMs = 0;
      for (const sim::FrameRecord& f : frames) {
        if (f.first == kHello && f.timeMs > prepares[0].timeMs) {
          nextFrameMs = f.timeMs;
          break;
        }
      }
      EXPECT_GE(nextFrameMs - prepares[0].timeMs, 40u * 200u);
    } else {
      EXPECT_TRUE(prepares[0].answered);
      // Tries 0 and 1 fail at the new rate; try 1 then asks with the ARM rate index.
      ASSERT_EQ(setBauds.size(), 1u);
      EXPECT_EQ(setBauds[0].data, (Bytes{3}));
      EXPECT_TRUE(setBauds[0].answered);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(ArmFpgaRoad, FpgaChecksumMismatchIsReportedAndStaysAFailure) {
  const Package package = MakePackage(dir, kAllImages);
  Start([&](sim::Scenario& s) {
    s.fpgaKind = 0x10;
    s.faults.push_back({sim::Fault::FpgaChecksumMismatch, -1, 0});
  }, package);
  RunToEnd();
  const std::uint32_t reported = ModbusCrc(package.Image(TYPE_MAX10)) ^ 0x0F0Fu;
  // 102 with checksum x 65536 + status x 256 + countdown, then 103 with 0.
  // The last poll read the countdown (at most 20) and the status register
  // one after the other, just as programming ended.
  const auto errors = status->Values(LS_FPGA_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const auto value = static_cast<std::uint32_t>(errors[0]);
  EXPECT_EQ(value >> 16, reported);
  EXPECT_TRUE((value & 0xFFFFu) <= 20u || ((value & 0xFFFFu) >= 256u && (value & 0xFFFFu) <= 276u)) << (value & 0xFFFFu);
  EXPECT_EQ(status->Values(LS_FPGA_CHECKSUM), std::vector<std::intptr_t>{0});
  EXPECT_TRUE(Logged("Checksum match NOT ok"));
  EXPECT_TRUE(Logged("Programming FPGA, done result = -112"));
  EXPECT_EQ(loader->GetState(), ST_DONE);
  EXPECT_EQ(status->List().back(), (std::pair<int, std::intptr_t>{LS_DONE, 7}));
}

TEST_F(ArmFpgaRoad, CountdownThatStallsEndsTheWatchAsFailedProgramming) {
  struct Row {
    const char* what;
    std::int32_t stallAt;
    std::uint32_t atLeastMs;  // how long the watch lasts at least
    std::uint32_t atMostMs;   // and at most
  } const rows[] = {
      // Below 1000 every poll moves the 5 s deadline on; 60 s without a fall
      // end it (the countdown reaches 600 some 600 ms into the programming).
      {"stalls at 600", 600, 60000, 70000},
      // At 1000 the deadline never moves: 5 s.
      {"never starts", 1000, 5000, 15000},
  };
  const Package package = MakePackage(dir, kAllImages);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Start([&](sim::Scenario& s) {
      s.fpgaKind = 0x10;
      s.fpgaStallAt = r.stallAt;
      s.faults.push_back({sim::Fault::FpgaCountdownStall, -1, 0});
    }, package);
    loader->fastWatch = true;
    RunToEnd(300000);
    // Checksum -1 (nothing programmed), busy, the countdown where it stopped; in 32 bits.
    const std::uint32_t value = 0xFFFFFFFFu * 65536u + 1u * 256u + static_cast<std::uint32_t>(r.stallAt);
    EXPECT_EQ(status->Values(LS_FPGA_ERROR), std::vector<std::intptr_t>{static_cast<std::intptr_t>(value)});
    EXPECT_TRUE(status->Values(LS_FPGA_CHECKSUM).empty());
    EXPECT_TRUE(Logged("MAX10 programming failed, reg49, progress = " + std::to_string(r.stallAt)));
    EXPECT_TRUE(Logged("Programming FPGA, done result = 0"));
    EXPECT_EQ(status->List().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 7}));
    EXPECT_EQ(loader->GetRetry(), MAXRETRY + 1) << "a final failure: no further attempt";
    const auto begin = status->Values(LS_FPGA_BEGIN);
    EXPECT_EQ(begin.size(), 1u);
    EXPECT_GE(loader->watchMs.load(), r.atLeastMs);
    EXPECT_LE(loader->watchMs.load(), r.atMostMs);
    TearDown();
    SetUp();
  }
}

// Held directly: the FPGA step fails before its image goes out (the port is
// closed under it) and is tried again with the whole image.
TEST_F(ArmFpgaRoad, RetriedFpgaStepStillHasItsImage) {
  const Package package = MakePackage(dir, kAllImages);
  Start([](sim::Scenario& s) { s.fpgaKind = 0x20; }, package);
  const int before = loader->BlockCount();
  port->Close();
  EXPECT_THROW(loader->send_fpgaimage(TYPE_LATTICE), TSerErr);
  EXPECT_EQ(loader->BlockCount(), before) << "no block left the list";
  port->Open();
  EXPECT_EQ(loader->send_fpgaimage(TYPE_LATTICE), 1);
  EXPECT_TRUE(Received(kLoadEpp) == package.Image(TYPE_LATTICE));
  EXPECT_EQ(loader->BlockCount(), before - 4);
}

TEST_F(ArmFpgaRoad, EmptyImagesAreNeverSent) {
  // Only the images of the Lattice kind; the others are missing.
  const Package package = MakePackage(dir, {TYPE_LATTICE});
  Start([](sim::Scenario& s) { s.fpgaKind = 0x20; }, package);
  EXPECT_EQ(loader->send_ARMimage(TYPE_ARMLATTICE, 3), 0);
  EXPECT_EQ(loader->send_fpgaimage(TYPE_MAX10), 0);
  platform::Sleep(100);
  EXPECT_TRUE(motor->Images().empty());
  for (const sim::FrameRecord& f : motor->Frames()) {
    EXPECT_NE(f.first, kLoadArm);
    EXPECT_NE(f.first, kLoadEpp);
  }
}

TEST_F(ArmFpgaRoad, TerminationWhileTheArmImageIsAssembledIsNoTransfer) {
  const Package package = MakePackage(dir, kAllImages);
  Start([](sim::Scenario& s) { s.fpgaKind = 0x20; }, package);
  loader->terminateInArmStep = true;
  RunToEnd();
  EXPECT_EQ(loader->GetState(), ST_TX_FMW_KD34) << "not taken for a sent image";
  EXPECT_FALSE(Logged("Transfering ARM firmware-> DONE!"));
  EXPECT_EQ(status->List().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 7}));
  EXPECT_EQ(status->Values(LS_ABORT), std::vector<std::intptr_t>{0});
  EXPECT_EQ(ImagesBegun(kLoadArm), 0u);
  for (const sim::FrameRecord& f : motor->Frames()) EXPECT_NE(f.first, 0xAE) << "the booter was not prepared";
}

// The MAX10 watch on its own, against running firmware whose registers 49
// (countdown), 25 (status), 155 (checksum) and 202 answer from a list read by
// read: which registers it reads in which order, what it reports, and how
// long it waits once the countdown has run out.
TEST(Max10Watch, PollsReadsAndWaitsAsTheRegistersSay) {
  struct ScaleBack {
    ~ScaleBack() { platform::SetClockScale(1.0); }
  } scaleBack;
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // checksum -1: nothing programmed yet
  constexpr std::uint16_t kPackage = 0xABCD;
  struct Row {
    const char* what;
    std::map<int, std::vector<std::uint32_t>> reads;
    std::vector<int> polls;          // registers read while polling, in order
    std::vector<int> after;          // registers read after the poll; none listed:
                                     // 202 again and again until the wait runs out, then 155
    int result;
    std::vector<std::intptr_t> progress;  // values of 101
    std::vector<std::intptr_t> failure;   // values of 102
    std::vector<std::intptr_t> done;      // values of 8
    std::uint32_t waitAtLeastMs;  // from the first read of 202 after the poll to the last read of 155
    std::uint32_t waitAtMostMs;   // 0: not looked at
  };
  const std::vector<int> poll = {49, 25, 155};
  const std::vector<int> pollHigh = {49, 25, 155, 202};
  auto repeat = [](const std::vector<int>& v, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::intptr_t at600 = 0x1234 * 65536 + 600;
  const Row rows[] = {
      {"status bit 0 clear and a checksum end the poll at once",
       {{49, {600}}, {25, {0}}, {155, {0x1234}}}, pollHigh, {155}, 0, {40}, {at600}, {}, 0, 0},
      {"status bit 0 set keeps it polling", {{49, {600}}, {25, {1, 1, 0}}, {155, {0x1234}}}, repeat(pollHigh, 3),
       {155}, 0, {40, 40, 40}, {at600}, {}, 0, 0},
      {"checksum -1 keeps it polling", {{49, {600}}, {25, {0}}, {155, {kNone, kNone, 0x1234}}}, repeat(pollHigh, 3),
       {155}, 0, {40, 40, 40}, {at600}, {}, 0, 0},
      {"register 202 read above a countdown of 500 only; progress 100 - countdown / 10",
       {{49, {995, 501, 500, 10}}, {25, {1, 1, 1, 0}}, {155, {kNone, kNone, kNone, kNone, kPackage}},
        {202, {100, 100, 50, 50, 49}}},
       join(repeat(pollHigh, 2), repeat(poll, 2)), {202, 202, 202, 155}, 1, {1, 50, 50, 99}, {}, {0}, 0, 2000},
      {"register 202 that does not fall is waited for 10 s",
       {{49, {10}}, {25, {0}}, {155, {kPackage}}, {202, {50}}}, poll, {}, 1, {99}, {}, {0}, 10000, 11500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A read after the poll whose reply a loaded machine delays past its
    // byte time-out is tried again, which the reads counted below would
    // show. A clock four times as fast leaves that time-out 50 real
    // milliseconds.
    platform::SetClockScale(kScale);
    sim::Scenario sc;
    sc.bootloaderType = 7;
    sc.registerReads = row.reads;
    sim::SimMotor motor(sc);
    ASSERT_TRUE(motor.Start());
    ASSERT_TRUE(platform::MapPortToDevice(kPort, motor.SlavePath()));
    TSerCom port(kPort, 19200, 8192);
    StatusLog status;
    ArmLoad loader(&port, status);
    loader.fpgaChecksumPackage = kPackage;
    EXPECT_EQ(loader.MonitorMax10(TYPE_MAX10), row.result);
    EXPECT_EQ(status.Values(LS_FPGA_BEGIN), std::vector<std::intptr_t>{0});
    EXPECT_EQ(status.Values(LS_FPGA_PROGRESS), row.progress);
    EXPECT_EQ(status.Values(LS_FPGA_ERROR), row.failure);
    EXPECT_EQ(status.Values(LS_DONE), row.done);

    std::vector<int> regs;
    std::vector<std::uint32_t> times;
    for (const sim::TelegramRecord& t : motor.Telegrams()) {
      if (t.command != 0x50 || t.fields.size() < 2) continue;
      EXPECT_EQ(t.fields[0], 0xFF) << "every read goes to address 255";
      regs.push_back(t.fields[1]);
      times.push_back(t.timeMs);
    }
    ASSERT_GT(regs.size(), row.polls.size());
    EXPECT_EQ(std::vector<int>(regs.begin(), regs.begin() + static_cast<std::ptrdiff_t>(row.polls.size())), row.polls);
    const std::vector<int> after(regs.begin() + static_cast<std::ptrdiff_t>(row.polls.size()), regs.end());
    if (!row.after.empty()) {
      EXPECT_EQ(after, row.after);
    } else {
      ASSERT_GE(after.size(), 3u);
      EXPECT_EQ(std::count(after.begin(), after.end() - 1, 202), static_cast<std::ptrdiff_t>(after.size() - 1));
      EXPECT_EQ(after.back(), 155);
    }
    if (row.waitAtMostMs > 0) {
      const std::uint32_t waited = times.back() - times[row.polls.size()];
      EXPECT_GE(waited, row.waitAtLeastMs);
      EXPECT_LE(waited, row.waitAtMostMs);
    }
    motor.Stop();
  }
}

TEST(FpgaChecksum, Crc16ModbusStepIsCrc16Modbus) {
  const std::string check = "123456789";
  std::uint16_t crc = 0xFFFF;
  for (unsigned char ch : check) crc = Crc16ModbusStep(ch, crc);
  EXPECT_EQ(crc, 0x4B37);
  const Bytes data = fwtools::PatternPayload(0x77, 3000);
  crc = 0xFFFF;
  for (std::uint8_t b : data) crc = Crc16ModbusStep(b, crc);
  EXPECT_EQ(crc, ModbusCrc(data));
}

}  // namespace
