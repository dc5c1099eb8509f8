// What the worker does differently with a bootloader from version 50 on,
// against the simulated motor: the defaults read finds a record only by its
// magic at 0x8000, and the FPGA load report after the start of the
// application allows four failed reads in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "tests/SimScenarios.h"
#include "tests/Wait.h"
#include "tests/library/ModbusBench.h"
#include "tests/library/VaultBench.h"

namespace {

using modbustest::Bytes;
using modbustest::ClockScale;

constexpr int kPort = 53;

using Worker = vaulttest::Worker<kPort>;
using fwtest::WaitFor;
using vaulttest::PutWord;
using vaulttest::ReadDefaultsInto;

// An 84-byte record at 0x8000: the magic as given, motor type 7, a2 = 22,
// a12 = 99 and the text "rec".
Bytes Record(const Bytes& magic) {
  Bytes r(84, 0);
  std::copy(magic.begin(), magic.end(), r.begin());
  PutWord(r, 8, 22);
  PutWord(r, 12, 0x10000007);
  PutWord(r, 80, 99);
  r[40] = 'r', r[41] = 'e', r[42] = 'c';
  return r;
}

TEST(VaultNewerBooter, DefaultsReadFindsTheRecordOnlyByItsMagic) {
  ClockScale clock(4);
  const Bytes magic = {0xAA, 0x55, 0xAA, 0x55};  // 0x55AA55AA, least significant byte first
  Bytes olderRecord(84, 0);
  olderRecord[0] = 'P', olderRecord[1] = 'M', olderRecord[2] = 'V', olderRecord[3] = 'L';
  PutWord(olderRecord, 4, 9);
  PutWord(olderRecord, 12, 7);
  Bytes magicOnly(84, 0);
  std::copy(magic.begin(), magic.end(), magicOnly.begin());
  struct Row {
    const char* what;
    Bytes at8000;  // what the flash holds at 0x8000
    Bytes at3000;  // and at 0x3000
    int result;
    int a1, a2, a12;  // read back when the record is found
    const char* s13;
  } rows[] = {
      {"erased flash", Bytes(84, 0xFF), {}, -3, 0, 0, 0, ""},
      {"magic in the other byte order", Record({0x55, 0xAA, 0x55, 0xAA}), {}, -3, 0, 0, 0, ""},
      {"magic one bit off", Record({0xAA, 0x55, 0xAA, 0x54}), {}, -3, 0, 0, 0, ""},
      {"an older record's tag", olderRecord, {}, -3, 0, 0, 0, ""},
      {"the record where older bootloaders keep theirs", Bytes(84, 0xFF), Record(magic), -3, 0, 0, 0, ""},
      {"the record", Record(magic), {}, 1, 7, 22, 99, "rec"},
      {"the magic and nothing else", magicOnly, {}, 1, 0, 0, 0, ""},
  };
  Worker w(fwtest::WaitingBooter(50));
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Connect(10000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    w.Motor().WriteMemory(0x8000, row.at8000);
    w.Motor().WriteMemory(0x3000, row.at3000.empty() ? Bytes(84, 0xFF) : row.at3000);
    int a[12];
    std::fill(std::begin(a), std::end(a), -5);
    std::string s13 = "kept", s14 = "kept";
    EXPECT_EQ(ReadDefaultsInto(w.Core(), a, s13, s14), row.result);
    if (row.result == 1) {
      EXPECT_EQ(a[0], row.a1);
      EXPECT_EQ(a[1], row.a2);
      EXPECT_EQ(a[11], row.a12);
      EXPECT_EQ(s13, row.s13);
    } else {
      // Nothing of a record that is not there reaches the caller.
      EXPECT_TRUE(std::all_of(std::begin(a), std::end(a), [](int v) { return v == -5; }));
      EXPECT_EQ(s13, "kept");
      EXPECT_EQ(s14, "kept");
    }
    // Read where the newer record lives, and the worker handed back.
    const auto frames = w.Motor().Frames();
    const auto read = std::find_if(frames.rbegin(), frames.rend(), [](const sim::FrameRecord& f) { return f.first == 0xA3; });
    ASSERT_NE(read, frames.rend());
    EXPECT_EQ(read->data, (Bytes{0x00, 0x80, 0x00, 0x00, 84}));
    EXPECT_EQ(w.Core().State.load(), ST_BOOTER_READY);
    EXPECT_EQ(w.Core().Command.load(), CMD_NONE);
  }
  // Only the read asks for the record: the write puts one, magic and all,
  // into erased flash.
  w.Motor().WriteMemory(0x8000, Bytes(84, 0xFF));
  EXPECT_EQ(w.Core().WriteDefaults(7, 22, 3, 4, 5, 2, 7, 8, 9, 10, 11, 99, "rec", "x"), 1);
  EXPECT_EQ(w.Motor().ReadMemory(0x8000, 4), magic);
  int a[12] = {};
  std::string s13, s14;
  EXPECT_EQ(ReadDefaultsInto(w.Core(), a, s13, s14), 1);
  EXPECT_EQ(a[11], 99);
  EXPECT_EQ(s13, "rec");
}

// The worker rests in a parked state while the faults are set, so that the
// replies they count are the FPGA reports alone; then it is sent on to the
// start of the application as the last classic step would.
TEST(VaultNewerBooter, FailedFpgaReportsAddUpAcrossGoodOnes) {
  ClockScale clock(4);
  sim::Scenario sc = fwtest::WaitingBooter(50);
  sc.fpgaReport = {10, 20, 30, 40, 50, 60, 70, 100};
  sc.fpgaReportStepMs = 400;
  Worker w(sc);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Connect(10000));
  ASSERT_TRUE(w.Core().Submit(CMD_READ_ACCESS));
  ASSERT_TRUE(WaitFor([&] { return w.Core().State.load() == ST_READ_ACCESS_READY; }, 10000));
  // Reports 20 and 30 broken, 40 good, 50 and 60 broken again; the
  // generic fault counts the replies from here on, which are the reports.
  w.Motor().SetFault(sim::Fault::FpgaReportBroken, 2, 1);
  w.Motor().SetFault(sim::Fault::BadFrameChecksum, 2, 4);
  std::vector<int> seen;
  int expected = ST_READ_ACCESS_READY;
  ASSERT_TRUE(w.Core().State.compare_exchange_strong(expected, ST_START_APP));
  ASSERT_TRUE(WaitFor(
      [&] {
        const int v = w.Core().FpgaProgress.load();
        if (seen.empty() || seen.back() != v) seen.push_back(v);
        return w.Core().State.load() == ST_FINISHED;
      },
      30000));
  // The fourth failure ends the report: 70 and 100 are never read.
  EXPECT_EQ(seen, (std::vector<int>{0, 10, -1, 40, -1})) << ::testing::PrintToString(seen);
  EXPECT_EQ(w.Core().FpgaProgress.load(), -1);
}

}  // namespace
