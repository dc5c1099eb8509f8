#pragma once
// The values of the start-flashing request, derived from a package's blocks.
#include <cstdint>

struct S_firmware_info {
  std::uint8_t EraseCount = 0;     // entries of EraseAreas
  std::uint32_t EppBytes = 0;      // payload bytes of the EPP data blocks
  std::uint32_t Max10Bytes = 0;    // payload bytes of the MAX10 blocks
  std::uint32_t LatticeBytes = 0;  // payload bytes of the Lattice blocks that are not image blocks
  std::uint32_t InfoBytes = 0;     // payload bytes of the information blocks
  std::uint16_t ImageCrc = 0;      // CRC-16/MODBUS over the image payloads
  std::uint8_t EraseAreas[255] = {};
  std::uint32_t ImageAddress = 0;
  std::uint16_t ImageSize = 0;
  std::uint8_t ImageKind = 0;      // format byte, 2 or 4 by the package's booter type
  std::uint8_t ExtraCount = 0;
  std::uint8_t ExtraBytes[256] = {};

  static void Reset(S_firmware_info* info);
};
