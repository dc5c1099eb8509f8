// A host program drives the classic side of the update library through its
// exports and checks it where the host and the motor see it: the per mille of
// a classic update for both bootloader generations, the FPGA load report after
// the start of the application when reports go wrong, the update baud index
// and the motor address as they go out on the line, and the catch burst and
// recovery telegrams byte for byte as the simulated motor logs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "tests/SimScenarios.h"
#include "tests/host/HostBench.h"
#include "tools/Packagebuilder.h"

namespace {

using hosttest::Bytes;
using hosttest::ClockScale;
using hosttest::ConnectToBootloader;
using hosttest::Library;
using hosttest::Payload;
using hosttest::Scratch;
using hosttest::WaitConnected;

constexpr int kPort = 51;
constexpr int kEnded = 99999;

using Motor = hosttest::MotorOn<kPort>;

// A type-2 bootloader already listening at 19200 baud.
sim::Scenario Booter(int version) {
  sim::Scenario sc = fwtest::WaitingBooter(version);
  sc.eraseMs = 50;
  return sc;
}

// Each change of GetUpdateProgress and of GetUpdateProgressFPGALoad until
// the update has ended (bounded).
struct Watch {
  std::vector<int> progress;
  std::vector<int> fpga;
};

Watch WatchUntilEnd(const Library& lib) {
  Watch w;
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    const int p = lib->GetUpdateProgress();
    const int f = lib->GetUpdateProgressFPGALoad();
    if (w.progress.empty() || w.progress.back() != p) w.progress.push_back(p);
    if (w.fpga.empty() || w.fpga.back() != f) w.fpga.push_back(f);
    if (p == kEnded || platform::GetTickCount() - start > 120000) return w;
    platform::Sleep(2);
  }
}

bool Contains(const std::vector<int>& values, int v) { return std::find(values.begin(), values.end(), v) != values.end(); }

// ---------------------------------------------------------------------------
// Per mille of a classic update.

// Two data blocks, three RM4 blocks and one EPP block: the data total of an
// older bootloader (data blocks) and of a newer one (RM4 blocks) differ, so
// the steps of the per mille tell which total was taken.
struct MixedPackage {
  Scratch dir;
  std::string path = dir.File("mixed.zpk");
  bool Write() const {
    fwtools::PackageBuilder b;
    b.AddInfo(2, 1, 0x004C, "M1.12");
    b.AddErase(0);
    b.AddErase(1);
    b.AddData(0x000400, Payload(900, 41));
    b.AddData(0x011000, Payload(700, 42));
    b.AddData(0x002000, Payload(500, 43), TYPE_RM4);
    b.AddData(0x003000, Payload(500, 44), TYPE_RM4);
    b.AddData(0x004000, Payload(500, 45), TYPE_RM4);
    b.AddData(0x0100, Payload(64, 46), TYPE_EPPDATA);
    return b.WriteFile(path);
  }
};

TEST(LibraryHostClassic, PerMilleCountsTheBlocksOfTheBootloadersKind) {
  struct Row {
    int booterVersion;
    // (blocks written) x 1000 / (blocks to write), truncated, up to the last
    // block, whose 1000 the start of the application may follow too soon to be seen.
    std::vector<int> steps;
  } rows[] = {
      // 2 data blocks + 1 EPP block.
      {30, {0, 333, 666}},
      // 3 RM4 blocks + 1 EPP block.
      {50, {0, 250, 500, 750}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.booterVersion);
    ClockScale clock(2);
    MixedPackage pkg;
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = Booter(row.booterVersion);
    // Each block stays long enough in the counters for every poll to see it.
    sc.flashWriteMs = 400;
    // The FPGA load report of the newer bootloader ends at once, in a value
    // the block steps never show.
    sc.fpgaReport = {7, 100};
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 30000));
    lib->SetUpdateBaudrate(5);
    ASSERT_EQ(lib->UpdateFirmware(pkg.path), 1);
    const Watch w = WatchUntilEnd(lib);
    ASSERT_EQ(w.progress.back(), kEnded);
    EXPECT_EQ(lib->GetUpdateResult(), 0);
    // The block steps climb; the start of the application then falls back to
    // its FPGA report.
    std::size_t climb = 1;
    while (climb < w.progress.size() && w.progress[climb] >= w.progress[climb - 1] && w.progress[climb] != kEnded) {
      ++climb;
    }
    std::vector<int> steps(w.progress.begin(), w.progress.begin() + static_cast<std::ptrdiff_t>(climb));
    if (steps.back() == 1000) steps.pop_back();
    EXPECT_EQ(steps, row.steps) << ::testing::PrintToString(w.progress);
  }
}

// ---------------------------------------------------------------------------
// The FPGA load report after the start of the application.

// One RM4 block for a bootloader from version 50.
struct Rm4Package {
  Scratch dir;
  std::string path = dir.File("rm4.zpk");
  bool Write() const {
    fwtools::PackageBuilder b;
    b.AddInfo(2, 1, 0x004C, "M1.12");
    b.AddErase(0);
    b.AddData(0x002000, Payload(512, 51), TYPE_RM4);
    return b.WriteFile(path);
  }
};

TEST(LibraryHostClassic, FailedFpgaReportsShowMinusOneAndFourOfThemEndTheReport) {
  struct Row {
    const char* what;
    std::vector<int> report;   // what the bootloader reports, one value every step
    int broken;                // reports after the first that reach the host damaged
    std::vector<int> seen;     // GetUpdateProgressFPGALoad, each change once
  } rows[] = {
      {"three failures: the report goes on to its end", {10, 20, 30, 40, 100}, 3, {0, 10, -1, 100}},
      {"four failures end the report", {10, 20, 30, 40, 50, 100}, 4, {0, 10, -1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClockScale clock(4);
    Rm4Package pkg;
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = Booter(50);
    sc.fpgaReport = row.report;
    sc.fpgaReportStepMs = 400;
    sc.faults.push_back({sim::Fault::FpgaReportBroken, row.broken, 1});
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 30000));
    ASSERT_EQ(lib->UpdateFirmware(pkg.path), 1);
    const Watch w = WatchUntilEnd(lib);
    ASSERT_EQ(w.progress.back(), kEnded);
    EXPECT_EQ(w.fpga, row.seen);
    EXPECT_EQ(lib->GetUpdateProgressFPGALoad(), row.seen.back()) << "the last report value stays";
    // While the report runs, the progress is the report's value x 10.
    EXPECT_TRUE(Contains(w.progress, -10)) << ::testing::PrintToString(w.progress);
    // A report that fails is no failure of the update.
    EXPECT_EQ(lib->GetUpdateResult(), 0);
    EXPECT_EQ(lib->GetLastErrorCode(), 0);
    EXPECT_EQ(motor->ReadMemory(0x002000, 512), Payload(512, 51));
  }
}

// ---------------------------------------------------------------------------
// What the settings put on the line.

std::vector<sim::FrameRecord> FramesOf(sim::SimMotor& m, std::uint8_t first) {
  std::vector<sim::FrameRecord> out;
  for (const auto& f : m.Frames()) {
    if (f.first == first) out.push_back(f);
  }
  return out;
}

bool ContainsBytes(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(LibraryHostClassic, TheUpdateBaudIndexGoesOutClampedInTheBaudCommand) {
  struct Row {
    std::vector<unsigned> set;  // SetUpdateBaudrate calls, in order
    std::uint8_t sent;          // the index the classic update's baud command carries
  } rows[] = {
      {{8}, 8},
      {{8, 9}, 4},
      {{3, 0xFFFFFFFFu}, 4},
      {{}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.set));
    ClockScale clock(4);
    Scratch dir;
    const std::string path = dir.File("small.zpk");
    ASSERT_TRUE(fwtools::PackageBuilder()
                    .AddInfo(2, 1, 0x004C, "M1.12")
                    .AddErase(0)
                    .AddData(0x000400, Payload(256, 61))
                    .WriteFile(path));
    Motor motor(Booter(30));
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 30000));
    for (unsigned index : row.set) lib->SetUpdateBaudrate(index);
    ASSERT_EQ(lib->UpdateFirmware(path), 1);
    ASSERT_EQ(WatchUntilEnd(lib).progress.back(), kEnded);
    EXPECT_EQ(lib->GetUpdateResult(), 0);
    const auto baud = FramesOf(*motor, 0xAB);
    ASSERT_EQ(baud.size(), 1u);
    EXPECT_EQ(baud[0].data, Bytes{row.sent});
    EXPECT_TRUE(ContainsBytes(motor->ProgramBytes(), {0xAB, 0x01, row.sent, static_cast<std::uint8_t>(0x54 - row.sent)}));
    EXPECT_EQ(motor->ReadMemory(0x000400, 256), Payload(256, 61));
  }
}

// The catch pattern of the worker: 1024 pairs of 0xFF and the knock byte of
// booter type 2.
Bytes CatchPattern() {
  Bytes p;
  for (int i = 0; i < 1024; ++i) {
    p.push_back(0xFF);
    p.push_back(motor::KNOCK_TYPE2);
  }
  return p;
}

Bytes Times(const Bytes& part, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A running classic motor at its own address. With the long catch on, the
// port opens into four catch patterns; the greeting after them goes
// unanswered, so the recovery telegrams follow: the knock to the motor's
// address, 50 ms, the enter command of booter type 2, two catch patterns.
// The bootloader that wakes answers the next greeting.
TEST(LibraryHostClassic, CatchBurstAndRecoveryTelegramsOnTheWire) {
  ClockScale clock(2);
  constexpr std::uint8_t kAddress = 0x23;
  sim::Scenario sc = Booter(30);
  sc.startInBootloader = false;
  sc.address = kAddress;
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  lib->SetLongCatchSeq(1);
  lib->SetMotorAddress(kAddress);
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, 30000));

  const Bytes pattern = CatchPattern();
  const Bytes hello = {0xA0, 0x00, 0x60};
  const Bytes knock = {0x54, 0x54, 0x54, kAddress, 0xFF - kAddress, 0xAA, 0xAA};
  const Bytes enter = {0x57, 0x57, 0x57, kAddress, 0xFF - kAddress, 0xAA, 0xAA};
  Bytes expected = Times(pattern, 4);
  expected.insert(expected.end(), hello.begin(), hello.end());
  expected.insert(expected.end(), knock.begin(), knock.end());
  const std::size_t enterAt = expected.size();
  expected.insert(expected.end(), enter.begin(), enter.end());
  const Bytes twice = Times(pattern, 2);
  expected.insert(expected.end(), twice.begin(), twice.end());
  expected.insert(expected.end(), hello.begin(), hello.end());

  const Bytes heard = motor->ProgramBytes(true);
  ASSERT_GE(heard.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), heard.begin())) << "first difference at byte "
      << (std::mismatch(expected.begin(), expected.end(), heard.begin()).first - expected.begin());

  // The pause between knock and enter, on the motor's clock, from the log
  // of the bytes it heard in the same order. A motor that looks late logs
  // a byte late, so the log's gap between the two may be short; but the
  // knock arrived after the motor's last empty look before it, and the
  // enter command by the time it was logged: that span holds the knock's
  // wire time and the whole pause, however late the motor looked.
  std::vector<sim::ByteRecord> heardLog;
  for (const sim::ByteRecord& r : motor->Log()) {
    if (r.direction == sim::Direction::ToMotor) heardLog.push_back(r);
  }
  ASSERT_GT(heardLog.size(), enterAt);
  const sim::ByteRecord& knockFirst = heardLog[enterAt - knock.size()];
  EXPECT_GE(heardLog[enterAt].timeMs - knockFirst.notBeforeMs, 50u);

  // Both telegrams reached the firmware at its address.
  const auto telegrams = motor->Telegrams();
  ASSERT_GE(telegrams.size(), 2u);
  EXPECT_EQ(telegrams[0].command, 0x54);
  EXPECT_EQ(telegrams[0].fields, Bytes{kAddress});
  EXPECT_EQ(telegrams[1].command, 0x57);
  EXPECT_EQ(telegrams[1].fields, Bytes{kAddress});
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Bootloader);
}

}  // namespace
