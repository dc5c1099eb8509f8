#pragma once
// The catch pattern that floods the line until a bootloader answers. The
// loader and the library's worker both build it here.
#include <array>
#include <cstddef>
#include <cstdint>

namespace motor {

constexpr std::size_t LONG_CATCH_SEQUENCE_LENGTH = 2048;
// Zeros written in front of the greeting of the first catch look and of the
// catch pass of booter types 1 and 3.
constexpr std::size_t CATCH_ZERO_PREAMBLE_LENGTH = 10;

using CatchSequence = std::array<std::uint8_t, LONG_CATCH_SEQUENCE_LENGTH>;

// 1024 pairs of (0xFF, knock byte), the 0xFF first.
constexpr CatchSequence LongCatchSequence(std::uint8_t knockByte) {
  CatchSequence s{};
  for (std::size_t i = 0; i < s.size(); i += 2) {
    s[i] = 0xFF;
    s[i + 1] = knockByte;
  }
  return s;
}

constexpr std::array<std::uint8_t, CATCH_ZERO_PREAMBLE_LENGTH> CatchZeroPreamble{};

}  // namespace motor
