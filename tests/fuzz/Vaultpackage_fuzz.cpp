// libFuzzer target for the update library's package readers: the bytes as a
// file through LoadPackage and ReadPackageVersion of one worker (whose thread
// never runs); the block list must hold exactly the records a walk of the
// input finds, each as header and payload, and the two readers must agree.
// CI bounds the inputs with the next line.
// max_len 4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Packagefile.h"
#include "tests/fuzz/PackageFuzz.h"

namespace {

using fuzzpkg::Check;
using fuzzpkg::WithRepairedCrcs;

void RunOne(TVaultCore& core, const std::string& path, const std::vector<std::uint8_t>& bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::size_t pos = 0;
  std::size_t records = 0;
  bool complete = true;
  bool carried = true;
  int firmware = 0;
  while (pos < bytes.size()) {
    S_package_block h;
    std::size_t recordSize = 0;
    if (CheckRecordAt(bytes.data(), bytes.size(), pos, h, recordSize) != RecordCheck::Ok) {
      complete = false;
      break;
    }
    if ((h.type == TYPE_ERASE && h.length == 0) ||
        ((h.type == TYPE_DATA || h.type == TYPE_RM4 || h.type == TYPE_EPPDATA) && h.length > TVaultCore::MAX_BLOCK_WRITE)) {
      carried = false;
    }
    if (h.type == TYPE_DATA || h.type == TYPE_RM4) ++firmware;
    pos += recordSize;
    ++records;
  }
  const bool isPackage = bytes.size() >= 2 && bytes[0] == 0xAA && bytes[1] == 0x55;

  const int loaded = core.LoadPackage(path);
  std::uint32_t word = 0;
  const int version = core.ReadPackageVersion(path, &word);
  if (!isPackage) {
    Check(loaded == PKG_BAD_MAGIC && version == -8 && word == 0);
    return;
  }
  if (!complete) {
    // A record that fails keeps the walk from going on, whatever came before.
    Check((loaded == PKG_CRC_ERROR || loaded == PKG_FAILED) && core.Blocks.empty());
    Check(version == -8);
    return;
  }
  Check(version == 1);
  if (!carried) {
    Check(loaded == PKG_FAILED && core.Blocks.empty());
    return;
  }
  Check(loaded == (firmware > 0 ? PKG_OK : PKG_NO_FIRMWARE));
  Check(core.Blocks.size() == records);
  std::size_t at = 0;
  for (const auto& entry : core.Blocks) {
    const S_package_block h = DecodeBlockHeader(entry.data());
    Check(entry.size() == RECORD_HEADER_SIZE + h.length);
    Check(std::equal(entry.begin(), entry.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)));
    at += entry.size() + 2;
  }
  Check(core.DataBlockCount.load() + core.Rm4BlockCount.load() == firmware);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzpkg::ScratchFile file("fw_vaultpackage_fuzz_");
  static TVaultCore core(0);
  RunOne(core, file.path, std::vector<std::uint8_t>(data, data + size));
  RunOne(core, file.path, WithRepairedCrcs(data, size));
  return 0;
}
