#include "loader/shared/Frameformat.h"

namespace motor {

std::uint8_t FrameChecksum(std::uint8_t first, const std::uint8_t* data, int length) {
  unsigned sum = first + static_cast<unsigned>(length & 0xFF);
  for (int i = 0; i < length; ++i) sum += data[i];
  return static_cast<std::uint8_t>((256 - (sum % 256)) % 256);
}

std::array<std::uint8_t, 5> BlockHeader(std::uint32_t address, std::uint32_t length) {
  return {static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

}  // namespace motor
