#pragma once
// CRCs of the Modbus road. Crc16ModbusStep (one table step of CRC-16/MODBUS)
// lives with the other checksum routines, shared with the console program.
#include <cstddef>
#include <cstdint>

#include "loader/shared/Checksums.h"

// Entry i: CRC-16/CCITT (0x1021, MSB first, initial 0) of the single byte i.
void BuildCrc16CcittTable(std::uint16_t table[256]);
// CRC-16/MODBUS bit by bit, as the frame builders compute it.
std::uint16_t ModbusFrameCrc(const std::uint8_t* data, std::size_t length);
