/*
 * Builds the MSB-first CCITT lookup table and computes the Modbus frame CRC bit by bit with the
 * reflected polynomial 0xA001, starting from 0xFFFF.
 */
#include "modbus/Calc_crc.h"

void BuildCrc16CcittTable(std::uint16_t table[256]) {
  if (table == nullptr) return;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
    table[i] = static_cast<std::uint16_t>(crc & 0xFFFFu);
  }
}

std::uint16_t ModbusFrameCrc(const std::uint8_t* data, std::size_t length) {
  unsigned crc = 0xFFFFu;
  // A null buffer yields 0xFFFF, the same as an empty frame.
  if (data == nullptr) return static_cast<std::uint16_t>(crc);
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc);
}
