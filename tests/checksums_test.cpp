// Checksum routines against the published check values and the boundary
// cases that a table-driven or shift-register slip would get wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loader/Tvexload.h"
#include "loader/shared/Checksums.h"
#include "tools/Packagebuilder.h"

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
const std::string kCheck = "123456789";

std::uint32_t CcittOver(const std::string& s, std::uint32_t start,
                        std::uint32_t (*step)(std::uint32_t, std::uint8_t) = Crc16CcittStep) {
  std::uint32_t crc = start;
  for (unsigned char c : s) crc = step(crc, c);
  return crc;
}

std::uint16_t YmodemOver(const std::string& s, std::uint16_t (*step)(std::uint16_t, std::uint8_t) = YmodemCrcStep) {
  std::uint16_t crc = 0;
  for (unsigned char c : s) crc = step(crc, c);
  crc = step(crc, 0);
  return step(crc, 0);
}

struct CheckCase {
  const char* what;
  std::function<std::uint32_t()> compute;
  std::uint32_t expected;
};

TEST(Checksums, CheckValuesAndEdgeCases) {
  const std::uint8_t one[] = {0x01};
  const std::uint8_t high[] = {0x80};
  const std::uint8_t oneThenZero[] = {0x01, 0x00};
  const std::uint8_t empty[1] = {0};
  const CheckCase cases[] = {
      {"Crc16Xmodem of the check string", [] { return Crc16Xmodem(Bytes(kCheck), 9); }, 0x31C3},
      {"Crc16Xmodem over zero bytes", [&] { return Crc16Xmodem(empty, 0); }, 0},
      // Entry 1 of the MSB-first 0x1021 table.
      {"Crc16Xmodem of the byte 0x01", [&] { return Crc16Xmodem(one, 1); }, 0x1021},
      {"Crc16XmodemContinue split in two", [] { return Crc16XmodemContinue(Crc16XmodemContinue(0, Bytes(kCheck), 4), Bytes(kCheck) + 4, 5); }, 0x31C3},
      {"Crc32Update of the check string", [] { return Crc32Update(Bytes(kCheck), 9); }, 0xCBF43926},
      {"Crc32Update over zero bytes", [&] { return Crc32Update(empty, 0); }, 0},
      {"check word below version 50 (CRC-32/JAMCRC)", [] { return FlashCheckWord(49, Bytes(kCheck), 9); }, 0x340BC6D9},
      {"check word below version 50 is the complement of Crc32Update", [] { return ~FlashCheckWord(0, Bytes(kCheck), 9); }, 0xCBF43926},
      {"ShiftCheck64 over zero bytes", [&] { return ShiftCheck64(empty, 0); }, 0},
      // The bit leaves bit 63 on the 64th shift and brings in 0x1B.
      {"ShiftCheck64 of 0x01", [&] { return ShiftCheck64(one, 1); }, 0x1B},
      // The bit leaves on the 57th shift; the 0x1B moves 7 more places.
      {"ShiftCheck64 of 0x80", [&] { return ShiftCheck64(high, 1); }, 0xD80},
      // x^128 mod (x^64 + x^4 + x^3 + x + 1) = (x^4 + x^3 + x + 1)^2 = x^8 + x^6 + x^2 + 1.
      {"ShiftCheck64 of 0x01 0x00", [&] { return ShiftCheck64(oneThenZero, 2); }, 0x145},
      // Reference value from polynomial arithmetic over GF(2), not from this code.
      {"ShiftCheck64 of the check string", [] { return ShiftCheck64(Bytes(kCheck), 9); }, 0xAE1A415B},
      {"check word from version 50 is ShiftCheck64", [] { return FlashCheckWord(50, Bytes(kCheck), 9); }, 0xAE1A415B},
      {"Crc16CcittStep from 0xFFFF (CRC-16/IBM-3740)", [] { return CcittOver(kCheck, 0xFFFF); }, 0x29B1},
      {"Crc16CcittStep from 0 (CRC-16/XMODEM)", [] { return CcittOver(kCheck, 0); }, 0x31C3},
      {"YmodemCrcStep over data and two zero bytes", [] { return YmodemOver(kCheck); }, 0x31C3},
      {"TVexLoad::Crc16CcittStep from 0xFFFF", [] { return CcittOver(kCheck, 0xFFFF, TVexLoad::Crc16CcittStep); }, 0x29B1},
      {"TVexLoad::YmodemCrcStep over data and two zero bytes", [] { return YmodemOver(kCheck, TVexLoad::YmodemCrcStep); }, 0x31C3},
      {"ReflectBits(1, 8)", [] { return ReflectBits(1, 8); }, 0x80},
      {"ReflectBits(0x80, 8)", [] { return ReflectBits(0x80, 8); }, 0x01},
      {"ReflectBits(1, 32)", [] { return ReflectBits(1, 32); }, 0x80000000},
      {"ReflectBits drops bits above count", [] { return ReflectBits(0xFFFFFF01u, 8); }, 0x80},
      {"ReflectBits(0x12345678, 32)", [] { return ReflectBits(0x12345678u, 32); }, 0x1E6A2C48},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.compute(), c.expected);
  }
}

TEST(Checksums, ShiftCheck64ThrowsOneOnNullData) {
  for (std::uint32_t length : {0u, 1u, 4096u}) {
    SCOPED_TRACE(length);
    try {
      ShiftCheck64(nullptr, length);
      ADD_FAILURE() << "no exception";
    } catch (int code) {
      EXPECT_EQ(code, 1);
    }
    EXPECT_THROW(FlashCheckWord(50, nullptr, length), int);
  }
}

TEST(Checksums, CrcOverWholeRecordIsZero) {
  // Records of several sizes, the CRC's high byte first behind the payload.
  for (std::size_t length : {0u, 1u, 10u, 4096u}) {
    SCOPED_TRACE(length);
    fwtools::PackageRecord record;
    record.type = 2;
    record.word1 = 0x1234;
    record.word2 = 0x0056;
    record.payload = fwtools::PatternPayload(0x561234, length);
    const std::vector<std::uint8_t> bytes = fwtools::EncodeRecord(record);
    ASSERT_EQ(bytes.size(), length + 14);
    EXPECT_EQ(Crc16Xmodem(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
    const std::uint16_t stored = static_cast<std::uint16_t>((bytes[length + 12] << 8) | bytes[length + 13]);
    EXPECT_EQ(Crc16Xmodem(bytes.data(), static_cast<std::uint32_t>(length + 12)), stored);
  }
}

// Eight MSB-first steps of 0x1021, bit by bit: the byte-wise step and the
// shift-register step must agree with it for every byte and many registers.
TEST(Checksums, StepRoutinesMatchBitwiseReference) {
  auto bitwise = [](std::uint32_t crc, std::uint8_t b) {
    crc ^= static_cast<std::uint32_t>(b) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
    return crc;
  };
  for (std::uint32_t crc : {0x0000u, 0xFFFFu, 0x1234u, 0x8001u, 0xA5C3u}) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(Crc16CcittStep(crc, static_cast<std::uint8_t>(b)), bitwise(crc, static_cast<std::uint8_t>(b)))
          << "crc " << crc << " byte " << b;
    }
  }
  // The YMODEM register lags the CRC by two bytes: over any data plus two
  // zero bytes it ends on Crc16Xmodem of the data.
  std::vector<std::uint8_t> data = fwtools::PatternPayload(0x100, 1024);
  std::uint16_t reg = 0;
  for (std::uint8_t b : data) reg = YmodemCrcStep(reg, b);
  reg = YmodemCrcStep(YmodemCrcStep(reg, 0), 0);
  EXPECT_EQ(reg, Crc16Xmodem(data.data(), static_cast<std::uint32_t>(data.size())));
}

// The package CRC works on several bytes at a time; every length and start
// offset around those groups must give what one bit at a time gives.
TEST(Checksums, Crc16XmodemMatchesBitwiseAtEveryLength) {
  auto bitwise = [](const std::uint8_t* d, std::size_t n) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= static_cast<std::uint32_t>(d[i]) << 8;
      for (int b = 0; b < 8; ++b) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
    }
    return crc;
  };
  const std::vector<std::uint8_t> data = fwtools::PatternPayload(0x3210, 64);
  for (std::size_t start = 0; start < 8; ++start)
    for (std::size_t n = 0; start + n <= data.size(); ++n)
      ASSERT_EQ(Crc16Xmodem(data.data() + start, static_cast<std::uint32_t>(n)), bitwise(data.data() + start, n))
          << "start " << start << " length " << n;
  // Continuing from a register other than 0 over a group of eight.
  EXPECT_EQ(Crc16XmodemContinue(Crc16Xmodem(data.data(), 3), data.data() + 3, 20), bitwise(data.data(), 23));
}

// The CRC-32 table is program-wide; threads computing at once (possibly
// racing into its first use) all see the complete table.
TEST(Checksums, Crc32FromSeveralThreadsAgrees) {
  std::vector<std::uint32_t> results(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = Crc32Update(Bytes(kCheck), 9); });
  for (auto& t : threads) t.join();
  for (std::uint32_t r : results) EXPECT_EQ(r, 0xCBF43926u);
  Crc32Init();
  EXPECT_EQ(Crc32Update(Bytes(kCheck), 9), 0xCBF43926u);
}

}  // namespace
