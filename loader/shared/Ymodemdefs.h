#pragma once
// Bytes and block sizes of YMODEM-1K with CRC-16, as the ARM and FPGA
// bootloaders receive images (the sender and the simulated receiver both use
// these names).
#include <cstddef>
#include <cstdint>

namespace ymodem {

constexpr std::uint8_t SOH = 0x01;  // 128-byte block: block 0 and the closing block
constexpr std::uint8_t STX = 0x02;  // 1024-byte block
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CRC_REQUEST = 0x43;  // 'C': the receiver asks for a CRC-16 transfer
constexpr std::uint8_t SUB = 0x1A;          // fill of the last data block

constexpr std::size_t SHORT_BLOCK = 128;
constexpr std::size_t LONG_BLOCK = 1024;
// First byte, block number, its complement and the two CRC bytes.
constexpr std::size_t BLOCK_OVERHEAD = 5;

}  // namespace ymodem
