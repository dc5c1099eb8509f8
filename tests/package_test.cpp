// The package container and the classic loader's package reader, on small
// package files built for each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Files.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Packagefile.h"
#include "platform/Process.h"
#include "tests/BuiltProgram.h"
#include "tools/Packagebuilder.h"

namespace fs = std::filesystem;
using fwtools::PackageBuilder;

namespace {

// The loader with its package state opened up for inspection; no port.
class LoaderProbe : public TVexLoad {
 public:
  // The constructor takes 0, a null pointer and a default status sink; as LogLinesVerbatim shows,
  // such an instance logs "TVexLoad instance created, no port" before any load, so FixtureFiles
  // compares only the lines a load adds.
  LoaderProbe() : TVexLoad(0, nullptr, LoaderStatusSink()) {}
  using TVexLoad::ApplyHeaderFix;
  using TVexLoad::armCortexBlockCount;
  using TVexLoad::blocks;
  using TVexLoad::armLatticeBlockCount;
  using TVexLoad::cyclone10BlockCount;
  using TVexLoad::dataBlockCount;
  using TVexLoad::dataBlocksSent;
  using TVexLoad::eppBlocksSent;
  using TVexLoad::eppDataBlockCount;
  using TVexLoad::HeaderFixDone;
  using TVexLoad::latticeBlockCount;
  using TVexLoad::max10BlockCount;
  using TVexLoad::netxBootBlockCount;
  using TVexLoad::netxFmwBlockCount;
  using TVexLoad::rm4BlockCount;
};

// Holds one field per block counter the loader keeps, so a whole set is compared in one EXPECT_EQ;
// any field left out of a designated initializer stays 0.
struct Counters {
  int data = 0, epp = 0, netxFmw = 0, netxBoot = 0, max10 = 0, cyclone10 = 0, lattice = 0, armCortex = 0,
      armLattice = 0, rm4 = 0;
  bool operator==(const Counters&) const = default;
};

// Lets gtest print both sets field by field when a Counters comparison fails.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{data " << c.data << ", epp " << c.epp << ", netxFmw " << c.netxFmw << ", netxBoot " << c.netxBoot
            << ", max10 " << c.max10 << ", cyclone10 " << c.cyclone10 << ", lattice " << c.lattice << ", armCortex "
            << c.armCortex << ", armLattice " << c.armLattice << ", rm4 " << c.rm4 << "}";
}

// The braced list is positional: it must follow the field order of Counters (data, epp, netxFmw,
// netxBoot, max10, cyclone10, lattice, armCortex, armLattice, rm4), or two counters would be
// checked against each other's expected values.
Counters CountersOf(const LoaderProbe& l) {
  return {l.dataBlockCount,     l.eppDataBlockCount, l.netxFmwBlockCount,   l.netxBootBlockCount,
          l.max10BlockCount,    l.cyclone10BlockCount, l.latticeBlockCount, l.armCortexBlockCount,
          l.armLatticeBlockCount, l.rm4BlockCount};
}

// What a complete load logs: the path, then nine counters in this order
// (TYPE_RM4 is counted but not logged).
std::vector<std::string> FullLog(const std::string& path, const Counters& c) {
  // The lattice line comes before the cyclone10 line here, although Counters declares cyclone10
  // first; this order follows the log, not the struct.
  return {".zpk file read: " + path,
          "TYPE_DATA_BLOCKS: " + std::to_string(c.data),
          "TYPE_EPPDATA_BLOCKS: " + std::to_string(c.epp),
          "TYPE_NETXFMW_BLOCKS: " + std::to_string(c.netxFmw),
          "TYPE_NETXBOOT_BLOCKS: " + std::to_string(c.netxBoot),
          "TYPE_MAX10_BLOCKS: " + std::to_string(c.max10),
          "TYPE_LATTICE_BLOCKS: " + std::to_string(c.lattice),
          "TYPE_CYCLONE10: " + std::to_string(c.cyclone10),
          "TYPE_ARMCORTEX_BLOCKS: " + std::to_string(c.armCortex),
          "TYPE_ARMLATTICE_BLOCKS: " + std::to_string(c.armLattice)};
}

// Rows compare stored bytes with Data called again on the same address and size, so they depend on
// PatternPayload giving the same bytes for the same arguments.
std::vector<std::uint8_t> Data(std::uint32_t address, std::size_t n) { return fwtools::PatternPayload(address, n); }

// Loaded before every case, so that each case shows what it replaces and
// what it leaves alone: 6 blocks, booter type 1, hardware type 2.
PackageBuilder Preload() {
  // Records are appended in call order: one info record, three 256-byte data blocks at 0x000,
  // 0x100 and 0x200, one EPP data block at 0x40 and one netX boot block, which makes 6 blocks.
  PackageBuilder b;
  b.AddInfo(1, 2, 0x0A0B, "PRE");
  for (std::uint32_t a : {0x000u, 0x100u, 0x200u}) b.AddData(a, Data(a, 256));
  b.AddData(0x40, Data(0x40, 64), TYPE_EPPDATA);
  b.Add(TYPE_NETXBOOT, 0, 0, Data(0, 32));
  return b;
}
// Must agree with Preload: 3 TYPE_DATA, 1 TYPE_EPPDATA and 1 TYPE_NETXBOOT; the info record is
// stored but not counted.
const Counters kPreloadCounters{.data = 3, .epp = 1, .netxBoot = 1};
// Expected results of GetBootloaderType, GetHardwareType, GetFirmwareId and GetVersionText after a
// load.
struct InfoValues {
  int bootloaderType;
  int hardwareType;
  std::uint32_t firmwareId;
  std::string version;
};
// Same values Preload passes to AddInfo; rows that fail before reading any info record, or that
// are not packages at all, expect these to survive.
const InfoValues kPreloadInfo{1, 2, 0x0A0B, "PRE"};

// None expects no new log lines, PathOnly only the ".zpk file read" line, and Full the whole
// FullLog sequence.
enum class LogKind { None, PathOnly, Full };

// One case of the FixtureFiles table: blocks is the number of blocks stored afterwards, while
// counters, info and hasInfo give the loader state expected once the case's file has been loaded
// over the preload.
struct Row {
  const char* name;
  // Contents of the case's file; an empty function leaves the file missing.
  std::function<std::vector<std::uint8_t>()> file;
  int blocks;
  Counters counters;
  InfoValues info;
  LogKind log;
  const char* error;  // "" when the load succeeds or returns silently
  bool hasInfo;
  // Progress counters and header-fix flags reset (only a complete load does).
  bool progressReset;
};

// For a file that cannot be opened, the stream is already failed and the begin iterator equals the
// end iterator, so the result is an empty vector.
std::vector<std::uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// trunc makes a rewrite replace the whole file instead of overwriting only its start.
void WriteAll(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test its own temporary directory, removed together with everything in it after the
// test.
class PackageLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::MakeTempDir("fw_package_");
    // An empty path counts as failure and stops the test before any file is written under a
    // relative path.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PackageLoad, FixtureFiles) {
  // Wraps a finished builder in a lambda that holds its own copy, so the row's bytes are built
  // only when the loop writes the file, and the builder outlives the temporary it came from.
  auto bytes = [](PackageBuilder b) { return [b] { return b.Bytes(); }; };
  const Counters none{};
  const Row rows[] = {
      {"a single TYPE_INFO record", bytes(PackageBuilder().AddInfo(0, 3, 0x0105, "V1.05")),
       1, none, {0, 3, 0x0105, "V1.05"}, LogKind::Full, "", true, true},
      {"two TYPE_INFO records: the second wins, both stored",
       bytes(PackageBuilder().AddInfo(1, 2, 0x1111, "first").AddData(0, Data(0, 16)).AddInfo(4, 5, 0x2222, "second")),
       3, {.data = 1}, {4, 5, 0x2222, "second"}, LogKind::Full, "", true, true},
      // A 32-bit read would take the 'M' into the id.
      {"booter type 2 with M: 16-bit id, text from offset 2", bytes(PackageBuilder().AddInfo(2, 1, 0x0310, "M3.10")),
       1, none, {2, 1, 0x0310, "M3.10"}, LogKind::Full, "", true, true},
      {"booter type 2 without M: 32-bit id, text from offset 4",
       bytes(PackageBuilder().AddInfo(2, 1, 0x04010204, "V2.04")),
       1, none, {2, 1, 0x04010204, "V2.04"}, LogKind::Full, "", true, true},
      {"booter type 7: 32-bit id", bytes(PackageBuilder().AddInfo(7, 1, 0x05030105, "V3.05")),
       1, none, {7, 1, 0x05030105, "V3.05"}, LogKind::Full, "", true, true},
      {"booter type 9: not recognizable, hardware type taken",
       bytes(PackageBuilder().Add(TYPE_INFO, 9, 6, {0x34, 0x12, 'V', '9', 0})),
       1, none, {9, 6, 0, "Type not recognizable"}, LogKind::Full, "", true, true},
      {"TYPE_INFO payload shorter than its 32-bit id",
       bytes(PackageBuilder().Add(TYPE_INFO, 7, 1, {0x34, 0x12}).AddData(0, Data(0, 8))),
       2, {.data = 1}, {7, 1, 0x1234, ""}, LogKind::Full, "", true, true},
      {"TYPE_INFO payload of one byte for a 16-bit id", bytes(PackageBuilder().Add(TYPE_INFO, 0, 1, {0x07})),
       1, none, {0, 1, 0x07, ""}, LogKind::Full, "", true, true},
      {"version text without its zero ends with the payload",
       bytes(PackageBuilder().Add(TYPE_INFO, 3, 1, {0x01, 0x02, 'A', 'B'}).AddData(0, Data(0, 8))),
       2, {.data = 1}, {3, 1, 0x0201, "AB"}, LogKind::Full, "", true, true},
      {"TYPE_CYCLONE10 blocks counted and logged",
       bytes(PackageBuilder().AddInfo(6, 1, 0x0001, "C").Add(TYPE_CYCLONE10, 0, 0, Data(0, 40))
                 .Add(TYPE_CYCLONE10, 0, 0, Data(40, 40)).AddData(0, Data(0, 8))),
       4, {.data = 1, .cyclone10 = 2}, {6, 1, 0x0001, "C"}, LogKind::Full, "", true, true},
      {"every counted type, and types that are stored but not counted",
       bytes(PackageBuilder().AddInfo(8, 4, 0x0808, "all").AddErase(1).AddData(0, Data(0, 8))
                 .AddData(8, Data(8, 8), TYPE_EPPDATA).Add(TYPE_NETXFMW, 0, 0, {1}).Add(TYPE_NETXFMW, 0, 0, {2})
                 .Add(TYPE_NETXBOOT, 0, 0, {3}).Add(TYPE_MAX10, 0, 0, {4}).Add(TYPE_LATTICE, 0, 0, {5})
                 .Add(TYPE_ARMCORTEX, 0, 0, {6}).Add(TYPE_ARMLATTICE, 0, 0, {7}).AddData(0, Data(0, 8), TYPE_RM4)
                 .Add(TYPE_RELNOTES, 0, 0, {'r'}).Add(TYPE_EXTVER, 0, 0, {}).Add(BT_EI, 0, 0, {9})),
       15,
       {.data = 1, .epp = 1, .netxFmw = 2, .netxBoot = 1, .max10 = 1, .lattice = 1, .armCortex = 1, .armLattice = 1,
        .rm4 = 1},
       {8, 4, 0x0808, "all"}, LogKind::Full, "", true, true},
      {"a package without a TYPE_INFO record loads, info fields kept",
       bytes(PackageBuilder().AddData(0, Data(0, 8))),
       1, {.data = 1}, kPreloadInfo, LogKind::Full, "", false, true},
      {"wrong sync word on a later record is accepted", [] {
         // The record is filled field by field because AddData has no way to set the sync word;
         // the load is expected to succeed with 2 blocks, so the builder's length and CRC must
         // still be valid and only the sync differs.
         fwtools::PackageRecord odd;
         odd.type = TYPE_DATA;
         odd.payload = Data(0, 8);
         odd.sync = 0x1234;
         return PackageBuilder().AddInfo(0, 1, 0x0042, "S").Add(odd).Bytes();
       },
       2, {.data = 1}, {0, 1, 0x0042, "S"}, LogKind::Full, "", true, true},
      // Failures keep the records before the bad one and the info already
      // read, but not the counters or the image buffer.
      {"a record that does not fit in the file",
       bytes(PackageBuilder().AddInfo(4, 7, 0x0444, "T").AddData(0, Data(0, 32)).TruncateLast(1)),
       1, kPreloadCounters, {4, 7, 0x0444, "T"}, LogKind::PathOnly, "CRC Error in file", true, false},
      {"fewer than 14 bytes after the last record",
       [] {
         // The five bytes start like a header: AA 55 as the sync and 02 00 as type 2 (TYPE_DATA).
         // A header plus CRC needs 14 bytes, though, so the reader has to report an error rather
         // than decode a header past the end.
         auto b = PackageBuilder().AddInfo(4, 7, 0x0444, "T").Bytes();
         b.insert(b.end(), {0xAA, 0x55, 0x02, 0x00, 0x00});
         return b;
       },
       1, kPreloadCounters, {4, 7, 0x0444, "T"}, LogKind::PathOnly, "CRC Error in file", true, false},
      {"bad CRC on the second record",
       bytes(PackageBuilder().AddInfo(4, 7, 0x0444, "T").AddData(0, Data(0, 32)).AddData(32, Data(32, 32)).BreakCrc(1)),
       1, kPreloadCounters, {4, 7, 0x0444, "T"}, LogKind::PathOnly, "CRC Error in file", true, false},
      {"bad CRC on the first record",
       bytes(PackageBuilder().AddInfo(4, 7, 0x0444, "T").BreakCrc(0)),
       0, kPreloadCounters, kPreloadInfo, LogKind::PathOnly, "CRC Error in file", false, false},
      {"huge length field",
       bytes(PackageBuilder().AddInfo(4, 7, 0x0444, "T").AddData(0, Data(0, 32)).HugeLength(1)),
       1, kPreloadCounters, {4, 7, 0x0444, "T"}, LogKind::PathOnly, "CRC Error in file", true, false},
      // L + 14 is 0 in 32 bits: a parser that adds first would not advance.
      {"length field that wraps the record size to 0",
       bytes(PackageBuilder().AddInfo(4, 7, 0x0444, "T").AddData(0, Data(0, 32)).HugeLength(1, 0xFFFFFFF2u)),
       1, kPreloadCounters, {4, 7, 0x0444, "T"}, LogKind::PathOnly, "CRC Error in file", true, false},
      // Not a package: silent, empty list, everything else as before.
      {"first sync word reversed (55 AA)",
       bytes(PackageBuilder().AddInfo(0, 3, 0x0105, "V1.05").ReverseFirstSync()),
       0, kPreloadCounters, kPreloadInfo, LogKind::None, "", false, false},
      {"an empty file", [] { return std::vector<std::uint8_t>(); },
       0, kPreloadCounters, kPreloadInfo, LogKind::None, "", false, false},
      {"a file of one byte", [] { return std::vector<std::uint8_t>{0xAA}; },
       0, kPreloadCounters, kPreloadInfo, LogKind::None, "", false, false},
      {"a missing file", nullptr,
       0, kPreloadCounters, kPreloadInfo, LogKind::None, "Error reading the file", false, false},
  };

  // The preload file is written once and loaded into each fresh loader, so every row starts from
  // the same 6 blocks, counters and info.
  const fs::path preloadPath = dir / "preload.zpk";
  ASSERT_TRUE(Preload().WriteFile(preloadPath.string()));
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own numbered path, and the expected log lines embed that path.
    const fs::path path = dir / ("case" + std::to_string(index++) + ".zpk");
    // For the missing-file row nothing is written, so the path never exists.
    if (row.file) WriteAll(path, row.file());

    // A new loader per row keeps the rows independent of each other.
    LoaderProbe loader;
    ASSERT_NO_THROW(loader.LoadPackage(preloadPath.string()));
    ASSERT_EQ(loader.BlockCount(), 6);
    ASSERT_EQ(CountersOf(loader), kPreloadCounters);
    // No load sets these values, so the row can tell whether its load reset them: a complete load
    // leaves 0, 0, false, false, while a failure or a silent return leaves 5, 4, true, true.
    loader.dataBlocksSent = 5;
    loader.eppBlocksSent = 4;
    loader.ApplyHeaderFix = true;
    loader.HeaderFixDone = true;
    // Lines from the constructor and the preload are counted here, so only the lines added by the
    // load under test are compared.
    const std::size_t logBefore = loader.LoaderLogLines().size();

    std::string error;
    // Failures arrive as TErr and must carry code 0; a silent return leaves error empty, which
    // matches a row's "".
    try {
      loader.LoadPackage(path.string());
    } catch (const TErr& e) {
      error = e.Message();
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(error, row.error);

    // ASSERT because the loop below walks row.blocks entries; a mismatch stops the whole test, not
    // only this row.
    ASSERT_EQ(loader.BlockCount(), row.blocks);
    // Each stored block is the record's first L + 12 bytes, in file order.
    const std::vector<std::uint8_t> file = row.file ? ReadAll(path) : std::vector<std::uint8_t>();
    std::size_t offset = 0;
    for (int i = 0; i < row.blocks; ++i) {
      const std::uint8_t* block = loader.GetBlock(i);
      ASSERT_NE(block, nullptr);
      const S_package_block h = DecodeBlockHeader(block);
      // A record on disk takes L + 14 bytes: a 12-byte header, L payload bytes and a 2-byte CRC
      // that the stored block leaves out. For example, a 32-byte data record takes 46 bytes of the
      // file, and its block is compared over 44.
      ASSERT_LE(offset + h.length + 14, file.size());
      EXPECT_EQ(std::memcmp(block, file.data() + offset, h.length + 12), 0) << "block " << i;
      offset += h.length + 14;
    }
    // Index row.blocks, one past the last block, must give nullptr even when the new list is
    // shorter than the preload's 6, so no block of the earlier load stays reachable.
    EXPECT_EQ(loader.GetBlock(row.blocks), nullptr);

    EXPECT_EQ(CountersOf(loader), row.counters);
    EXPECT_EQ(loader.GetBootloaderType(), row.info.bootloaderType);
    EXPECT_EQ(loader.GetHardwareType(), row.info.hardwareType);
    EXPECT_EQ(loader.GetFirmwareId(), row.info.firmwareId);
    EXPECT_EQ(loader.GetVersionText(), row.info.version);
    // Loading makes no image buffer, and drops one an earlier load had.
    EXPECT_EQ(loader.ImageBufferSize(), 0u);
    EXPECT_EQ(loader.HasInfoBlock(), row.hasInfo);
    // A row with progressReset expects 0, otherwise the 5 and 4 set before the load.
    EXPECT_EQ(loader.dataBlocksSent, row.progressReset ? 0 : 5);
    EXPECT_EQ(loader.eppBlocksSent, row.progressReset ? 0 : 4);
    EXPECT_EQ(loader.ApplyHeaderFix, !row.progressReset);
    EXPECT_EQ(loader.HeaderFixDone, !row.progressReset);

    const std::vector<std::string> all = loader.LoaderLogLines();
    // The cast converts the size_t count to the iterator's signed difference type.
    const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(logBefore), all.end());
    std::vector<std::string> expected;
    // With LogKind::None, expected stays empty, so any added line makes the row fail.
    if (row.log == LogKind::PathOnly) expected = {".zpk file read: " + path.string()};
    if (row.log == LogKind::Full) expected = FullLog(path.string(), row.counters);
    EXPECT_EQ(added, expected);
  }
}

// The log of a complete load spelled out once, so that a label typo in the
// shared helper above cannot hide.
TEST_F(PackageLoad, LogLinesVerbatim) {
  const fs::path path = dir / "p.zpk";
  // Three records: one info record, one 4-byte data block and one CYCLONE10 block, so the log
  // shows a count of 1 for TYPE_DATA and for TYPE_CYCLONE10.
  ASSERT_TRUE(PackageBuilder().AddInfo(0, 1, 1, "x").AddData(0, Data(0, 4)).Add(TYPE_CYCLONE10, 0, 0, {1})
                  .WriteFile(path.string()));
  LoaderProbe loader;
  // No try block: this package is valid, so any TErr is reported by gtest as a failure.
  loader.LoadPackage(path.string());
  const std::vector<std::string> expected = {
      "TVexLoad instance created, no port", ".zpk file read: " + path.string(), "TYPE_DATA_BLOCKS: 1",
      "TYPE_EPPDATA_BLOCKS: 0", "TYPE_NETXFMW_BLOCKS: 0", "TYPE_NETXBOOT_BLOCKS: 0", "TYPE_MAX10_BLOCKS: 0",
      "TYPE_LATTICE_BLOCKS: 0", "TYPE_CYCLONE10: 1", "TYPE_ARMCORTEX_BLOCKS: 0", "TYPE_ARMLATTICE_BLOCKS: 0"};
  // The whole log is compared, so this also pins the single constructor line that comes before the
  // load.
  EXPECT_EQ(loader.LoaderLogLines(), expected);
}

TEST(PackageContainer, BlockTypeNames) {
  // Codes 0x00 to 0x1B are named without gaps; above them, only 0xFF and 0x666 have names.
  const std::pair<std::uint16_t, const char*> names[] = {
      {0x00, "TYPE_CYCLONE3"},  {0x01, "TYPE_INFO"},       {0x02, "TYPE_DATA"},       {0x03, "TYPE_ERASE"},
      {0x04, "TYPE_EPPDATA"},   {0x05, "TYPE_RELNOTES"},   {0x06, "TYPE_NETXBOOT"},   {0x07, "TYPE_NETXFMW"},
      {0x08, "TYPE_MSP430FMW"}, {0x09, "TYPE_ARMCORTEX"},  {0x0A, "TYPE_MAX10"},      {0x0B, "TYPE_EXTVER"},
      {0x0C, "TYPE_ARMLATTICE"}, {0x0D, "TYPE_LATTICE"},   {0x0E, "TYPE_RM4"},        {0x0F, "BT_EI"},
      {0x10, "BT_EP"},          {0x11, "BT_EC"},           {0x12, "BT_EL"},           {0x13, "BT_ES"},
      {0x14, "BT_DEFAULT_MIN"}, {0x15, "BT_DEFAULT_MAX"},  {0x16, "BT_DEFAULT_EI"},   {0x17, "BT_DEFAULT_EP"},
      {0x18, "BT_DEFAULT_EC"},  {0x19, "BT_DEFAULT_EL"},   {0x1A, "BT_DEFAULT_ES"},   {0x1B, "BT_WEBSERVER"},
      {0xFF, "TYPE_CYCLONE10"}, {0x666, "TYPE_UNKNOWN"},
  };
  for (const auto& [code, name] : names) {
    SCOPED_TRACE(name);
    // ASSERT stops the test at the first code without a name, before EXPECT_STREQ compares
    // strings.
    ASSERT_NE(BlockTypeName(code), nullptr);
    EXPECT_STREQ(BlockTypeName(code), name);
  }
  // Codes next to each named range (0x1C after 0x1B, 0xFE and 0x100 on either side of 0xFF, 0x665
  // below 0x666), plus 0x20 and 0xFFFF, must give nullptr rather than some fallback name.
  for (unsigned code : {0x1Cu, 0x20u, 0xFEu, 0x100u, 0x665u, 0xFFFFu}) EXPECT_EQ(BlockTypeName(static_cast<std::uint16_t>(code)), nullptr) << code;
}

TEST(PackageContainer, CheckRecordAtBounds) {
  // The fields are, in order: type, word 1 (0x5678), word 2 (0x1234), payload and sync. That gives
  // a 12-byte header, 4 payload bytes and 2 CRC bytes.
  const std::vector<std::uint8_t> record =
      fwtools::EncodeRecord({TYPE_DATA, 0x5678, 0x1234, {1, 2, 3, 4}, PACKAGE_SYNC});  // 18 bytes
  std::vector<std::uint8_t> twice = record;
  twice.insert(twice.end(), record.begin(), record.end());
  // Overwrites the little-endian length at bytes 4 to 7 and leaves the CRC as computed for length
  // 4.
  auto withLength = [&](std::uint32_t length) {
    std::vector<std::uint8_t> r = record;
    for (int i = 0; i < 4; ++i) r[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return r;
  };
  // With l5, 5 + 14 = 19 is more than the 18 bytes there. With wrap, 0xFFFFFFF2 + 14 =
  // 0x100000000, which is 0 in 32 bits. huge is the largest value the field can hold.
  const std::vector<std::uint8_t> l5 = withLength(5), wrap = withLength(0xFFFFFFF2u), huge = withLength(0xFFFFFFFFu);
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>* buffer;
    std::size_t size;
    std::size_t pos;
    RecordCheck expected;
  };
  // At position 18 of a 31-byte buffer only 13 bytes remain, one less than header plus CRC.
  // Position 40 lies past size 36, where an unsigned size - pos would wrap, yet the result must
  // still be DoesNotFit.
  const Case cases[] = {
      {"exact fit", &record, 18, 0, RecordCheck::Ok},
      {"second record", &twice, 36, 18, RecordCheck::Ok},
      {"one byte short", &record, 17, 0, RecordCheck::DoesNotFit},
      {"13 bytes left", &twice, 31, 18, RecordCheck::DoesNotFit},
      {"nothing left", &twice, 36, 36, RecordCheck::DoesNotFit},
      {"position past the end", &twice, 36, 40, RecordCheck::DoesNotFit},
      {"length one past the end", &l5, 18, 0, RecordCheck::DoesNotFit},
      {"length wrapping L + 14 to 0", &wrap, 18, 0, RecordCheck::DoesNotFit},
      {"length 0xFFFFFFFF", &huge, 18, 0, RecordCheck::DoesNotFit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S_package_block h;
    std::size_t recordSize = 0;
    // h and recordSize are outputs, checked only when the result is Ok.
    EXPECT_EQ(CheckRecordAt(c.buffer->data(), c.size, c.pos, h, recordSize), c.expected);
    if (c.expected == RecordCheck::Ok) {
      EXPECT_EQ(recordSize, 18u);
      EXPECT_EQ(h.sync, PACKAGE_SYNC);
      EXPECT_EQ(h.type, TYPE_DATA);
      EXPECT_EQ(h.length, 4u);
      // Address() takes word 2 as the high half and word 1 as the low half: 0x1234 and 0x5678 give
      // 0x12345678.
      EXPECT_EQ(h.Address(), 0x12345678u);
    }
  }
  // A short record inside a longer buffer: its length covers fewer bytes, so
  // its own CRC no longer gives 0.
  std::vector<std::uint8_t> l3 = withLength(3);
  S_package_block h;
  std::size_t recordSize = 0;
  // 3 + 14 = 17 fits in 18 bytes, so this case gets past the size check and reaches the CRC.
  EXPECT_EQ(CheckRecordAt(l3.data(), l3.size(), 0, h, recordSize), RecordCheck::BadCrc);
  std::vector<std::uint8_t> flipped = record;
  // Byte 13 is the second payload byte; flipping one bit leaves the length and the fit alone, so
  // only the CRC check can catch it.
  flipped[13] ^= 0x01;
  EXPECT_EQ(CheckRecordAt(flipped.data(), flipped.size(), 0, h, recordSize), RecordCheck::BadCrc);
}

// Payloads exactly as long as stated, so that AddressSanitizer sees any read
// past their end.
TEST(PackageContainer, InfoPayloadNeverReadsPastItsEnd) {
  struct Case {
    const char* what;
    int bootloaderType;
    std::vector<std::uint8_t> payload;
    std::uint32_t firmwareId;
    const char* version;
  };
  // For the 32-bit cases, bytes are taken little-endian up to what exists. Three bytes 01 02 03
  // give 0x030201. Lower-case m gives 10 03 6D 00, which is 0x006D0310, with the text starting at
  // offset 4.
  const Case cases[] = {
      {"empty payload, 16-bit id", 0, {}, 0, ""},
      {"empty payload, 32-bit id", 7, {}, 0, ""},
      {"one byte of a 16-bit id", 5, {0x42}, 0x42, ""},
      {"three bytes of a 32-bit id", 7, {0x01, 0x02, 0x03}, 0x030201, ""},
      {"type 2, two bytes: no M, so a 32-bit id", 2, {0x01, 0x02}, 0x0201, ""},
      {"type 2 with M and no terminator", 2, {0x10, 0x03, 'M', '1'}, 0x0310, "M1"},
      {"type 2 with lower-case m is not M", 2, {0x10, 0x03, 'm', 0x00, 'V', 0}, 0x006D0310, "V"},
      {"text stops at the first zero", 1, {0x01, 0x00, 'A', 0, 'B'}, 1, "A"},
      {"negative type is not recognizable", -1, {0x01, 0x00, 'A'}, 0, "Type not recognizable"},
      {"type 9 with an empty payload", 9, {}, 0, "Type not recognizable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // new[] with size 0 is valid; for an empty payload the parser still receives nullptr with size
    // 0.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.payload.size()]);
    if (!c.payload.empty()) std::memcpy(exact.get(), c.payload.data(), c.payload.size());
    const InfoFields f = ParseInfoPayload(c.bootloaderType, c.payload.empty() ? nullptr : exact.get(), c.payload.size());
    EXPECT_EQ(f.firmwareId, c.firmwareId);
    EXPECT_EQ(f.versionText, c.version);
  }
}

// makepackage as the demo and the end-to-end tests call it: what it writes is
// what the loader then reads.
TEST_F(PackageLoad, MakepackageOutputLoads) {
  // Path of the makepackage program; the test stops if no such file exists.
  const std::string tool = fwtest::BuiltProgram("makepackage");
  ASSERT_TRUE(fs::exists(tool)) << tool;
  struct Case {
    std::vector<std::string> args;
    int blocks;
    Counters counters;
    bool hasInfo;
    InfoValues info;  // read only when hasInfo
    const char* error;
    std::function<void(LoaderProbe&)> extra;
  };
  // Block counts add up as follows. 1 info + 16 data + 2 EPP = 19. 1 + 3 type-9 + 2 type-0xFF = 6.
  // 1 + 2 erase + 3 data = 6. 1 MiB / 4096 = 256 data blocks + 1 = 257. Broken files keep info
  // plus the first data block.
  const Case cases[] = {
      {{"--boot", "2", "--hw", "1", "--fwid", "0x0204", "--version", "V2.04", "--data", "16", "--epp", "2"},
       19, {.data = 16, .epp = 2}, true, {2, 1, 0x0204, "V2.04"}, "", nullptr},
      {{"--boot", "2", "--fwid", "0x0310", "--version", "M3.10"}, 1, {}, true, {2, 1, 0x0310, "M3.10"}, "", nullptr},
      {{"--boot", "7", "--hw", "3", "--fwid", "0x05030105", "--version", "V3.05", "--blocks", "9:3:100", "--blocks",
        "0xFF:2"},
       6, {.cyclone10 = 2, .armCortex = 3}, true, {7, 3, 0x05030105, "V3.05"}, "", nullptr},
      {{"--no-info", "--data", "1"}, 1, {.data = 1}, false, {}, "", nullptr},
      {{"--erase", "3", "--erase", "5", "--data", "3", "--data-size", "100", "--data-addr", "0x10000"},
       6, {.data = 3}, true, {2, 1, 0x0204, "V2.04"}, "",
       [](LoaderProbe& l) {
         // Block 0 is the info record and blocks 1 and 2 are the erase records in option order,
         // with their first payload byte at offset 12.
         EXPECT_EQ(DecodeBlockHeader(l.GetBlock(1)).type, TYPE_ERASE);
         EXPECT_EQ(l.GetBlock(1)[12], 3);
         EXPECT_EQ(l.GetBlock(2)[12], 5);
         // Data blocks start at 0x10000 and step by 100 bytes, so block 4, the second data block,
         // is at 0x10000 + 100 = 0x10064.
         const S_package_block h = DecodeBlockHeader(l.GetBlock(4));
         EXPECT_EQ(h.Address(), 0x10064u);
         ASSERT_EQ(h.length, 100u);
         // Bytes 12 to 111 are the 100-byte payload, compared with the pattern for that address.
         EXPECT_EQ(std::vector<std::uint8_t>(l.GetBlock(4) + 12, l.GetBlock(4) + 112), Data(0x10064, 100));
       }},
      {{"--size-mib", "1", "--data-size", "4096"}, 257, {.data = 256}, true, {2, 1, 0x0204, "V2.04"}, "", nullptr},
      {{"--data", "2", "--broken", "crc"}, 2, kPreloadCounters, true, {2, 1, 0x0204, "V2.04"}, "CRC Error in file",
       nullptr},
      {{"--data", "2", "--broken", "truncated"}, 2, kPreloadCounters, true, {2, 1, 0x0204, "V2.04"},
       "CRC Error in file", nullptr},
      {{"--data", "2", "--broken", "huge"}, 2, kPreloadCounters, true, {2, 1, 0x0204, "V2.04"}, "CRC Error in file",
       nullptr},
      {{"--data", "2", "--broken", "sync"}, 0, kPreloadCounters, false, {}, "", nullptr},
  };
  const fs::path preloadPath = dir / "preload.zpk";
  ASSERT_TRUE(Preload().WriteFile(preloadPath.string()));
  int index = 0;
  for (const Case& c : cases) {
    const fs::path out = dir / ("made" + std::to_string(index++) + ".zpk");
    // The output path comes first, then the case's options.
    std::vector<std::string> args = {out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const platform::ProcessResult run = platform::RunProcess(tool, args, {}, dir.string(), 20000);
    ASSERT_TRUE(run.started);
    // Broken cases also exit with 0, since the tool writes the damaged file as asked.
    ASSERT_EQ(run.exitCode, 0) << run.output;

    LoaderProbe loader;
    // Loading the preload first lets the failing and silent cases show which state they keep.
    loader.LoadPackage(preloadPath.string());
    std::string error;
    try {
      loader.LoadPackage(out.string());
    } catch (const TErr& e) {
      error = e.Message();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(loader.BlockCount(), c.blocks);
    EXPECT_EQ(CountersOf(loader), c.counters);
    EXPECT_EQ(loader.HasInfoBlock(), c.hasInfo);
    // Rows without an info block leave info empty, so the getters are not checked for them.
    if (c.hasInfo) {
      EXPECT_EQ(loader.GetBootloaderType(), c.info.bootloaderType);
      EXPECT_EQ(loader.GetHardwareType(), c.info.hardwareType);
      EXPECT_EQ(loader.GetFirmwareId(), c.info.firmwareId);
      EXPECT_EQ(loader.GetVersionText(), c.info.version);
    }
    if (c.extra) c.extra(loader);
  }
  // Refusals: no output named, an unknown option, a bad number.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {(dir / "x.zpk").string(), "--bogus", "1"}, {(dir / "x.zpk").string(), "--data", "many"},
           {(dir / "x.zpk").string(), "--broken", "all"}}) {
    const platform::ProcessResult run = platform::RunProcess(tool, bad, {}, dir.string(), 20000);
    EXPECT_EQ(run.exitCode, 2) << (bad.empty() ? std::string("(no arguments)") : bad.back());
  }
}

// The builder's broken forms are what the reader's failure rows rely on.
TEST(PackageBuilderForms, BrokenFormsChangeOnlyWhatTheySay) {
  PackageBuilder good;
  good.AddInfo(2, 1, 0x04010204, "V2.04").AddData(0x100, Data(0x100, 10));
  const std::vector<std::uint8_t> base = good.Bytes();
  // The info record is 14 bytes of header and CRC, a 4-byte id for booter type 2 without M, and 6
  // bytes of "V2.04" with its zero. The data record is 14 + 10 bytes. The total is 48.
  ASSERT_EQ(base.size(), (14u + 4u + 6u) + (14u + 10u));
  EXPECT_EQ(base[0], 0xAA);
  EXPECT_EQ(base[1], 0x55);
  EXPECT_EQ(base[8], 2);  // booter type, word 1
  EXPECT_EQ(base[10], 1);  // hardware type, word 2

  // PackageBuilder(good) is a copy, so each broken form starts from the same two records.
  std::vector<std::uint8_t> b = PackageBuilder(good).ReverseFirstSync().Bytes();
  EXPECT_EQ(b[0], 0x55);
  EXPECT_EQ(b[1], 0xAA);
  EXPECT_TRUE(std::equal(b.begin() + 2, b.end(), base.begin() + 2));

  b = PackageBuilder(good).TruncateLast(3).Bytes();
  EXPECT_EQ(b.size(), base.size() - 3);
  // TruncateLast only cuts bytes from the end, so the result is a prefix of the good file.
  EXPECT_TRUE(std::equal(b.begin(), b.end(), base.begin()));

  b = PackageBuilder(good).BreakCrc(1).Bytes();
  ASSERT_EQ(b.size(), base.size());
  // Record 1 is the last, and its CRC ends the file; only the final byte is expected to differ.
  EXPECT_NE(b.back(), base.back());
  EXPECT_TRUE(std::equal(b.begin(), b.end() - 1, base.begin()));

  b = PackageBuilder(good).HugeLength(1).Bytes();
  // Record 1 starts at offset 24, right after the 24-byte info record, so this decodes its header.
  EXPECT_EQ(DecodeBlockHeader(b.data() + 24).length, 0xFFFFFFFFu);

  const fs::path dir = platform::MakeTempDir("fw_package_builder_");
  ASSERT_FALSE(dir.empty());
  const fs::path path = dir / "write.zpk";
  ASSERT_TRUE(PackageBuilder(good).TruncateLast(3).WriteFile(path.string()));
  // The written file must hold exactly the bytes Bytes() returns for the same builder.
  EXPECT_EQ(ReadAll(path), PackageBuilder(good).TruncateLast(3).Bytes());
  fs::remove_all(dir);
}

}  // namespace
