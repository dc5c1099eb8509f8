#include "loader/shared/Checksums.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<std::uint16_t, 256> MakeCrc16XmodemTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
    table[i] = static_cast<std::uint16_t>(crc & 0xFFFFu);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrc16XmodemTable = MakeCrc16XmodemTable();

// Slices[k][b]: the register after byte b followed by k zero bytes. Sixteen
// independent lookups per 16 bytes replace a chain of sixteen dependent ones;
// the package CRC runs over whole files, so this decides the load time. The
// tables (8 KiB) still fit the first-level cache; more slices gain nothing.
constexpr std::size_t kSlices = 16;

constexpr std::array<std::array<std::uint16_t, 256>, kSlices> MakeCrc16Slices() {
  std::array<std::array<std::uint16_t, 256>, kSlices> slices{};
  slices[0] = MakeCrc16XmodemTable();
  for (std::size_t k = 1; k < kSlices; ++k)
    for (std::size_t b = 0; b < 256; ++b) {
      const unsigned prev = slices[k - 1][b];
      slices[k][b] = static_cast<std::uint16_t>(((prev << 8) ^ slices[0][prev >> 8]) & 0xFFFFu);
    }
  return slices;
}

constexpr std::array<std::array<std::uint16_t, 256>, kSlices> kCrc16Slices = MakeCrc16Slices();

static_assert(kCrc16XmodemTable[1] == 0x1021);

// Built by the steps of the original routine (reflect, shift MSB first,
// reflect back) rather than the shorter reflected loop, so that the table is
// the one the bootloaders were written against.
std::array<std::uint32_t, 256> BuildCrc32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t t = ReflectBits(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) t = (t & 0x80000000u) ? (t << 1) ^ 0x04C11DB7u : t << 1;
    table[i] = ReflectBits(t, 32);
  }
  return table;
}

// The program-wide table. A function-local static is initialised exactly once
// even when several threads (loaders of both deliverables) arrive together,
// and it exists before the first CRC whether or not Crc32Init ran.
const std::array<std::uint32_t, 256>& Crc32Table() {
  static const std::array<std::uint32_t, 256> table = BuildCrc32Table();
  return table;
}

std::uint32_t Crc32Register(const std::uint8_t* data, std::size_t length) {
  const auto& table = Crc32Table();
  std::uint32_t crc = 0xFFFFFFFFu;
  if (data == nullptr) return crc;
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFu];
  return crc;
}

}  // namespace

std::uint16_t Crc16XmodemContinue(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return crc;
  std::size_t i = 0;
  for (; i + kSlices <= length; i += kSlices) {
    const std::uint8_t* d = data + i;
    // Only the first two bytes meet the register; each byte's slice carries
    // it past the bytes that follow it in the group.
    crc = static_cast<std::uint16_t>(
        kCrc16Slices[15][(crc >> 8) ^ d[0]] ^ kCrc16Slices[14][(crc & 0xFFu) ^ d[1]] ^ kCrc16Slices[13][d[2]] ^
        kCrc16Slices[12][d[3]] ^ kCrc16Slices[11][d[4]] ^ kCrc16Slices[10][d[5]] ^ kCrc16Slices[9][d[6]] ^
        kCrc16Slices[8][d[7]] ^ kCrc16Slices[7][d[8]] ^ kCrc16Slices[6][d[9]] ^ kCrc16Slices[5][d[10]] ^
        kCrc16Slices[4][d[11]] ^ kCrc16Slices[3][d[12]] ^ kCrc16Slices[2][d[13]] ^ kCrc16Slices[1][d[14]] ^
        kCrc16Slices[0][d[15]]);
  }
  for (; i < length; ++i)
    crc = static_cast<std::uint16_t>(kCrc16XmodemTable[((crc >> 8) ^ data[i]) & 0xFFu] ^ (crc << 8));
  return crc;
}

std::uint16_t Crc16Xmodem(const std::uint8_t* data, std::uint32_t length) { return Crc16XmodemContinue(0, data, length); }

std::uint32_t ReflectBits(std::uint32_t value, std::int8_t count) {
  // Counts above 32 would shift past the word; they are cut to the word.
  const int n = count > 32 ? 32 : count;
  std::uint32_t result = 0;
  for (int i = 1; i <= n; ++i) {
    if (value & 1u) result |= 1u << (n - i);
    value >>= 1;
  }
  return result;
}

void Crc32Init() { (void)Crc32Table(); }

std::uint32_t Crc32Update(const std::uint8_t* data, int length) {
  if (length <= 0) return 0;
  return ~Crc32Register(data, static_cast<std::size_t>(length));
}

std::uint32_t ShiftCheck64(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr) throw 1;
  std::uint64_t r = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    r ^= data[i];
    for (int shift = 0; shift < 64; ++shift) {
      const bool top = (r >> 63) != 0;
      r <<= 1;
      if (top) r ^= 0x1Bu;
    }
  }
  return static_cast<std::uint32_t>(r & 0xFFFFFFFFu);
}

std::uint32_t Crc16CcittStep(std::uint32_t crc, std::uint8_t b) {
  std::uint32_t c = ((crc >> 8) | (crc << 8)) & 0xFFFFu;
  c ^= b;
  c ^= (c & 0xFFu) >> 4;
  c ^= (c << 12) & 0xFFFFu;
  c ^= ((c & 0xFFu) << 5) & 0xFFFFu;
  return c;
}

std::uint16_t YmodemCrcStep(std::uint16_t crc, std::uint8_t b) {
  std::uint32_t c = crc;
  for (int bit = 7; bit >= 0; --bit) {
    const bool out = (c & 0x8000u) != 0;
    c = ((c << 1) | ((b >> bit) & 1u)) & 0xFFFFu;
    if (out) c ^= 0x1021u;
  }
  return static_cast<std::uint16_t>(c);
}

std::uint32_t FlashCheckWord(int booterVersion, const std::uint8_t* data, std::uint32_t length) {
  if (booterVersion >= 50) return ShiftCheck64(data, length);
  // Below 50 the bootloader keeps the CRC-32 register without its final XOR
  // (CRC-32/JAMCRC), which is the complement of the published CRC-32.
  return Crc32Register(data, length);
}

namespace {

constexpr std::array<std::uint16_t, 256> MakeCrc16ModbusTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrc16ModbusTable = MakeCrc16ModbusTable();
static_assert(kCrc16ModbusTable[1] == 0xC0C1);

}  // namespace

std::uint16_t Crc16ModbusStep(std::uint8_t b, std::uint16_t crc) {
  return static_cast<std::uint16_t>((crc >> 8) ^ kCrc16ModbusTable[(crc ^ b) & 0xFFu]);
}

std::uint16_t Crc16Modbus(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFFu;
  if (data == nullptr) return crc;
  for (std::size_t i = 0; i < length; ++i) crc = Crc16ModbusStep(data[i], crc);
  return crc;
}

std::uint16_t Crc16Xmodem(const std::uint16_t* table, const std::uint8_t* data, std::size_t length) {
  if (table == nullptr) return Crc16XmodemContinue(0, data, length);
  std::uint16_t crc = 0;
  if (data == nullptr) return crc;
  for (std::size_t i = 0; i < length; ++i)
    crc = static_cast<std::uint16_t>(table[((crc >> 8) ^ data[i]) & 0xFFu] ^ (crc << 8));
  return crc;
}
