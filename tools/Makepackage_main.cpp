// makepackage: writes a firmware package for demos and end-to-end tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loader/shared/Packagefile.h"
#include "tools/Packagebuilder.h"

namespace {

const char* const kUsage =
    "usage: makepackage OUT.zpk [options]\n"
    "  --boot N            booter type in the info record (default 2)\n"
    "  --hw N              hardware type in the info record (default 1)\n"
    "  --fwid X            firmware id, decimal or 0x hex (default 0x0204)\n"
    "  --version TEXT      version text (default \"V2.04\")\n"
    "  --no-info           leave the info record out\n"
    "  --erase AREA        add an erase record for that area (repeatable)\n"
    "  --data N            N data blocks (default 0)\n"
    "  --data-size B       payload bytes per data block (default 256)\n"
    "  --data-addr A       address of the first data block (default 0)\n"
    "  --data-type T       block type code of the data blocks (default 2; 14 for TYPE_RM4)\n"
    "  --epp N             N EPP data blocks (default 0)\n"
    "  --epp-size B        payload bytes per EPP block (default 64)\n"
    "  --epp-addr A        address of the first EPP block (default 0)\n"
    "  --blocks T:N[:B]    N blocks of type code T with B payload bytes each (default 256; repeatable)\n"
    "  --size-mib N        add data blocks until the file holds at least N MiB\n"
    "  --broken KIND       crc: bad CRC on the last record; truncated: last byte missing;\n"
    "                      sync: first sync word reversed (55 AA); huge: last record's\n"
    "                      length field 0xFFFFFFFF\n"
    "Data payloads follow a fixed pattern of their target address.\n";

// Base 0 makes strtoull accept decimal, 0x hex and leading-zero octal. Trailing text is rejected:
// "0x10" gives 16, but "12k" fails.
bool ParseNumber(const char* text, std::uint64_t& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  value = std::strtoull(text, &end, 0);
  return end != nullptr && *end == '\0';
}

// Holds one --blocks option: the type code, how many records to write, and the payload bytes in
// each.
struct BlockGroup {
  std::uint16_t type;
  std::uint64_t count;
  std::uint64_t size;
};

// Exit status 2 marks a usage error, apart from status 1, which means the file could not be
// written.
int Fail(const std::string& message) {
  std::fprintf(stderr, "makepackage: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The output path must be the first argument. Any leading '-' there, including --help, is
  // treated as a missing path.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || argv[1][0] == '-') return Fail("no output file");
  const std::string out = argv[1];
  std::uint64_t boot = 2, hw = 1, fwid = 0x0204, dataCount = 0, dataSize = 256, dataAddr = 0, dataType = TYPE_DATA;
  std::uint64_t eppCount = 0, eppSize = 64, eppAddr = 0, sizeMib = 0;
  std::string version = "V2.04", broken;
  bool info = true;
  std::vector<std::uint8_t> eraseAreas;
  std::vector<BlockGroup> groups;

  // Options are read left to right. A repeated scalar option keeps its last value, while --erase
  // and --blocks add to their lists.
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--no-info") {
      info = false;
      continue;
    }
    // Every option except --no-info takes the next argument as its value, even one that starts
    // with "--".
    if (i + 1 >= argc) return Fail("missing value after " + opt);
    const char* val = argv[++i];
    std::uint64_t n = 0;
    if (opt == "--version") {
      version = val;
    } else if (opt == "--broken") {
      broken = val;
      if (broken != "crc" && broken != "truncated" && broken != "sync" && broken != "huge")
        return Fail("unknown --broken kind " + broken);
    } else if (opt == "--blocks") {
      // T:N[:B], each part decimal or 0x hex.
      std::uint64_t parts[3] = {0, 0, 256};
      std::string rest = val;
      int got = 0;
      // Reads up to three colon-separated parts. "14:3" gives type 14, count 3 and the default
      // size 256. An empty part, as in "14::64", fails ParseNumber.
      for (; got < 3 && !rest.empty(); ++got) {
        const std::size_t colon = rest.find(':');
        const std::string part = rest.substr(0, colon);
        if (!ParseNumber(part.c_str(), parts[got])) return Fail(std::string("bad --blocks ") + val);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
      }
      // A fourth part is left in rest and rejected. The size must fit the 32-bit length field.
      if (got < 2 || !rest.empty() || parts[0] > 0xFFFF || parts[2] > 0xFFFFFFFFu)
        return Fail(std::string("bad --blocks ") + val);
      const BlockGroup g{static_cast<std::uint16_t>(parts[0]), parts[1], parts[2]};
      groups.push_back(g);
    } else if (!ParseNumber(val, n)) {
      return Fail("bad number after " + opt);
    } else if (opt == "--boot") {
      boot = n;
    } else if (opt == "--hw") {
      hw = n;
    } else if (opt == "--fwid") {
      fwid = n;
    } else if (opt == "--erase") {
      eraseAreas.push_back(static_cast<std::uint8_t>(n));
    } else if (opt == "--data") {
      dataCount = n;
    } else if (opt == "--data-size") {
      dataSize = n;
    } else if (opt == "--data-addr") {
      dataAddr = n;
    } else if (opt == "--data-type") {
      dataType = n;
    } else if (opt == "--epp") {
      eppCount = n;
    } else if (opt == "--epp-size") {
      eppSize = n;
    } else if (opt == "--epp-addr") {
      eppAddr = n;
    } else if (opt == "--size-mib") {
      sizeMib = n;
    } else {
      return Fail("unknown option " + opt);
    }
  }
  // boot and hw go into 16-bit header words, fwid into a 32-bit id at most, and the data type into
  // the 16-bit type field.
  if (boot > 0xFFFF || hw > 0xFFFF || fwid > 0xFFFFFFFFu || dataType > 0xFFFF) return Fail("value out of range");
  if (dataSize > 0xFFFFFFFFu || eppSize > 0xFFFFFFFFu) return Fail("block size out of range");
  if (sizeMib > 0 && dataSize == 0) return Fail("--size-mib needs a data size above 0");

  // Records are produced one at a time and streamed out, so that a package
  // of any size is written without holding it in memory.
  std::vector<fwtools::PackageRecord> small;
  // As in PackageBuilder::AddInfo, word1 carries the booter type and word2 the hardware type.
  if (info) {
    fwtools::PackageRecord r;
    r.type = TYPE_INFO;
    r.word1 = static_cast<std::uint16_t>(boot);
    r.word2 = static_cast<std::uint16_t>(hw);
    r.payload = fwtools::InfoPayload(static_cast<int>(boot), static_cast<std::uint32_t>(fwid), version);
    small.push_back(std::move(r));
  }
  // Each erase record carries a one-byte payload holding its area.
  for (std::uint8_t area : eraseAreas) small.push_back({TYPE_ERASE, 0, 0, {area}, PACKAGE_SYNC});

  // planned is the exact size of the sound file: each record is its payload plus RECORD_OVERHEAD.
  std::uint64_t planned = 0;
  for (const auto& r : small) planned += r.payload.size() + RECORD_OVERHEAD;
  planned += dataCount * (dataSize + RECORD_OVERHEAD) + eppCount * (eppSize + RECORD_OVERHEAD);
  for (const auto& g : groups) planned += g.count * (g.size + RECORD_OVERHEAD);
  if (sizeMib > 0) {
    const std::uint64_t target = sizeMib * 1024u * 1024u;
    // Ceiling division adds just enough data blocks to reach the target. A shortfall of a single
    // byte still adds one whole block, so the file can pass N MiB by up to one block.
    if (planned < target) dataCount += (target - planned + dataSize + RECORD_OVERHEAD - 1) / (dataSize + RECORD_OVERHEAD);
  }

  // Record producer: index k of the whole package, in file order.
  const std::uint64_t total = small.size() + dataCount + eppCount + [&] {
    std::uint64_t n = 0;
    for (const auto& g : groups) n += g.count;
    return n;
  }();
  if (total == 0) return Fail("the package would hold no record");

  // The output file is created only here, after all option checks, so a bad command line leaves
  // any existing file alone.
  fwtools::PackageFileWriter writer(out);
  if (!writer.IsOpen()) {
    std::fprintf(stderr, "makepackage: cannot write %s\n", out.c_str());
    return 1;
  }
  std::uint64_t index = 0;
  auto emit = [&](const fwtools::PackageRecord& r) {
    std::vector<std::uint8_t> bytes = fwtools::EncodeRecord(r);
    const bool last = index + 1 == total;
    // Bytes 0–1 are the little-endian sync word, so swapping them stores it big-endian.
    if (index == 0 && broken == "sync") std::swap(bytes[0], bytes[1]);
    // AppendRecord writes the CRC high byte first, so this inverts its low byte.
    if (last && broken == "crc") bytes.back() ^= 0xFFu;
    // Bytes 4–7 are the 32-bit length field that follows the sync and type words.
    if (last && broken == "huge") bytes[4] = bytes[5] = bytes[6] = bytes[7] = 0xFF;
    // Because the last record is emitted last, this removes the file's final byte.
    if (last && broken == "truncated") bytes.pop_back();
    writer.WriteBytes(bytes);
    ++index;
  };
  for (const auto& r : small) emit(r);
  // One record is reused by all three loops. Each iteration sets the type, both words and the
  // payload, and sync keeps its default.
  fwtools::PackageRecord r;
  for (std::uint64_t k = 0; k < dataCount; ++k) {
    // The address wraps at 32 bits. For example, dataAddr 0x1FF00, size 256 and k=1 give 0x20000,
    // so word1 is 0 and word2 is 2.
    const auto address = static_cast<std::uint32_t>(dataAddr + k * dataSize);
    r.type = static_cast<std::uint16_t>(dataType);
    r.word1 = static_cast<std::uint16_t>(address & 0xFFFFu);
    r.word2 = static_cast<std::uint16_t>(address >> 16);
    r.payload = fwtools::PatternPayload(address, static_cast<std::size_t>(dataSize));
    emit(r);
  }
  for (std::uint64_t k = 0; k < eppCount; ++k) {
    const auto address = static_cast<std::uint32_t>(eppAddr + k * eppSize);
    r.type = TYPE_EPPDATA;
    r.word1 = static_cast<std::uint16_t>(address & 0xFFFFu);
    r.word2 = static_cast<std::uint16_t>(address >> 16);
    r.payload = fwtools::PatternPayload(address, static_cast<std::size_t>(eppSize));
    emit(r);
  }
  // Group blocks carry zero header words. Their pattern starts at offset 0 for each group and
  // continues from one block to the next within the group.
  for (const auto& g : groups) {
    std::uint32_t offset = 0;
    for (std::uint64_t k = 0; k < g.count; ++k) {
      r.type = g.type;
      r.word1 = r.word2 = 0;
      r.payload = fwtools::PatternPayload(offset, static_cast<std::size_t>(g.size));
      offset += static_cast<std::uint32_t>(g.size);
      emit(r);
    }
  }
  // Close also reports a failure from any earlier WriteBytes call.
  if (!writer.Close()) {
    std::fprintf(stderr, "makepackage: writing %s failed\n", out.c_str());
    return 1;
  }
  // BytesWritten counts what was handed to the writer, so the truncated form shows one byte less
  // than a sound file.
  std::printf("%s: %llu records, %llu bytes\n", out.c_str(), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(writer.BytesWritten()));
  return 0;
}
