// The worker's package readers (block list, version data, the start of a
// classic update) and its classic update steps against the simulated motor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "library/Tvaultcore.h"
#include "platform/Pty.h"
#include "tests/Scratch.h"
#include "tests/SimScenarios.h"
#include "tests/Wait.h"
#include "tests/library/ModbusBench.h"
#include "tests/library/VaultBench.h"

namespace {

using fwtest::WaitFor;
using modbustest::Bytes;
using modbustest::ClockScale;
using modbustest::Payload;

// A scratch folder of a unique name (mkdtemp), removed at the end.
struct ScratchDir : fwtest::ScratchDir {
  // File joins a bare name under the scratch folder's path. Callers pick distinct names (bad0.zpk,
  // bad1.zpk, ...) wherever one folder holds several packages.
  ScratchDir() : fwtest::ScratchDir("fw_vaultclassic_") {}
  std::string File(const std::string& name) const { return (path / name).string(); }
};

// The port number that every TVaultCore and the Worker template in this file are built with; all
// tests share it.
constexpr int kPort = 48;

// ---------------------------------------------------------------------------
// Package readers (no thread: the readers run on the caller's).

struct VersionCase {
  // One row of the version table: a label for SCOPED_TRACE, the records to put in the package, and
  // the word and text that both version readers must return for it.
  const char* what;
  std::function<void(fwtools::PackageBuilder&)> build;
  std::uint32_t word;
  const char* text;
};

TEST(VaultPackage, VersionWordAndTextOfEachKindOfPackage) {
  const VersionCase cases[] = {
      {"booter type 2, 16-bit id before an M text",
       [](auto& b) { b.AddInfo(2, 1, 0x004C, "M1.12"); }, 0x010C0000u, "V1.12.0.0"},
      {"booter type 2, 32-bit id",
       [](auto& b) { b.AddInfo(2, 1, 0x12340083u, "VEX 2.3"); }, 0x02030000u, "V2.3.0.0"},
      {"extended version wins over the id",
       [](auto& b) {
         b.AddInfo(2, 1, 0x004C, "M1.12");
         // The payload bytes 4,3,2,1, with the first byte lowest, make the word 0x01020304. The
         // text prints the bytes from the top: V1.2.3.4.
         b.Add(TYPE_EXTVER, 0, 0, {4, 3, 2, 1});
       },
       0x01020304u, "V1.2.3.4"},
      {"an extended version of 8 bytes is ignored",
       [](auto& b) {
         b.AddInfo(2, 1, 0x004C, "M1.12");
         // Only a 4-byte extended version counts; with 8 bytes the word falls back to the id's
         // 0x010C0000.
         b.Add(TYPE_EXTVER, 0, 0, {4, 3, 2, 1, 0, 0, 0, 0});
       },
       0x010C0000u, "V1.12.0.0"},
      {"an extended version in a record with another sync word is ignored",
       [](auto& b) {
         b.AddInfo(2, 1, 0x004C, "M1.12");
         // Same four bytes as the winning case, but the record's last field gives it another sync
         // word, so the reader passes it over.
         b.Add(fwtools::PackageRecord{TYPE_EXTVER, 0, 0, {4, 3, 2, 1}, 0x1234});
       },
       0x010C0000u, "V1.12.0.0"},
      {"a later info record overwrites the id",
       [](auto& b) {
         b.AddInfo(2, 1, 0x004C, "M1.12");
         // Records are read in order and the last info record wins: 0x85 = 133 = 2*64 + 5 gives
         // 2.5.
         b.AddInfo(2, 1, 0x0085, "M2.5");
       },
       0x02050000u, "V2.5.0.0"},
      {"no info record at all", [](auto& b) { b.AddErase(1); }, 0u, "V0.0.0.0"},
      {"an info payload too short for its id is read as far as it goes",
       [](auto& b) { b.Add(TYPE_INFO, 2, 1, {0x43}); }, 0x01030000u, "V1.3.0.0"},
  };
  // Each row gets a fresh folder and core, so nothing carries from one package to the next. Word
  // and text start as 77 and "old", so an output left unwritten would show.
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.File("v.zpk");
    fwtools::PackageBuilder b;
    c.build(b);
    ASSERT_TRUE(b.WriteFile(path));
    TVaultCore core(kPort);
    std::uint32_t word = 77;
    std::string text = "old";
    // ParsePackageVersion only reports whether the file reads. The other two readers return 1 on
    // success and fill their output.
    EXPECT_EQ(core.ParsePackageVersion(path), PKG_OK);
    EXPECT_EQ(core.ReadPackageVersion(path, &word), 1);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(core.ReadPackageVersionText(path, &text), 1);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(core.Blocks.empty()) << "the version readers keep no blocks";
  }
}

TEST(VaultPackage, OnlyBooterTypeTwoPackagesCarryAnIdForTheVersion) {
  // Types 0 to 8 all carry the same id 0x4C. Only type 2 turns it into 0x010C0000. Every other
  // type gives 0 while still returning 1, so such a package has no version but is not an error.
  for (int type = 0; type <= 8; ++type) {
    SCOPED_TRACE(type);
    ScratchDir dir;
    const std::string path = dir.File("t.zpk");
    fwtools::PackageBuilder b;
    b.AddInfo(type, 1, 0x004C, "M1.12");
    ASSERT_TRUE(b.WriteFile(path));
    TVaultCore core(kPort);
    std::uint32_t word = 77;
    ASSERT_EQ(core.ReadPackageVersion(path, &word), 1);
    EXPECT_EQ(word, type == 2 ? 0x010C0000u : 0u);
  }
}

TEST(VaultPackage, UnreadableFilesGiveTheirCodesAndLeaveTheOutputs) {
  ScratchDir dir;
  struct Row {
    const char* what;
    std::function<bool(const std::string&)> write;  // false: no file
    int parse;
    int read;
  } rows[] = {
      {"missing", [](const std::string&) { return true; }, PKG_FILE_MISSING, -9},
      {"first word stored as 55 AA",
       [](const std::string& p) { return fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").ReverseFirstSync().WriteFile(p); },
       PKG_BAD_MAGIC, -8},
      {"one byte",
       [](const std::string& p) {
         fwtools::PackageFileWriter w(p);
         return w.WriteBytes({0xAA}) && w.Close();
       },
       PKG_BAD_MAGIC, -8},
      {"bad CRC",
       [](const std::string& p) { return fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddErase(1).BreakCrc(1).WriteFile(p); },
       PKG_CRC_ERROR, -8},
      {"last record cut short",
       [](const std::string& p) { return fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddErase(1).TruncateLast(3).WriteFile(p); },
       PKG_CRC_ERROR, -8},
      {"length field past the end",
       [](const std::string& p) { return fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddErase(1).HugeLength(1).WriteFile(p); },
       PKG_CRC_ERROR, -8},
  };
  // Each row gets its own file name in the one shared folder. The first row writes nothing, so its
  // path names no file at all.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir.File("bad" + std::to_string(n++) + ".zpk");
    ASSERT_TRUE(row.write(path));
    TVaultCore core(kPort);
    // Parse reports a distinct package code for each failure kind. Both readers fold these into
    // two numbers: -9 for a missing file and -8 for any file that does not read.
    EXPECT_EQ(core.ParsePackageVersion(path), row.parse);
    std::uint32_t word = 77;
    std::string text = "kept";
    EXPECT_EQ(core.ReadPackageVersion(path, &word), row.read);
    // On failure the word is set to 0 (from 77), while the text keeps its earlier value. The two
    // readers differ in what they leave behind.
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(core.ReadPackageVersionText(path, &text), row.read);
    EXPECT_EQ(text, "kept");
  }
}

// A classic package: info, two erase areas, two data blocks, one RM4 block,
// two EPP blocks (one at 0x1234 of 128 bytes).
struct ClassicPackage {
  // dir is declared before path, so it is built first and path can name a file inside it; members
  // are initialized in declaration order.
  ScratchDir dir;
  std::string path = dir.File("classic.zpk");
  // Each block kind gets its own size: data blocks of 3000 and 1500 bytes, one RM4 block of 2200,
  // and EPP blocks of 128 and 64. The update tests compare each of them byte for byte after the
  // motor is written.
  Bytes data1 = Payload(3000, 11);
  Bytes data2 = Payload(1500, 12);
  Bytes rm4 = Payload(2200, 13);
  Bytes epp1 = Payload(128, 14);
  Bytes epp2 = Payload(64, 15);
  // Addresses where the update tests read each block back. kEpp1 with its 128 bytes also fixes the
  // EPP header the motor must receive.
  static constexpr std::uint32_t kData1 = 0x000400;
  static constexpr std::uint32_t kData2 = 0x011000;
  static constexpr std::uint32_t kRm4 = 0x002000;
  static constexpr std::uint32_t kEpp1 = 0x1234;
  static constexpr std::uint32_t kEpp2 = 0x0040;
  // The record order is info, erase 0, erase 1, then data, EPP, RM4, data, EPP interleaved. The
  // tests use this to show that the list keeps file order and that each step picks its own kind
  // out of the mix. The builder is returned by value, so callers can break a fresh copy (BreakCrc,
  // ReverseFirstSync) and write it elsewhere.
  fwtools::PackageBuilder Builder() const {
    fwtools::PackageBuilder b;
    b.AddInfo(2, 1, 0x004C, "M1.12");
    b.AddErase(0);
    b.AddErase(1);
    b.AddData(kData1, data1);
    b.AddData(kEpp1, epp1, TYPE_EPPDATA);
    b.AddData(kRm4, rm4, TYPE_RM4);
    b.AddData(kData2, data2);
    b.AddData(kEpp2, epp2, TYPE_EPPDATA);
    return b;
  }
  bool Write() const { return Builder().WriteFile(path); }
};

// Lists the type field of each kept block's header, in list order. Tests compare it with the
// record kinds to see what the list holds before and after an update.
std::vector<std::uint16_t> Types(const TVaultCore& core) {
  std::vector<std::uint16_t> out;
  for (const auto& e : core.Blocks) out.push_back(DecodeBlockHeader(e.data()).type);
  return out;
}

TEST(VaultPackage, LoadKeepsEveryRecordWithoutItsCrcAndCountsTheBlocks) {
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  TVaultCore core(kPort);
  // Nonzero progress counters before the load let the test see that a load sets both back to 0.
  core.DataBlocksWritten.store(5);
  core.EppBlocksWritten.store(6);
  ASSERT_EQ(core.LoadPackage(pkg.path), PKG_OK);
  EXPECT_EQ(Types(core), (std::vector<std::uint16_t>{TYPE_INFO, TYPE_ERASE, TYPE_ERASE, TYPE_DATA, TYPE_EPPDATA,
                                                     TYPE_RM4, TYPE_DATA, TYPE_EPPDATA}));
  // Each entry is the record's header and payload, L + 12 bytes.
  const Bytes record = fwtools::EncodeRecord(pkg.Builder().Records()[3]);
  // Record 3 is the first data block. Its encoding minus the last two bytes, the CRC, must equal
  // the stored entry.
  EXPECT_EQ(core.Blocks[3], Bytes(record.begin(), record.end() - 2));
  // 3000 bytes of data plus the 12-byte header gives 3012.
  EXPECT_EQ(core.Blocks[3].size(), 12u + pkg.data1.size());
  EXPECT_EQ(core.DataBlockCount.load(), 2);
  EXPECT_EQ(core.EppBlockCount.load(), 2);
  EXPECT_EQ(core.Rm4BlockCount.load(), 1);
  EXPECT_EQ(core.DataBlocksWritten.load(), 0);
  EXPECT_EQ(core.EppBlocksWritten.load(), 0);
  // FirmwareId keeps the info record's raw id, 0x4C, not the version word made from it.
  EXPECT_EQ(core.FirmwareId.load(), 0x004Cu);
  EXPECT_EQ(core.Command.load(), CMD_NONE) << "loading alone starts nothing";
}

TEST(VaultPackage, PackagesWithoutFirmwareAreNotStarted) {
  ScratchDir dir;
  const std::string path = dir.File("epp.zpk");
  // An info record and an EPP block, but neither a data nor an RM4 block, which the load reports
  // as no firmware.
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddData(0x10, Payload(64, 1), TYPE_EPPDATA).WriteFile(path));
  TVaultCore core(kPort);
  EXPECT_EQ(core.LoadPackage(path), PKG_NO_FIRMWARE);
  // A start loads the file the same way. It returns -112 for a package that does not load and -1
  // for a path with no file, and sets no command in either case.
  EXPECT_EQ(core.StartUpdate(path), -112);
  EXPECT_EQ(core.StartUpdate(path + ".missing"), -1);
  EXPECT_EQ(core.Command.load(), CMD_NONE);
}

TEST(VaultPackage, AFailedLoadLeavesNoPartialList) {
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  const std::string broken = pkg.dir.File("broken.zpk");
  // The CRC of the data block after the erase records fails.
  ASSERT_TRUE(pkg.Builder().BreakCrc(5).WriteFile(broken));
  TVaultCore core(kPort);
  ASSERT_EQ(core.LoadPackage(pkg.path), PKG_OK);
  // The broken load clears the list of the good load before it, along with all three counters. It
  // keeps neither the good package nor part of the broken one.
  EXPECT_EQ(core.LoadPackage(broken), PKG_CRC_ERROR);
  EXPECT_TRUE(core.Blocks.empty());
  EXPECT_EQ(core.DataBlockCount.load() + core.Rm4BlockCount.load() + core.EppBlockCount.load(), 0);
  EXPECT_EQ(core.StartUpdate(broken), -112);
  EXPECT_EQ(core.Command.load(), CMD_NONE);
}

TEST(VaultPackage, AForeignFileKeepsTheEarlierList) {
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  const std::string foreign = pkg.dir.File("foreign.zpk");
  ASSERT_TRUE(pkg.Builder().ReverseFirstSync().WriteFile(foreign));
  TVaultCore core(kPort);
  ASSERT_EQ(core.LoadPackage(pkg.path), PKG_OK);
  // A file with its first sync word reversed is refused at start without touching the list loaded
  // before.
  EXPECT_EQ(core.StartUpdate(foreign), -112);
  // Unlike a CRC failure, bad magic keeps the 8 entries of the earlier load, yet the data count
  // still reads 0.
  EXPECT_EQ(core.LoadPackage(foreign), PKG_BAD_MAGIC);
  EXPECT_EQ(core.Blocks.size(), 8u);
  EXPECT_EQ(core.DataBlockCount.load(), 0);
  EXPECT_EQ(core.Command.load(), CMD_NONE);
}

// A classic start that waits for the worker keeps the package it was given:
// no later load or start changes it, and a second start is refused. The
// package becomes the block list, with its counters, as the worker takes the
// start; until then the list stays as it was.
TEST(VaultPackage, TheListOfAWaitingStartStaysItsOwn) {
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  ScratchDir dir;
  const std::string other = dir.File("other.zpk");
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddData(0x100, Payload(256, 1)).WriteFile(other));
  const std::string broken = pkg.dir.File("broken.zpk");
  ASSERT_TRUE(pkg.Builder().BreakCrc(5).WriteFile(broken));
  TVaultCore core(kPort);
  TVaultCore::TRequestPtr waiting;
  // With &waiting the start is queued as a request and returns 1 at once. Blocks stays empty until
  // the worker takes it.
  ASSERT_EQ(core.StartUpdate(pkg.path, &waiting), 1);
  ASSERT_EQ(core.Command.load(), CMD_CLASSIC_UPDATE);
  EXPECT_TRUE(core.Blocks.empty()) << "the list changed before the take";
  // A good and a broken package are turned away alike while the start waits: a start is refused
  // and a load fails, whatever the file holds.
  for (const std::string& path : {other, broken}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(core.StartUpdate(path), TVaultCore::START_REFUSED);
    EXPECT_EQ(core.LoadPackage(path), PKG_FAILED);
    EXPECT_TRUE(core.Blocks.empty());
    EXPECT_EQ(core.Command.load(), CMD_CLASSIC_UPDATE);
    EXPECT_EQ(core.OutcomeOf(waiting).outcome, TVaultCore::TOutcome::Waiting);
  }
  // No worker runs here, so the leftover progress and the booter-ready state are set by hand. The
  // take then moves the state on to erasing.
  core.DataBlocksWritten.store(3);
  core.State.store(ST_BOOTER_READY);
  ASSERT_TRUE(core.TakeClassicUpdate());
  EXPECT_EQ(core.State.load(), ST_ERASE_BLOCKS);
  EXPECT_EQ(core.OutcomeOf(waiting).outcome, TVaultCore::TOutcome::Taken);
  EXPECT_EQ(core.Blocks.size(), 8u);
  EXPECT_EQ(core.DataBlockCount.load(), 2);
  // The take resets progress: 3 before, 0 after.
  EXPECT_EQ(core.DataBlocksWritten.load(), 0);
}

TEST(VaultPackage, BlocksOneWriteCannotCarryAreRefusedAtLoad) {
  // The row's length is the payload of the added record. For data blocks 64000 bytes pass and
  // 64001 fail, so the limit lies between them. EPP blocks fail at 64001 too, and RM4 at 65536.
  // Release notes of 70000 bytes load. An erase record with an empty payload is refused.
  struct Row {
    const char* what;
    std::uint16_t type;
    std::size_t length;
    int result;
  } rows[] = {
      {"data block of 64000 bytes", TYPE_DATA, 64000, PKG_OK},
      {"data block of 64001 bytes", TYPE_DATA, 64001, PKG_FAILED},
      {"RM4 block of 65536 bytes", TYPE_RM4, 65536, PKG_FAILED},
      {"EPP block of 64001 bytes", TYPE_EPPDATA, 64001, PKG_FAILED},
      {"erase record without its area", TYPE_ERASE, 0, PKG_FAILED},
      {"release notes of 70000 bytes", TYPE_RELNOTES, 70000, PKG_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    const std::string path = dir.File("big.zpk");
    fwtools::PackageBuilder b;
    // Each package also has one data and one RM4 block of 256 bytes, so only the added record
    // decides the load. On success the list holds info, those two blocks and the added record: 4
    // entries.
    b.AddInfo(2, 1, 0x4C, "M1");
    b.AddData(0x100, Payload(256, 1));
    b.AddData(0x100, Payload(256, 1), TYPE_RM4);
    b.Add(row.type, 0, 0, Payload(row.length, 2));
    ASSERT_TRUE(b.WriteFile(path));
    TVaultCore core(kPort);
    EXPECT_EQ(core.LoadPackage(path), row.result);
    EXPECT_EQ(core.Blocks.size(), row.result == PKG_OK ? 4u : 0u);
    // A start loads the same way: 1 when the load succeeds, -112 when it fails.
    EXPECT_EQ(core.StartUpdate(path), row.result == PKG_OK ? 1 : -112);
  }
}

TEST(VaultPackage, TheListIsNotReloadedWhileAClassicStepIsDue) {
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  ScratchDir dir;
  const std::string other = dir.File("other.zpk");
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddData(0x100, Payload(256, 1)).WriteFile(other));
  TVaultCore core(kPort);
  ASSERT_EQ(core.LoadPackage(pkg.path), PKG_OK);
  // Progress of an update already running; no load or start in the loop below may reset it.
  core.DataBlocksWritten.store(1);
  // A start given meanwhile waits its turn, its package aside.
  for (int s : {ST_ERASE_BLOCKS, ST_WRITE_DATA, ST_WRITE_EPPDATA}) {
    SCOPED_TRACE(s);
    // Each of the three step states blocks a reload. The start still returns 1 because it waits as
    // a request.
    core.State.store(s);
    EXPECT_EQ(core.LoadPackage(other), PKG_FAILED);
    TVaultCore::TRequestPtr waiting;
    EXPECT_EQ(core.StartUpdate(other, &waiting), 1);
    EXPECT_EQ(core.Blocks.size(), 8u);
    EXPECT_EQ(core.DataBlockCount.load(), 2);
    EXPECT_EQ(core.DataBlocksWritten.load(), 1) << "the running update's progress stays";
    EXPECT_EQ(core.Command.load(), CMD_CLASSIC_UPDATE);
    ASSERT_TRUE(waiting);
    // Withdrawing the waiting start clears the way, so the next state's start is not refused as a
    // second one.
    EXPECT_TRUE(core.Withdraw(waiting));
  }
  // Without a request pointer the start still queues. After the take the list is other's two
  // records, info and data, and progress is back at 0.
  ASSERT_EQ(core.StartUpdate(other), 1);
  core.State.store(ST_BOOTER_READY);
  ASSERT_TRUE(core.TakeClassicUpdate());
  EXPECT_EQ(core.Blocks.size(), 2u);
  EXPECT_EQ(core.DataBlocksWritten.load(), 0);
}

// A classic start reads its package file holding the block list's lock
// alone: while the read waits (here on a line that sends nothing until the
// test lets it), another caller's request, the look at an outcome and the
// progress go through at once. The start, which finds that request in the
// word once its read is over, is refused and changes nothing.
TEST(VaultPackage, AStartReadsItsPackageWithoutHoldingUpOtherCallers) {
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  platform::PseudoTerminal line;
  // The slave path of a pseudo-terminal at 19200 baud is given to StartUpdate as the package path.
  // The start's read then blocks until the test writes to the line.
  ASSERT_TRUE(line.Create(19200));
  TVaultCore core(kPort);
  ASSERT_EQ(core.LoadPackage(pkg.path), PKG_OK);
  // The start runs on its own thread because its read does not return until bytes arrive.
  std::future<int> start = std::async(std::launch::async, [&] { return core.StartUpdate(line.SlavePath()); });
  // The 300 ms pause lets the start reach its read before the other caller submits.
  platform::Sleep(300);
  ASSERT_EQ(start.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the read did not wait";
  std::future<TVaultCore::TRequestPtr> other =
      std::async(std::launch::async, [&] { return core.Submit(CMD_START_FIRMWARE); });
  // The result is taken before the line is written, so it records whether Submit finished while
  // the start was still reading.
  const bool through = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // The magic word, then nothing more: the read ends (a line has no end to
  // seek), whether the other caller went through or still waits.
  ASSERT_TRUE(line.Write(std::string_view("\xAA\x55", 2)));
  // The line was written before these checks, so the start thread can end and start.get() below
  // returns even when a check fails.
  EXPECT_TRUE(through) << "another caller waited for the package file";
  const TVaultCore::TRequestPtr request = other.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(core.OutcomeOf(request).outcome, TVaultCore::TOutcome::Waiting);
  // Submit put CMD_START_FIRMWARE in the command word during the read. The start finds it there
  // and is refused, leaving the 8-entry list and its counts.
  EXPECT_EQ(start.get(), TVaultCore::START_REFUSED);
  EXPECT_EQ(core.Command.load(), CMD_START_FIRMWARE);
  EXPECT_EQ(core.Blocks.size(), 8u);
  EXPECT_EQ(core.DataBlockCount.load(), 2);
}

// ---------------------------------------------------------------------------
// The classic steps in the worker, against the simulated motor.

sim::Scenario ClassicMotor(int booterVersion) {
  // eraseMs sets the motor's erase time to 50 ms; the timeout test below raises it to check how
  // long the worker waits.
  sim::Scenario sc = fwtest::WaitingBooter(booterVersion);
  sc.eraseMs = 50;
  return sc;
}

using Worker = vaulttest::Worker<kPort>;

// Starts motor and worker and connects; the update then runs at `baudIndex`.
bool StartAndConnect(Worker& w, int baudIndex = 5) {
  // UpdateBaudIndex is set in the start callback, before the connection. Most tests keep the
  // default 5, while the long-block test passes 1. Both Start and Connect must succeed.
  return w.Start([&](TVaultCore& core) { core.UpdateBaudIndex.store(baudIndex); }) && w.Connect(20000);
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  // True when needle appears as one contiguous run inside haystack. The tests use it to find whole
  // frames among the bytes the motor received, wherever they fall.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(VaultClassic, UpdateWritesWhatTheBootloaderTakesAndCountsItsProgress) {
  // Booter 30 takes the data blocks and booter 50 the RM4 block (rm4 below is booterVersion >=
  // 50); both take the two EPP blocks.
  for (int booterVersion : {30, 50}) {
    SCOPED_TRACE(booterVersion);
    ClockScale clock(4);
    ClassicPackage pkg;
    ASSERT_TRUE(pkg.Write());
    Worker w(ClassicMotor(booterVersion));
    ASSERT_TRUE(StartAndConnect(w));
    // UpdateResults and StepsDone are not reset per test. Each check therefore looks only at what
    // was added since these values.
    const std::size_t before = UpdateResults.size();
    const std::uint32_t stepsBefore = w.Core().StepsDone();
    ASSERT_EQ(w.Core().StartUpdate(pkg.path), 1);
    std::vector<int> written;
    ASSERT_TRUE(WaitFor(
        [&] {
          // The poll records each new value of the two written counters summed, so the list shows
          // the order in which the worker counted blocks.
          const int n = w.Core().DataBlocksWritten.load() + w.Core().EppBlocksWritten.load();
          if (written.empty() || written.back() != n) written.push_back(n);
          return w.Core().State.load() == ST_FINISHED;
        },
        60000));
    EXPECT_TRUE(UpdateResults.CodesSince(before).empty());
    EXPECT_EQ(w.Core().LastError.load(), 0);
    const bool rm4 = booterVersion >= 50;
    // One block at a time, up to all blocks of the booter's kind and the EPP blocks.
    EXPECT_EQ(written.back(), rm4 ? 3 : 4);
    // Each recorded value is one more than the last: no block is counted twice or skipped between
    // polls.
    for (std::size_t i = 1; i < written.size(); ++i) EXPECT_EQ(written[i], written[i - 1] + 1);
    // Each erase area and each block is a step of the update.
    EXPECT_EQ(w.Core().StepsDone() - stepsBefore, 2u + static_cast<std::uint32_t>(written.back()));

    // Erase areas 0 and 1: A2 01 00 5D, A2 01 01 5C.
    const Bytes sent = w.Motor().ProgramBytes(false);
    EXPECT_TRUE(Contains(sent, {0xA2, 0x01, 0x00, 0x5D}));
    EXPECT_TRUE(Contains(sent, {0xA2, 0x01, 0x01, 0x5C}));
    // The EPP header of 128 bytes to 0x1234, right before its data.
    Bytes eppFrame = {0xAA, 0x04, 0x12, 0x34, 0x00, 0x80, 0x8C};
    eppFrame.insert(eppFrame.end(), pkg.epp1.begin(), pkg.epp1.end());
    EXPECT_TRUE(Contains(sent, eppFrame));

    sim::SimMotor& m = w.Motor();
    if (rm4) {
      EXPECT_EQ(m.ReadMemory(ClassicPackage::kRm4, static_cast<std::uint32_t>(pkg.rm4.size())), pkg.rm4);
      EXPECT_EQ(m.ReadMemory(ClassicPackage::kData1, 16), Bytes(16, 0xFF)) << "data blocks are not the RM4 booter's";
      // The data blocks stay in the list.
      EXPECT_EQ(Types(w.Core()), (std::vector<std::uint16_t>{TYPE_INFO, TYPE_DATA, TYPE_DATA}));
    } else {
      // Booter 30 gets both data blocks at their addresses. The RM4 area stays 0xFF, unwritten,
      // and only the RM4 entry remains in the list besides info.
      EXPECT_EQ(m.ReadMemory(ClassicPackage::kData1, static_cast<std::uint32_t>(pkg.data1.size())), pkg.data1);
      EXPECT_EQ(m.ReadMemory(ClassicPackage::kData2, static_cast<std::uint32_t>(pkg.data2.size())), pkg.data2);
      EXPECT_EQ(m.ReadMemory(ClassicPackage::kRm4, 16), Bytes(16, 0xFF));
      EXPECT_EQ(Types(w.Core()), (std::vector<std::uint16_t>{TYPE_INFO, TYPE_RM4}));
    }
    // The EPP blocks are written for both booter versions.
    EXPECT_EQ(m.ReadEpp(ClassicPackage::kEpp1, 128), pkg.epp1);
    EXPECT_EQ(m.ReadEpp(ClassicPackage::kEpp2, 64), pkg.epp2);
    EXPECT_EQ(m.Mode(), sim::MotorMode::Firmware) << "the application was started";
  }
}

struct FaultRow {
  const char* what;
  // The motor fault to switch on for this row; its numbers are passed to the simulator as given.
  sim::FaultSwitch fault;
  int lastError;
  int code;
  bool erased;  // the motor erased before the failure
};

// Each failing step leaves its last error and code, and the bootloader at
// the rate the worker greets at; a new connection and a new start then
// update the motor completely.
TEST(VaultClassic, EachStepFailureLeavesItsCodeAndTheWorkerUsable) {
  // Every row except the refused erase reaches the motor's erase, so erased is true for all the
  // others. The data rows end with the data codes and the EPP rows with the EPP codes.
  const FaultRow rows[] = {
      {"erase refused", {sim::Fault::RefuseErase, 1, 0}, UPD_ERR_ERASE, RES_ERASE_FAILED, false},
      {"erase completes with an error", {sim::Fault::EraseFails, 1, 0}, UPD_ERR_ERASE, RES_ERASE_FAILED, true},
      {"erase never completes", {sim::Fault::EraseNoDone, 1, 0}, UPD_ERR_ERASE, RES_ERASE_FAILED, true},
      {"second data block not acknowledged", {sim::Fault::NoWriteReply, 1, 1}, UPD_ERR_DATA, RES_DATA_FAILED, true},
      {"data block with a transfer error", {sim::Fault::TransferError, 1, 0}, UPD_ERR_DATA, RES_DATA_FAILED, true},
      {"EPP block with a transfer error", {sim::Fault::TransferError, 1, 2}, UPD_ERR_EPPDATA, RES_EPPDATA_FAILED, true},
      {"EPP block not programmed", {sim::Fault::FlashWriteError, 1, 3}, UPD_ERR_EPPDATA, RES_EPPDATA_FAILED, true},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.what);
    ClockScale clock(8);
    ClassicPackage pkg;
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = ClassicMotor(30);
    // One fault per run, added to a fresh scenario, so no other row's fault carries over.
    sc.faults.push_back(row.fault);
    Worker w(sc);
    ASSERT_TRUE(StartAndConnect(w));
    const std::size_t before = UpdateResults.size();
    ASSERT_EQ(w.Core().StartUpdate(pkg.path), 1);
    ASSERT_TRUE(w.WaitState({ST_FAILED, ST_FINISHED}, 60000));
    EXPECT_EQ(w.Core().State.load(), ST_FAILED);
    EXPECT_EQ(UpdateResults.CodesSince(before), std::vector<int>{row.code});
    EXPECT_EQ(w.Core().LastError.load(), row.lastError);
    EXPECT_EQ(!w.Motor().Erases().empty(), row.erased);
    // A step that failed after the switch to 115200 baud lets the bootloader
    // go at 19200, where the next connection greets it.
    EXPECT_EQ(w.Motor().ListenBaud(), 19200);

    // Clearing the faults and connecting again shows the failed update left the worker able to run
    // a full one. The last data block and the last EPP block read back prove it went through.
    w.Motor().ClearFaults();
    ASSERT_TRUE(w.Connect(20000));
    const std::size_t again = UpdateResults.size();
    ASSERT_EQ(w.Core().StartUpdate(pkg.path), 1);
    ASSERT_TRUE(w.WaitState({ST_FAILED, ST_FINISHED}, 60000));
    EXPECT_EQ(w.Core().State.load(), ST_FINISHED);
    EXPECT_TRUE(UpdateResults.CodesSince(again).empty());
    EXPECT_EQ(w.Motor().ReadMemory(ClassicPackage::kData2, static_cast<std::uint32_t>(pkg.data2.size())), pkg.data2);
    EXPECT_EQ(w.Motor().ReadEpp(ClassicPackage::kEpp2, 64), pkg.epp2);
  }
}

TEST(VaultClassic, AnEraseCompletionIsAwaitedForTenSeconds) {
  // 9000 ms is under the ten-second wait and 13000 is over it, so one erase completes in time and
  // the other fails the step.
  for (std::uint32_t eraseMs : {9000u, 13000u}) {
    SCOPED_TRACE(eraseMs);
    ClockScale clock(8);
    ClassicPackage pkg;
    ASSERT_TRUE(pkg.Write());
    sim::Scenario sc = ClassicMotor(30);
    sc.eraseMs = eraseMs;
    Worker w(sc);
    ASSERT_TRUE(StartAndConnect(w));
    const std::size_t before = UpdateResults.size();
    ASSERT_EQ(w.Core().StartUpdate(pkg.path), 1);
    // Waiting for WRITE_DATA or FAILED stops at the first state after the erase. This tells
    // in-time from late apart without running the whole update.
    ASSERT_TRUE(w.WaitState({ST_WRITE_DATA, ST_FAILED}, 60000));
    if (eraseMs < 10000) {
      EXPECT_EQ(w.Core().State.load(), ST_WRITE_DATA) << "a completion after 9 s is still taken";
    } else {
      EXPECT_EQ(w.Core().State.load(), ST_FAILED);
      EXPECT_EQ(UpdateResults.CodesSince(before), std::vector<int>{RES_ERASE_FAILED});
    }
  }
}

TEST(VaultClassic, AMissingEraseAcknowledgementRepeatsTheStep) {
  ClockScale clock(4);
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = ClassicMotor(30);
  sc.faults.push_back({sim::Fault::EraseNoAck, 1, 0});
  Worker w(sc);
  ASSERT_TRUE(StartAndConnect(w));
  ASSERT_EQ(w.Core().StartUpdate(pkg.path), 1);
  ASSERT_TRUE(w.WaitState({ST_FAILED, ST_FINISHED}, 60000));
  EXPECT_EQ(w.Core().State.load(), ST_FINISHED);
  // Area 0 asked twice (the first went unanswered), then area 1.
  std::vector<std::uint8_t> areas;
  // Each A2 frame's first data byte is the erase area. An empty frame reads as 0xFF, matching
  // neither area, so it would fail the comparison.
  for (const auto& f : w.Frames(0xA2)) areas.push_back(f.data.empty() ? 0xFF : f.data[0]);
  EXPECT_EQ(areas, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(w.Motor().ReadMemory(ClassicPackage::kData1, static_cast<std::uint32_t>(pkg.data1.size())), pkg.data1);
}

TEST(VaultClassic, APackageWithoutTheBootloadersBlocksIsRefusedBeforeErasing) {
  struct Row {
    const char* what;
    int booterVersion;
    // The one kind that the package's single block is written as.
    std::uint16_t only;
    int code;
  } rows[] = {
      {"RM4 bootloader, data blocks only", 50, TYPE_DATA, TVaultCore::RES_NO_RM4_IMAGE},
      {"older bootloader, RM4 blocks only", 30, TYPE_RM4, RES_DATA_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClockScale clock(4);
    ScratchDir dir;
    const std::string path = dir.File("one-kind.zpk");
    // One erase area and one 512-byte block of a single kind. The worker must notice that its
    // booter's kind is missing before it sends the erase.
    ASSERT_TRUE(fwtools::PackageBuilder()
                    .AddInfo(2, 1, 0x4C, "M1")
                    .AddErase(0)
                    .AddData(0x400, Payload(512, 3), row.only)
                    .WriteFile(path));
    Worker w(ClassicMotor(row.booterVersion));
    ASSERT_TRUE(StartAndConnect(w));
    const std::size_t before = UpdateResults.size();
    ASSERT_EQ(w.Core().StartUpdate(path), 1);
    ASSERT_TRUE(w.WaitState({ST_FAILED, ST_FINISHED}, 30000));
    EXPECT_EQ(w.Core().State.load(), ST_FAILED);
    EXPECT_EQ(UpdateResults.CodesSince(before), std::vector<int>{row.code});
    // Both cases share the data step's error, though the codes differ: RES_NO_RM4_IMAGE for the
    // RM4 booter, RES_DATA_FAILED for the older one.
    EXPECT_EQ(w.Core().LastError.load(), UPD_ERR_DATA);
    EXPECT_TRUE(w.Frames(0xA2).empty()) << "nothing erased";
    EXPECT_TRUE(w.Motor().Erases().empty());
  }
}

TEST(VaultClassic, AStartDuringAClassicUpdateChangesNothingUnderIt) {
  ClockScale clock(4);
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  ScratchDir dir;
  const std::string other = dir.File("other.zpk");
  // other writes a different 3000-byte payload to the same kData1 address, so the motor's memory
  // shows which package went last.
  const Bytes otherData = Payload(3000, 99);
  ASSERT_TRUE(fwtools::PackageBuilder()
                  .AddInfo(2, 1, 0x4C, "M1")
                  .AddErase(0)
                  .AddData(ClassicPackage::kData1, otherData)
                  .WriteFile(other));
  sim::Scenario sc = ClassicMotor(30);
  // A flash write time of 400 ms slows each write, so the update is still in WRITE_DATA when the
  // second start comes.
  sc.flashWriteMs = 400;
  Worker w(sc);
  ASSERT_TRUE(StartAndConnect(w));
  ASSERT_EQ(w.Core().StartUpdate(pkg.path), 1);
  ASSERT_TRUE(w.WaitState({ST_WRITE_DATA}, 30000));
  // The start waits its turn; the running update keeps its list.
  TVaultCore::TRequestPtr waiting;
  ASSERT_EQ(w.Core().StartUpdate(other, &waiting), 1);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(w.WaitState({ST_FINISHED, ST_FAILED}, 30000));
  EXPECT_EQ(w.Core().State.load(), ST_FINISHED);
  EXPECT_EQ(w.Motor().ReadMemory(ClassicPackage::kData1, static_cast<std::uint32_t>(pkg.data1.size())), pkg.data1);
  EXPECT_EQ(w.Motor().ReadMemory(ClassicPackage::kData2, static_cast<std::uint32_t>(pkg.data2.size())), pkg.data2);
  // The running update finished with its own data, and the waiting start has not yet been taken.
  EXPECT_EQ(w.Core().OutcomeOf(waiting).outcome, TVaultCore::TOutcome::Waiting);
  // Its turn comes with the next connection (the first update closed the port).
  ASSERT_TRUE(w.Connect(20000));
  EXPECT_EQ(w.Core().WaitEnded(waiting, 30000).outcome, TVaultCore::TOutcome::Done);
  // Once taken, the waiting start ends as Done and kData1 now holds other's payload.
  EXPECT_EQ(w.Motor().ReadMemory(ClassicPackage::kData1, static_cast<std::uint32_t>(otherData.size())), otherData);
}

TEST(VaultClassic, ABlockLongerOnTheWireThanThePendingWaitGoesOut) {
  ClockScale clock(4);
  ScratchDir dir;
  const std::string path = dir.File("big.zpk");
  // 20000 bytes at 9600 baud are 20.8 s on the wire, twice the port's pending wait.
  const Bytes big = Payload(20000, 21);
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddErase(0).AddData(0x100, big).WriteFile(path));
  Worker w(ClassicMotor(30));
  // Baud index 1 instead of the default 5; the comment above puts that rate at 9600.
  ASSERT_TRUE(StartAndConnect(w, 1));
  const std::size_t before = UpdateResults.size();
  ASSERT_EQ(w.Core().StartUpdate(path), 1);
  // The 120 s limit allows for the long transfer. The block must come through without a failure
  // code, and the application must start.
  ASSERT_TRUE(w.WaitState({ST_FINISHED, ST_FAILED}, 120000));
  EXPECT_EQ(w.Core().State.load(), ST_FINISHED);
  EXPECT_TRUE(UpdateResults.CodesSince(before).empty());
  EXPECT_EQ(w.Motor().Mode(), sim::MotorMode::Firmware);
  EXPECT_EQ(w.Motor().ReadMemory(0x100, static_cast<std::uint32_t>(big.size())), big);
}

}  // namespace
