#pragma once
// What the fuzz targets of the package readers share: a scratch file to hand
// the input to a reader that opens files, and the repair of record CRCs that
// lets mutations reach the parsing behind the CRC gate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "loader/shared/Checksums.h"
#include "loader/shared/Packagefile.h"

namespace fuzzpkg {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// One file per fuzzing process (parallel jobs each pick their own name),
// removed when the process ends.
struct ScratchFile {
  std::string path;
  explicit ScratchFile(const std::string& prefix) {
    std::random_device rd;
    path = (std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + ".zpk")).string();
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// Gives every record that fits a correct CRC, so that mutations reach the
// payload parsing behind the CRC gate instead of failing at the first record.
inline std::vector<std::uint8_t> WithRepairedCrcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  std::size_t pos = 0;
  while (size - pos >= RECORD_OVERHEAD) {
    const S_package_block h = DecodeBlockHeader(copy.data() + pos);
    if (h.length > size - pos - RECORD_OVERHEAD) break;
    const std::size_t body = RECORD_HEADER_SIZE + h.length;
    const std::uint16_t crc = Crc16XmodemContinue(0, copy.data() + pos, body);
    copy[pos + body] = static_cast<std::uint8_t>(crc >> 8);
    copy[pos + body + 1] = static_cast<std::uint8_t>(crc & 0xFFu);
    pos += body + 2;
  }
  return copy;
}

}  // namespace fuzzpkg
