// The manager's package reader and chunk store, and the library's tables:
// packages against the chunks and start-flashing values expected.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loader/shared/Checksums.h"
#include "modbus/Common_defines.h"
#include "modbus/Errorcodes.h"
#include "modbus/Modbusprotocolmanager.h"
#include "tests/Scratch.h"
#include "tools/Packagebuilder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ModbusNB::TModbusProtocolManager;

// Returns n bytes where byte i is seed + 7·i, wrapping at 256. For example, seed 1 gives 01 08 0F
// 16. Payloads seeded this way differ from record to record, so a chunk stored out of order or cut
// at the wrong place shows up in the joined comparison.
Bytes Fill(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// One package case. The records are built into one package, and chunks lists the expected chunk
// lengths in the store's key order. Codes lists the result codes SelectBlocks must append, and an
// empty chunks means the selection must come back empty.
struct PackageCase {
  const char* name;
  std::vector<fwtools::PackageRecord> records;
  int motorType;
  int fileType;
  int moduleType;
  std::vector<std::size_t> chunks;  // lengths; empty: nothing selected
  std::vector<int> codes;           // appended to the result list
};
void PrintTo(const PackageCase& r, std::ostream* os) { *os << r.name; }

// Builds a record whose payload is seeded with type + n. Two records of different type or length
// then carry different bytes, and n = 0 gives an empty payload.
fwtools::PackageRecord Rec(std::uint16_t type, std::size_t n, std::uint16_t w1 = 0, std::uint16_t w2 = 0) {
  fwtools::PackageRecord r;
  r.type = type;
  r.word1 = w1;
  r.word2 = w2;
  r.payload = Fill(n, static_cast<std::uint8_t>(type + n));
  return r;
}

class PackageChunks : public ::testing::TestWithParam<PackageCase> {};

// The order of steps matters. The package is parsed first, then InitBlockOrder runs before
// SelectBlocks. Only if a selection comes back are its blocks stored as chunks and checked against
// the store and BlockInfos.
TEST_P(PackageChunks, ChunksOfTheSelectedBlocks) {
  const PackageCase& c = GetParam();
  fwtools::PackageBuilder b;
  for (const auto& r : c.records) b.Add(r);
  const Bytes bytes = b.Bytes();
  TModbusProtocolManager m;
  m.SetMotorType(c.motorType);
  ASSERT_TRUE(m.ParsePackage(bytes.data(), bytes.size()));
  // UpdateResults is shared by every test in the process, so only the codes appended after this
  // count are compared.
  const std::size_t before = UpdateResults.size();
  m.InitBlockOrder();
  const auto selected = m.SelectBlocks(c.fileType, c.moduleType);
  EXPECT_EQ(UpdateResults.CodesSince(before), c.codes);
  ASSERT_EQ(selected.has_value(), !c.chunks.empty());
  if (!selected) return;
  // Chunks exactly as PrepareBlocks cuts them: 1024 bytes, never across blocks.
  Bytes expected;
  int n = 0;
  for (const auto& block : *selected) {
    // Each selected block starts with a 12-byte header, and only the bytes after it are cut. A
    // 2500-byte payload becomes 1024, 1024 and 452, and the next block always starts a fresh
    // chunk.
    const std::size_t length = block->size() - 12;
    for (std::size_t off = 0; off < length; off += 1024) {
      const std::size_t k = std::min<std::size_t>(1024, length - off);
      m.StoreChunk(c.fileType, DecodeBlockHeader(block->data()).type, block->data() + 12 + off, static_cast<int>(k));
      ++n;
    }
    expected.insert(expected.end(), block->begin() + 12, block->end());
  }
  std::vector<std::size_t> lengths;
  Bytes joined;
  // Chunks is walked in key order, so the lengths also check the order of selection. In
  // PowerlinkDefaults the package holds 5, 6, 7, 8, yet the expected chunks are 7, 6, 5, with the
  // 8-byte block left out.
  for (const auto& [number, chunk] : m.Chunks) {
    lengths.push_back(chunk->bytes.size());
    joined.insert(joined.end(), chunk->bytes.begin(), chunk->bytes.end());
    EXPECT_EQ(chunk->fileType, c.fileType);
  }
  EXPECT_EQ(lengths, c.chunks);
  EXPECT_EQ(joined, expected);
  const auto& info = m.BlockInfos.at(c.fileType);
  EXPECT_EQ(info.totalBytes, static_cast<int>(expected.size()));
  EXPECT_EQ(info.chunkCount, n);
  EXPECT_EQ(info.firstChunk, 0);
  // The file CRC is CRC-16/MODBUS over every selected payload joined, with no block headers.
  EXPECT_EQ(info.crc, Crc16Modbus(expected.data(), expected.size()));
}

// In each case that expects code 17, the selection is empty and no chunk is stored. That holds for
// an unknown module, a package without a motor image, and a file type with no block order.
INSTANTIATE_TEST_SUITE_P(
    Packages, PackageChunks,
    ::testing::Values(
        PackageCase{"OneBlock", {Rec(TYPE_INFO, 20, 2), Rec(TYPE_RM4, 500)}, 0x7E, 1, 0, {500}, {}},
        PackageCase{"TwoBlocksChunksNeverSpanThem", {Rec(TYPE_RM4, 2500), Rec(TYPE_RM4, 100)}, 0x7E, 1, 0, {1024, 1024, 452, 100}, {}},
        PackageCase{"BlockEndsOnAChunkBoundary", {Rec(TYPE_RM4, 2048), Rec(TYPE_RM4, 1)}, 0x7E, 1, 0, {1024, 1024, 1}, {}},
        PackageCase{"MotorFileIsTheImageBlocksOnly", {Rec(TYPE_INFO, 20, 2), Rec(TYPE_ERASE, 1), Rec(TYPE_DATA, 64), Rec(TYPE_RM4, 10)},
                    0x7E, 1, 0, {10}, {}},
        PackageCase{"FpgaFileIsTheLatticeBlocks", {Rec(TYPE_LATTICE, 1500), Rec(TYPE_ARMLATTICE, 30)}, 0x31, 0x10, 0, {1024, 476}, {}},
        PackageCase{"ModuleZeroTakesEtherCat", {Rec(BT_EI, 10), Rec(BT_EC, 20), Rec(BT_EP, 30)}, 0x7E, 0x1C, 0, {20}, {}},
        PackageCase{"ModuleProfinet", {Rec(BT_EI, 10), Rec(BT_EC, 20), Rec(BT_EP, 30)}, 0x7E, 0x1C, 55, {30}, {}},
        PackageCase{"PowerlinkDefaults", {Rec(BT_DEFAULT_EL, 5), Rec(BT_DEFAULT_MAX, 6), Rec(BT_DEFAULT_MIN, 7), Rec(BT_DEFAULT_EC, 8)},
                    0x7E, 0x1D, 54, {7, 6, 5}, {}},
        PackageCase{"WebPages", {Rec(BT_WEBSERVER, 3000)}, 0x7E, 0x1B, 0, {1024, 1024, 952}, {}},
        PackageCase{"UnknownModuleSelectsNothing", {Rec(BT_EI, 10), Rec(BT_EC, 20)}, 0x7E, 0x1C, 56, {}, {17}},
        PackageCase{"NoMotorImage", {Rec(TYPE_INFO, 20, 2), Rec(TYPE_DATA, 64)}, 0x7E, 1, 0, {}, {17}},
        PackageCase{"FileTypeWithoutBlockOrder", {Rec(TYPE_RM4, 10)}, 0x7E, 2, 0, {}, {17}}),
    [](const ::testing::TestParamInfo<PackageCase>& p) { return std::string(p.param.name); });

// One manager is reused for every parse below. After the first good package, PackageBooterType is
// 2, the first word of the information record.
TEST(PackageParse, AcceptsEitherSyncOrderAndRefusesBrokenRecords) {
  TModbusProtocolManager m;
  fwtools::PackageBuilder ok;
  ok.Add(Rec(TYPE_INFO, 20, 2)).Add(Rec(TYPE_RM4, 100));
  Bytes bytes = ok.Bytes();
  EXPECT_TRUE(m.ParsePackage(bytes.data(), bytes.size()));
  EXPECT_EQ(m.PackageBooterType.load(), 2);
  fwtools::PackageRecord first = Rec(TYPE_INFO, 20, 2);
  first.sync = 0xAA55;  // stored as 55 AA, under a CRC that covers it
  Bytes reversed = fwtools::PackageBuilder().Add(first).Add(Rec(TYPE_RM4, 100)).Bytes();
  ASSERT_EQ(reversed[0], 0x55);
  EXPECT_TRUE(m.ParsePackage(reversed.data(), reversed.size()));
  // A record of length 0 is checked and not kept.
  fwtools::PackageBuilder empty;
  empty.Add(Rec(TYPE_RM4, 10)).Add(Rec(TYPE_ERASE, 0));
  bytes = empty.Bytes();
  EXPECT_TRUE(m.ParsePackage(bytes.data(), bytes.size()));
  // The zero-length erase record still passes the parse, but PackageBlocks keeps no entry for its
  // type.
  EXPECT_EQ(m.PackageBlocks.count(TYPE_ERASE), 0u);

  // Each of these byte strings must make ParsePackage return false. They cover a wrong sync, a
  // lone byte, a corrupted record CRC, a cut last record and a length field that would wrap.
  const struct {
    const char* name;
    Bytes bytes;
  } broken[] = {
      {"not a package", Bytes{0x12, 0x34, 0, 0}},
      {"one byte", Bytes{0xAA}},
      {"bad CRC", fwtools::PackageBuilder(ok).BreakCrc(1).Bytes()},
      {"cut inside the last record", fwtools::PackageBuilder(ok).TruncateLast(3).Bytes()},
      {"length that would wrap", fwtools::PackageBuilder(ok).HugeLength(1).Bytes()},
  };
  for (const auto& c : broken) {
    EXPECT_FALSE(m.ParsePackage(c.bytes.data(), c.bytes.size())) << c.name;
  }
  // Fewer than 14 bytes after the last complete record.
  Bytes tail = ok.Bytes();
  tail.insert(tail.end(), {0xAA, 0x55, 0x01});
  EXPECT_FALSE(m.ParsePackage(tail.data(), tail.size()));
}

// Only the first motor data block, at 0x12345678, gives the image address and size. For a 300-byte
// block, booter 10 keeps 300, while booters 2 and 6 give 298. For motor type 0x31 the lattice
// bytes count as 0 and the lattice payload's CRC becomes ImageCrc; otherwise ImageCrc stays
// 0xFFFF.
TEST(PackageParse, StartFlashingValuesByBooterTypeAndMotorType) {
  struct Case {
    const char* name;
    int booter;
    int motorType;
    std::uint16_t imageSize;
    std::uint8_t kind;
    std::uint32_t address;
    std::uint32_t latticeBytes;
    bool latticeInCrc;
  };
  const Case cases[] = {
      {"booter 10: the whole block", 10, 0x7E, 300, 4, 0x12345678, 40, false},
      {"booter 2: less the format byte", 2, 0x7E, 298, 2, 0x12345678, 40, false},
      {"booter 6 keeps no format: less 2", 6, 0x7E, 298, 0, 0x12345678, 40, false},
      {"image pair of the alternative motor", 2, 0x31, 298, 2, 0x12345678, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtools::PackageBuilder b;
    b.Add(Rec(TYPE_INFO, 20, static_cast<std::uint16_t>(c.booter)));
    b.AddErase(4);
    b.AddData(0x12345678u, Fill(300, 1), TYPE_RM4);
    b.AddData(0x99999999u, Fill(50, 2), TYPE_RM4);
    b.Add(Rec(TYPE_LATTICE, 40));
    b.Add(Rec(TYPE_EPPDATA, 11));
    b.Add(Rec(TYPE_MAX10, 12));
    const Bytes bytes = b.Bytes();
    TModbusProtocolManager m;
    m.SetMotorType(c.motorType);
    ASSERT_TRUE(m.ParsePackage(bytes.data(), bytes.size()));
    // This dereference relies on the ASSERT above, since the record is read only after a
    // successful parse.
    const S_firmware_info& info = *m.FirmwareInfoRecord();
    EXPECT_EQ(info.ImageSize, c.imageSize);
    EXPECT_EQ(info.ImageKind, c.kind);
    EXPECT_EQ(info.ImageAddress, c.address);
    EXPECT_EQ(info.LatticeBytes, c.latticeBytes);
    EXPECT_EQ(info.EppBytes, 11u);
    EXPECT_EQ(info.Max10Bytes, 12u);
    EXPECT_EQ(info.InfoBytes, 20u);
    EXPECT_EQ(info.EraseCount, 1);
    EXPECT_EQ(info.EraseAreas[0], 4);
    const Bytes lattice = Rec(TYPE_LATTICE, 40).payload;
    EXPECT_EQ(info.ImageCrc, c.latticeInCrc ? Crc16Modbus(lattice.data(), lattice.size()) : 0xFFFF);
  }
}

TEST(PackageParse, Booter8AddressWordOnlyWhereThePayloadHoldsIt) {
  // A 0x6E-byte payload holds offsets 0x6C and 0x6D, read low byte first as 0x1234. A 0x6D-byte
  // payload lacks offset 0x6D, so the address stays 0, and ImageKind is 4 either way.
  for (std::size_t infoLength : {0x6Eu, 0x6Du}) {
    Bytes infoPayload(infoLength, 0);
    if (infoLength >= 0x6E) {
      infoPayload[0x6C] = 0x34;
      infoPayload[0x6D] = 0x12;
    }
    fwtools::PackageBuilder b;
    b.Add(TYPE_INFO, 8, 1, infoPayload);
    const Bytes bytes = b.Bytes();
    TModbusProtocolManager m;
    ASSERT_TRUE(m.ParsePackage(bytes.data(), bytes.size()));
    EXPECT_EQ(m.FirmwareInfoRecord()->ImageAddress, infoLength >= 0x6E ? 0x1234u : 0u);
    EXPECT_EQ(m.FirmwareInfoRecord()->ImageKind, 4);
  }
}

// The erase list holds at most 255 entries. The first 255 blocks are kept in package order, so
// entry 254 is area 254, and blocks 255 to 299 are dropped.
TEST(PackageParse, ThreeHundredEraseBlocksKeepTheFirst255) {
  fwtools::PackageBuilder b;
  for (int i = 0; i < 300; ++i) b.AddErase(static_cast<std::uint8_t>(i));
  const Bytes bytes = b.Bytes();
  TModbusProtocolManager m;
  ASSERT_TRUE(m.ParsePackage(bytes.data(), bytes.size()));
  EXPECT_EQ(m.FirmwareInfoRecord()->EraseCount, 255);
  EXPECT_EQ(m.FirmwareInfoRecord()->EraseAreas[254], 254);
}

TEST(PackageParse, MoreChunksThanA16BitCountHoldsIsThePackageError) {
  // One-byte motor blocks: one chunk each. The chunk count announces a file
  // in 16 bits, so 65,536 chunks would be announced as none.
  struct Row {
    int blocks;
    bool prepared;
  } rows[] = {{0xFFFF, true}, {0x10000, false}, {0x10001, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.blocks);
    fwtools::PackageBuilder b;
    for (int i = 0; i < row.blocks; ++i) b.Add(TYPE_RM4, 0, 0, Bytes{static_cast<std::uint8_t>(i)});
    fwtest::ScratchDir dir("fw_modbus_chunks_");
    ASSERT_TRUE(dir.Ok());
    const std::string path = (dir / "many.zpk").string();
    ASSERT_TRUE(b.WriteFile(path));
    vault::TSerCom unopened(99, 19200, 64000);  // the reader wants a port, not an open one
    TModbusProtocolManager m(&unopened);
    const std::size_t before = UpdateResults.size();
    std::wstring wide;
    // Each byte of the path is widened on its own, which gives the same text only for single-byte
    // characters.
    for (char c : path) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    EXPECT_EQ(m.PrepareBlocks(ModbusNB::FirmwareFileSpec{wide}, 0, MOTOR_FIRMWARE), row.prepared);
    if (row.prepared) {
      EXPECT_TRUE(UpdateResults.CodesSince(before).empty());
      EXPECT_EQ(m.Chunks.size(), static_cast<std::size_t>(row.blocks));
      EXPECT_EQ(m.Chunks.rbegin()->first, 0xFFFE);
    } else {
      EXPECT_EQ(UpdateResults.CodesSince(before), (std::vector<int>{16}));
      EXPECT_TRUE(m.Chunks.empty());
    }
  }
}

// The sizes pin the tables to exactly 30 block type names and 17 file type names. 0x1C is absent
// from the block type names even though the package cases use it as a file type.
TEST(DefinitionTables, NamesCodesAndTexts) {
  EXPECT_EQ(BlockTypeNames.size(), 30u);
  EXPECT_EQ(BlockTypeNames.at(0xFF), L"TYPE_CYCLONE10");
  EXPECT_EQ(BlockTypeNames.at(0x666), L"TYPE_UNKNOWN");
  EXPECT_EQ(BlockTypeNames.count(0x1C), 0u);
  EXPECT_EQ(FirmwareFileTypeNames.size(), 17u);
  EXPECT_EQ(FirmwareFileTypeNames.at(0x1B), L"HTML_PAGES_FOR_INTERNAL_WEBSERVER");
  EXPECT_EQ(FirmwareFileTypeNames.count(0x04), 0u);
  EXPECT_EQ(FirmwareFileTypeNames.count(0xFF), 0u);
  // The vector comparison is exact. Order, the repeated entry for 18 and the trailing space after
  // code 20's text must all match.
  const std::vector<std::pair<std::wstring, int>> expected = {
      {L"Path or filename not existing", 16},
      {L"Selected Ethernet image not existing in the .zpk file", 17},
      {L"RM4 motor image not existing in .zpk file", 18},
      {L"RM4 motor image not existing in .zpk file", 18},
      {L"CRC error reported", 19},
      {L"Flashing error reported ", 20},
      {L"Motor not responding", 49},
      {L"Error openning comport", 48},
  };
  EXPECT_EQ(ErrorCodeTable, expected);
}

// A writer thread appends 2000 codes, each i % 50, while this thread reads. Every value Last
// returns must be below 50, and size never drops under its starting count. At the end, Last is
// 1999 % 50 = 49.
TEST(DefinitionTables, UpdateResultsTakesAppendsWhileAnotherThreadReads) {
  const std::size_t before = UpdateResults.size();
  std::thread worker([] {
    for (int i = 0; i < 2000; ++i) UpdateResults.push_back(i % 50);
  });
  std::size_t seen = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto last = UpdateResults.Last();
    if (last) seen = std::max<std::size_t>(seen, static_cast<std::size_t>(*last));
    EXPECT_GE(UpdateResults.size(), before);
  }
  worker.join();
  EXPECT_EQ(UpdateResults.size(), before + 2000);
  EXPECT_EQ(UpdateResults.Last(), 1999 % 50);
  EXPECT_LT(seen, 50u);
}

TEST(DefinitionTables, WithdrawnCodesOfTheRoadAreReadNoMore) {
  const std::size_t before = UpdateResults.size();
  UpdateResults.push_back(20);
  const std::size_t tryStart = UpdateResults.size();
  UpdateResults.push_back(37);
  UpdateResults.push_back(47, 0xABCDEF);  // another request's, given up meanwhile
  UpdateResults.push_back(49);
  // Withdraw hides the codes appended from tryStart onward, except those tagged with another
  // request (0xABCDEF). So 37 and 49 go, 47 stays, and CodesSince with request 0 leaves out 47.
  UpdateResults.Withdraw(tryStart);
  // The earlier update's failure stays, and so does the other request's code.
  EXPECT_EQ(UpdateResults.Last(), 47);
  EXPECT_EQ(UpdateResults.CodesSince(before), (std::vector<int>{20, 47}));
  EXPECT_EQ(UpdateResults.CodesSince(before, 0), (std::vector<int>{20}));
  EXPECT_EQ(UpdateResults.CodesSince(before, 0xABCDEF), (std::vector<int>{20, 47}));
  // Counts taken before stay valid: the withdrawn codes keep their places.
  EXPECT_EQ(UpdateResults.size(), before + 4);
  UpdateResults.push_back(38);
  EXPECT_EQ(UpdateResults.Last(), 38);
  EXPECT_EQ(UpdateResults.CodesSince(tryStart), (std::vector<int>{47, 38}));
  const std::vector<int> all = UpdateResults.Codes();
  EXPECT_EQ(std::vector<int>(all.end() - 3, all.end()), (std::vector<int>{20, 47, 38}));
}

// Progress clamps its argument to 0 through 100 before storing it in LastProgress. So 150 becomes
// 100, -3 becomes 0, and 42 is kept.
TEST(DefinitionTables, ProgressIsClampedAndSigned) {
  TModbusProtocolManager m;
  m.Progress(150);
  EXPECT_EQ(m.LastProgress.load(), 100);
  m.Progress(-3);
  EXPECT_EQ(m.LastProgress.load(), 0);
  m.Progress(42);
  EXPECT_EQ(m.LastProgress.load(), 42);
}

}  // namespace
