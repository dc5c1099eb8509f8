// A host program runs the library's classic update on a line that spoils one
// reply of the bootloader: a reply that comes seconds late ends in success
// with the package in the motor, byte for byte; a write acknowledge that is
// lost after the motor took the header, or an EPP acknowledge after its wait,
// fails the update, and leaves the bootloader taking frames at the rate the
// next OpenPort greets at, so that the next update writes the package whole;
// a lost EPP status keeps no later call waiting for it.
// The simulated bootloader never gives a payload up, but in the one test of a
// bootloader that does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "loader/shared/Checksums.h"
#include "loader/shared/Motorconstants.h"
#include "sim/Simprotocol.h"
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

constexpr int kPort = 53;
constexpr int kEnded = hosttest::kProgressEnded;

using Motor = hosttest::MotorOn<kPort>;

std::uint8_t Reply(int command) { return static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command); }

// Two erase areas, three data blocks, two EPP blocks.
struct LatePackage {
  Scratch dir;
  std::string path = dir.File("late.zpk");
  std::vector<std::pair<std::uint32_t, Bytes>> data = {
      {0x010000, Payload(1024, 61)}, {0x010400, Payload(1024, 62)}, {0x010800, Payload(1024, 63)}};
  std::vector<std::pair<std::uint32_t, Bytes>> epp = {{0x0100, Payload(64, 64)}, {0x0140, Payload(64, 65)}};
  bool Write() const {
    fwtools::PackageBuilder b;
    b.AddInfo(2, 1, 0x004C, "M1.12");
    b.AddErase(1);
    b.AddErase(2);
    for (const auto& [a, d] : data) b.AddData(a, d);
    for (const auto& [a, d] : epp) b.AddData(a, d, TYPE_EPPDATA);
    return b.WriteFile(path);
  }
  // The blocks in flash and EPP, and nothing after the last block.
  void ExpectInMotor(const sim::SimMotor& m) const {
    for (const auto& [a, d] : data) EXPECT_EQ(m.ReadMemory(a, static_cast<std::uint32_t>(d.size())), d) << a;
    EXPECT_EQ(m.ReadMemory(0x010C00, 256), Bytes(256, 0xFF));
    for (const auto& [a, d] : epp) EXPECT_EQ(m.ReadEpp(a, static_cast<std::uint32_t>(d.size())), d) << a;
  }
};

sim::Scenario Booter() {
  sim::Scenario sc = fwtest::WaitingBooter(0x1E);
  sc.payloadGapMs = 0;
  return sc;
}

// An update from its start (the motor hears its first erase) to its end; its result.
int UpdateToItsEnd(const Library& lib, const std::string& path, const sim::SimMotor& motor) {
  const std::size_t erases = motor.Erases().size();
  if (lib->UpdateFirmware(path) != 1) return -1;
  EXPECT_TRUE(hosttest::WaitUntil([&] { return motor.Erases().size() > erases; }, 60000));
  EXPECT_TRUE(hosttest::WaitUntil([&] { return lib->GetUpdateProgress() == kEnded; }, 120000));
  return lib->GetUpdateResult();
}

// A failed update ran its writes at the update rate of 57600 baud, and let
// the bootloader go at 19200, where the next OpenPort greets it.
void ExpectLetGoAtTheGreetingRate(const sim::SimMotor& m) {
  const std::vector<sim::ModeChange> modes = m.ModeHistory();
  EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [](const sim::ModeChange& c) { return c.baud == 57600; }))
      << "the update never ran at its update rate";
  EXPECT_EQ(m.ListenBaud(), 19200) << "the bootloader's rate after the failed update";
}

struct LateRow {
  const char* name;
  std::uint8_t replyFirst;  // which replies the fault counts
  int skip;                 // of those, how many pass first
  std::uint32_t lateMs;
};

void PrintTo(const LateRow& row, std::ostream* os) { *os << row.name; }

class LibraryLateReply : public ::testing::TestWithParam<LateRow> {};

TEST_P(LibraryLateReply, ClassicUpdateEndsInSuccessWithThePackageInTheMotor) {
  const LateRow row = GetParam();
  ClockScale clock(4);
  LatePackage pkg;
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = Booter();
  sc.faultReplyFirst = row.replyFirst;
  sc.replyLateMs = row.lateMs;
  sc.faults.push_back({sim::Fault::ReplyLate, 1, row.skip});
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 30000));
  lib->SetUpdateBaudrate(5);
  EXPECT_EQ(UpdateToItsEnd(lib, pkg.path, *motor), 0);
  EXPECT_EQ(motor->FaultStrikes(sim::Fault::ReplyLate), 1) << "the reply was late";
  pkg.ExpectInMotor(*motor);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LibraryLateReply,
    ::testing::Values(
        // The second area's erase acknowledge, and its end.
        LateRow{"EraseAck3000", Reply(motor::BL_ERASE), 1, 3000},
        LateRow{"EraseDone3000", Reply(motor::BL_DONE), 1, 3000},
        // The baud change after the erase.
        LateRow{"BaudAnswer3000", Reply(motor::BL_SET_BAUD), 0, 3000},
        // The second data block: its acknowledge, its two statuses (after
        // the two erase ends and the first block's two).
        LateRow{"WriteAck850", Reply(motor::BL_WRITE_BLOCK), 1, 850},
        LateRow{"WriteAck2000", Reply(motor::BL_WRITE_BLOCK), 1, 2000},
        LateRow{"TransferDone3000", Reply(motor::BL_DONE), 4, 3000},
        LateRow{"FlashDone3000", Reply(motor::BL_DONE), 5, 3000},
        // The first EPP block's first status.
        LateRow{"EppDone3000", Reply(motor::BL_DONE), 8, 3000}),
    [](const ::testing::TestParamInfo<LateRow>& p) { return std::string(p.param.name); });

// The acknowledge of a write is lost after the motor took the header, or an
// EPP acknowledge comes after its wait of 1 s, which no data may follow: the
// update fails, and the bootloader does not keep waiting for that payload,
// where the next update's frames would become data.
TEST(LibraryLateReplies, LostWriteAcknowledgeFailsTheUpdateAndTheNextOneWritesThePackage) {
  ClockScale clock(4);
  LatePackage pkg;
  ASSERT_TRUE(pkg.Write());
  struct Row {
    const char* what;
    sim::FaultSwitch fault;  // the lost acknowledge counts block writes and EPP writes alike
    std::uint8_t replyFirst;
    int result;
  } const rows[] = {
      // The result codes of the failed data and EPP steps.
      {"data block", {sim::Fault::WriteAckLost, 1, 1}, 0, 0x22},
      {"EPP block", {sim::Fault::WriteAckLost, 1, 3}, 0, 0x23},
      {"EPP acknowledge 2 s late", {sim::Fault::ReplyLate, 1, 0}, Reply(motor::BL_LOAD_EPP), 0x23},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Scenario sc = Booter();
    sc.faults.push_back(row.fault);
    sc.faultReplyFirst = row.replyFirst;
    sc.replyLateMs = 2000;
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 30000));
    EXPECT_EQ(UpdateToItsEnd(lib, pkg.path, *motor), row.result);
    EXPECT_EQ(motor->FaultStrikes(row.fault.fault), 1);
    ExpectLetGoAtTheGreetingRate(*motor);

    ASSERT_EQ(lib->OpenPort(), 1);
    ASSERT_TRUE(WaitConnected(lib, 30000));
    // File type 4351: the classic update, whose own outcome the call returns.
    EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 4351), 0);
    EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware) << "the application was started";
    pkg.ExpectInMotor(*motor);
    // Everything the motor stored is a block of the package, or the filler
    // that completed the broken-off payload: no frame ever became data.
    for (const sim::WriteRecord& w : motor->Writes()) {
      if (!w.stored) continue;
      Bytes block;
      for (const auto& [a, d] : w.epp ? pkg.epp : pkg.data) {
        if (a == w.address) block = d;
      }
      EXPECT_TRUE(w.data == block || w.data == Bytes(w.data.size(), 0xFF)) << (w.epp ? "EPP " : "") << w.address;
    }
  }
}

// The second block's acknowledge comes 3.5 s late, inside the library's
// window, to a bootloader that gave its payload up after 3 s: it reads the
// block's data as frames, and the data begins with a write frame of 18 bytes
// to another address. The bootloader's answer to that frame is the same
// acknowledge as the one just read, and the statuses that follow are those
// of the foreign write: the block must never count as written by them.
TEST(LibraryLateReplies, APayloadReadAsFramesIsNoWriteOfItsBlock) {
  ClockScale clock(4);
  constexpr std::uint32_t kForeign = 0x700000;
  constexpr std::uint32_t kForeignBytes = 0x12;
  sim::Scenario sc = Booter();
  LatePackage pkg;
  Bytes& second = pkg.data[1].second;
  for (std::uint8_t& b : second) b &= 0x7F;  // what follows the foreign write begins no frame
  // The frame, its 18 bytes and their right check word: a write the
  // bootloader stores and reports with two statuses 0.
  Bytes foreign = sim::CommandFrame(motor::BL_WRITE_BLOCK, {0x70, 0x00, 0x00, 0x00, kForeignBytes});
  const Bytes foreignData(second.begin() + static_cast<std::ptrdiff_t>(foreign.size()),
                          second.begin() + static_cast<std::ptrdiff_t>(foreign.size() + kForeignBytes));
  foreign.insert(foreign.end(), foreignData.begin(), foreignData.end());
  const std::uint32_t word = FlashCheckWord(sc.booterVersion, foreignData.data(), kForeignBytes);
  for (int i = 0; i < 4; ++i) foreign.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  std::copy(foreign.begin(), foreign.end(), second.begin());
  ASSERT_TRUE(pkg.Write());
  sc.payloadGapMs = 3000;
  sc.faultReplyFirst = Reply(motor::BL_WRITE_BLOCK);
  sc.replyLateMs = 3500;
  sc.faults.push_back({sim::Fault::ReplyLate, 1, 1});
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 30000));
  // The data step fails: its block was not written by its own write.
  EXPECT_EQ(UpdateToItsEnd(lib, pkg.path, *motor), 0x22);
  ASSERT_EQ(motor->FaultStrikes(sim::Fault::ReplyLate), 1);
  ExpectLetGoAtTheGreetingRate(*motor);
  const std::vector<sim::WriteRecord> writes = motor->Writes();
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                          [&](const sim::WriteRecord& w) { return w.address == kForeign && w.stored; }))
      << "the bootloader carried out the frame it found in the data";

  // The next update writes the package whole.
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, 30000));
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 4351), 0);
  pkg.ExpectInMotor(*motor);
}

// A status of the first EPP block's write is lost on the line (the
// bootloader took the block): the update fails, and its recovery waits for
// the statuses and greets the bootloader in turn, after which none of them
// can come any more. So no later call waits for one: a bootloader update,
// whose erase would wait 10 s more for the end of an erase it took such a
// status for, takes its usual time (some 2 s; 8 s is the bound), and the
// update run again writes the package whole.
TEST(LibraryLateReplies, ALostEppStatusIsAwaitedByNoLaterCall) {
  ClockScale clock(4);
  constexpr std::uint32_t kJobMs = 8000;
  LatePackage pkg;
  ASSERT_TRUE(pkg.Write());
  const std::string booter = pkg.dir.File("booter.bin");
  {
    const Bytes image = Payload(1500, 66);
    std::ofstream out(booter, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ASSERT_TRUE(out.good());
  }
  // Two erase ends and three blocks' two statuses each come first.
  for (const int skip : {8, 9}) {
    SCOPED_TRACE(skip == 8 ? "transfer status" : "programming status");
    sim::Scenario sc = Booter();
    sc.faultReplyFirst = Reply(motor::BL_DONE);
    sc.faults.push_back({sim::Fault::ReplyLost, 1, skip});
    Motor motor(sc);
    ASSERT_TRUE(motor.Ok());
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 30000));
    EXPECT_EQ(UpdateToItsEnd(lib, pkg.path, *motor), 0x23);
    EXPECT_EQ(motor->FaultStrikes(sim::Fault::ReplyLost), 1);

    ASSERT_EQ(lib->OpenPort(), 1);
    ASSERT_TRUE(WaitConnected(lib, 30000));
    const std::uint32_t asked = platform::GetTickCount();
    EXPECT_EQ(lib->UpdateBooter(booter), 1);
    const std::uint32_t took = platform::GetTickCount() - asked;
    EXPECT_LT(took, kJobMs) << "the bootloader update took " << took << " ms";
    EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 4351), 0);
    pkg.ExpectInMotor(*motor);
  }
}

}  // namespace
