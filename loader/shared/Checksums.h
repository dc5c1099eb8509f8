#pragma once
// Checksums of package records, flash blocks, netX images and YMODEM blocks.
#include <cstddef>
#include <cstdint>

// CRC-16/XMODEM, table driven.
std::uint16_t Crc16Xmodem(const std::uint8_t* data, std::uint32_t length);
// Continues a CRC-16/XMODEM over more bytes (Crc16Xmodem is this from 0); for
// records longer than a 32-bit length can state.
std::uint16_t Crc16XmodemContinue(std::uint16_t crc, const std::uint8_t* data, std::size_t length);
// The low count bits of value in reverse order.
std::uint32_t ReflectBits(std::uint32_t value, std::int8_t count);
// Fills the program-wide CRC-32 table; safe to call from several threads.
void Crc32Init();
// CRC-32 (ISO-HDLC).
std::uint32_t Crc32Update(const std::uint8_t* data, int length);
// Check word of flash blocks for bootloader versions 50 and above; a null
// data pointer throws the integer 1.
std::uint32_t ShiftCheck64(const std::uint8_t* data, std::uint32_t length);
// One byte of CRC-16 0x1021 MSB first (start 0xFFFF: CRC-16/IBM-3740).
std::uint32_t Crc16CcittStep(std::uint32_t crc, std::uint8_t b);
// Shift-register form of CRC-16/XMODEM (feed data then two zero bytes).
std::uint16_t YmodemCrcStep(std::uint16_t crc, std::uint8_t b);
// Check word of a flash block as the bootloader of that version expects it.
std::uint32_t FlashCheckWord(int booterVersion, const std::uint8_t* data, std::uint32_t length);
// One table step of CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF,
// no final XOR): the check of Modbus RTU frames and of the FPGA image.
std::uint16_t Crc16ModbusStep(std::uint8_t b, std::uint16_t crc);
// CRC-16/MODBUS over a whole buffer, started at 0xFFFF.
std::uint16_t Crc16Modbus(const std::uint8_t* data, std::size_t length);
// CRC-16/XMODEM with a caller's 256-entry table (the library builds its own).
std::uint16_t Crc16Xmodem(const std::uint16_t* table, const std::uint8_t* data, std::size_t length);
