// The package CRC takes sixteen bytes a step. Whatever the length, the
// buffer's alignment, the register it continues from and the bytes, it must
// give what one byte a step gives: a record that the plain routine accepts
// and the fast one refuses (or the reverse) is a package lost or let through.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "loader/shared/Checksums.h"

namespace {

// CRC-16/XMODEM one bit at a time, straight from its definition.
std::uint16_t PlainCrc(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
  std::uint32_t reg = crc;
  for (std::size_t i = 0; i < length; ++i) {
    reg ^= static_cast<std::uint32_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) & 0xFFFFu : (reg << 1) & 0xFFFFu;
  }
  return static_cast<std::uint16_t>(reg);
}

enum class Fill { Random, Zero, Ones, Ramp };

std::vector<std::uint8_t> Bytes(Fill fill, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::mt19937 gen(20240611u);
  for (std::size_t i = 0; i < size; ++i) {
    switch (fill) {
      case Fill::Random: data[i] = static_cast<std::uint8_t>(gen()); break;
      case Fill::Zero: data[i] = 0x00; break;
      case Fill::Ones: data[i] = 0xFF; break;
      case Fill::Ramp: data[i] = static_cast<std::uint8_t>(i); break;
    }
  }
  return data;
}

struct FastCrcCase {
  const char* what;
  std::vector<std::size_t> lengths;
  std::uint16_t startRegister;
  Fill fill;
};

// Every case runs at each of the sixteen byte offsets of a step, so that the
// groups of sixteen fall on every alignment of the buffer.
TEST(FastCrc, MatchesThePlainCrcAtEveryLengthAndAlignment) {
  const std::vector<FastCrcCase> cases = {
      {"nothing, and less than one step", {0, 1, 2, 7, 8, 9, 14, 15}, 0x0000, Fill::Random},
      {"one step and the bytes around it", {16, 17, 18, 31}, 0x0000, Fill::Random},
      {"several steps with every tail", {32, 33, 40, 47, 48, 49, 63, 64, 65, 79, 80, 95, 96, 97}, 0x0000,
       Fill::Random},
      {"a record of a 4096-byte block with its header and CRC", {4096 + 14, 4096 + 12, 4096 + 13}, 0x0000,
       Fill::Random},
      {"long runs", {65536, 65536 + 15, 1000003}, 0x0000, Fill::Random},
      {"continued from a register with both bytes set", {1, 15, 16, 17, 33, 4110}, 0xB1E5, Fill::Random},
      {"continued from all ones", {15, 16, 17, 48, 257}, 0xFFFF, Fill::Random},
      {"continued from a low byte only", {16, 31, 32}, 0x00A5, Fill::Random},
      {"continued from a high byte only", {16, 31, 32}, 0x5A00, Fill::Random},
      {"zero bytes from zero stay zero", {16, 17, 4110}, 0x0000, Fill::Zero},
      {"zero bytes move a register that is not zero", {16, 17, 4110}, 0x1D0F, Fill::Zero},
      {"all ones", {15, 16, 17, 32, 4110}, 0x0000, Fill::Ones},
      {"every byte value in turn", {256, 256 + 16, 4096}, 0x0000, Fill::Ramp},
  };
  for (const FastCrcCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t longest = 0;
    for (std::size_t n : c.lengths) longest = n > longest ? n : longest;
    const std::vector<std::uint8_t> data = Bytes(c.fill, longest + 16);
    for (std::size_t n : c.lengths)
      for (std::size_t offset = 0; offset < 16; ++offset) {
        const std::uint8_t* p = data.data() + offset;
        ASSERT_EQ(Crc16XmodemContinue(c.startRegister, p, n), PlainCrc(c.startRegister, p, n))
            << "length " << n << " offset " << offset;
        if (c.startRegister == 0) {
          ASSERT_EQ(Crc16Xmodem(p, static_cast<std::uint32_t>(n)), PlainCrc(0, p, n))
              << "length " << n << " offset " << offset;
        }
      }
  }
}

// A CRC cut into pieces at any point, the pieces continued one from the other,
// ends on the CRC of the whole; so does one that stops and restarts inside a step.
TEST(FastCrc, PiecesContinueToTheWhole) {
  const std::vector<std::uint8_t> data = Bytes(Fill::Random, 200);
  const std::uint16_t whole = PlainCrc(0, data.data(), data.size());
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    const std::uint16_t head = Crc16XmodemContinue(0, data.data(), cut);
    ASSERT_EQ(Crc16XmodemContinue(head, data.data() + cut, data.size() - cut), whole) << "cut at " << cut;
  }
}

}  // namespace
