/*
 * Computes the checksum of a bootloader frame, scans a byte run for any embedded frame a
 * bootloader would accept, and packs a block header. The checksum and the scan use the same rule:
 * every byte of a frame sums to 0 modulo 256.
 */
#include "loader/shared/Frameformat.h"

namespace motor {

std::uint8_t FrameChecksum(std::uint8_t first, const std::uint8_t* data, int length) {
  unsigned sum = first + static_cast<unsigned>(length & 0xFF);
  for (int i = 0; i < length; ++i) sum += data[i];
  // Example: first 0xA3, length 1, data 0x10 sum to 0xB4, so the checksum is 0x4C.
  return static_cast<std::uint8_t>((256 - (sum % 256)) % 256);
}

bool HoldsFrame(const std::uint8_t* bytes, std::size_t length, std::uint8_t first) {
  for (std::size_t i = 0; i + 2 < length; ++i) {
    if (bytes[i] != first) continue;
    // Index of the checksum byte. A frame running past the buffer is skipped.
    const std::size_t end = i + 2 + bytes[i + 1];
    if (end >= length) continue;
    unsigned sum = 0;
    for (std::size_t j = i; j <= end; ++j) sum += bytes[j];
    if (sum % 256 == 0) return true;
  }
  return false;
}

std::array<std::uint8_t, 5> BlockHeader(std::uint32_t address, std::uint32_t length) {
  return {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

}  // namespace motor
