// libFuzzer target for the package parser: the record walk over the raw
// input (exactly as long as the input, so that AddressSanitizer sees any read
// past its end) and the loader's LoadPackage over the same bytes as a file;
// both must agree on what the input holds. CI bounds the inputs with the next line.
// max_len 4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Packagefile.h"
#include "tests/fuzz/PackageFuzz.h"

namespace {

using fuzzpkg::Check;
using fuzzpkg::WithRepairedCrcs;

const std::string& ScratchPath() {
  static const fuzzpkg::ScratchFile file("fw_package_fuzz_");
  return file.path;
}

void RunOne(const std::uint8_t* data, std::size_t size) {
  // What the walk finds: complete records up to the first bad one.
  std::size_t pos = 0;
  int records = 0;
  bool complete = true;
  bool sawInfo = false;
  InfoFields lastInfo;
  int lastBooter = 0, lastHardware = 0;
  while (pos < size) {
    S_package_block header;
    std::size_t recordSize = 0;
    if (CheckRecordAt(data, size, pos, header, recordSize) != RecordCheck::Ok) {
      complete = false;
      break;
    }
    Check(recordSize == static_cast<std::size_t>(header.length) + RECORD_OVERHEAD);
    Check(recordSize <= size - pos);
    if (header.type == TYPE_INFO) {
      const InfoFields f = ParseInfoPayload(header.word1, data + pos + RECORD_HEADER_SIZE, header.length);
      if (header.word1 > 8) {
        Check(f.firmwareId == 0 && f.versionText == "Type not recognizable");
      } else {
        Check(f.versionText.size() <= header.length);
        Check(f.versionText.find('\0') == std::string::npos);
      }
      sawInfo = true;
      lastInfo = f;
      lastBooter = header.word1;
      lastHardware = header.word2;
    }
    pos += recordSize;
    ++records;
  }
  const bool isPackage = size >= 2 && data[0] == 0xAA && data[1] == 0x55;

  {
    std::ofstream out(ScratchPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TVexLoad loader(0, nullptr, LoaderStatusSink());
  bool threw = false;
  try {
    loader.LoadPackage(ScratchPath());
  } catch (const TErr& e) {
    threw = true;
    Check(std::strcmp(e.Message(), "CRC Error in file") == 0);
  }
  if (!isPackage) {
    Check(!threw && loader.BlockCount() == 0 && loader.ImageBufferSize() == 0);
    return;
  }
  Check(threw == !complete);
  Check(loader.BlockCount() == records);
  Check(loader.HasInfoBlock() == sawInfo);
  if (sawInfo) {
    Check(loader.GetBootloaderType() == lastBooter);
    Check(loader.GetHardwareType() == lastHardware);
    Check(loader.GetFirmwareId() == lastInfo.firmwareId);
    Check(loader.GetVersionText() == lastInfo.versionText);
  }
  Check(loader.ImageBufferSize() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RunOne(data, size);
  const std::vector<std::uint8_t> repaired = WithRepairedCrcs(data, size);
  // An exact-size heap copy, so that reads past its end are still caught.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[repaired.size()]);
  if (!repaired.empty()) std::memcpy(exact.get(), repaired.data(), repaired.size());
  RunOne(exact.get(), repaired.size());
  return 0;
}
