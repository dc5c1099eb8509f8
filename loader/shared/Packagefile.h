#pragma once
// The firmware package container: a plain sequence of records, each
// sync(2) type(2) length(4) word1(2) word2(2) payload(L) crc(2), header
// fields little-endian, the CRC-16/XMODEM big-endian so that the CRC over the
// whole record is 0.
#include <cstddef>
#include <cstdint>
#include <string>

enum TBlockType : std::uint16_t {
  TYPE_CYCLONE3 = 0x00,
  TYPE_INFO = 0x01,
  TYPE_DATA = 0x02,
  TYPE_ERASE = 0x03,
  TYPE_EPPDATA = 0x04,
  TYPE_RELNOTES = 0x05,
  TYPE_NETXBOOT = 0x06,
  TYPE_NETXFMW = 0x07,
  TYPE_MSP430FMW = 0x08,
  TYPE_ARMCORTEX = 0x09,
  TYPE_MAX10 = 0x0A,
  TYPE_EXTVER = 0x0B,
  TYPE_ARMLATTICE = 0x0C,
  TYPE_LATTICE = 0x0D,
  TYPE_RM4 = 0x0E,
  BT_EI = 0x0F,
  BT_EP = 0x10,
  BT_EC = 0x11,
  BT_EL = 0x12,
  BT_ES = 0x13,
  BT_DEFAULT_MIN = 0x14,
  BT_DEFAULT_MAX = 0x15,
  BT_DEFAULT_EI = 0x16,
  BT_DEFAULT_EP = 0x17,
  BT_DEFAULT_EC = 0x18,
  BT_DEFAULT_EL = 0x19,
  BT_DEFAULT_ES = 0x1A,
  BT_WEBSERVER = 0x1B,
  TYPE_CYCLONE10 = 0xFF,
  TYPE_UNKNOWN = 0x666,
};

// Name of a block type code ("TYPE_INFO", ...), or nullptr for a code not in the table.
const char* BlockTypeName(std::uint16_t code);

constexpr std::uint16_t PACKAGE_SYNC = 0x55AA;
constexpr std::size_t RECORD_HEADER_SIZE = 12;
constexpr std::size_t RECORD_OVERHEAD = 14;  // header and CRC

// View of one record's header inside a buffer (header fields decoded).
struct S_package_block {
  std::uint16_t sync = 0;
  std::uint16_t type = 0;
  std::uint32_t length = 0;
  std::uint16_t word1 = 0;
  std::uint16_t word2 = 0;
  // 32-bit little-endian target address of data blocks (bytes 8 to 11).
  std::uint32_t Address() const { return static_cast<std::uint32_t>(word1) | (static_cast<std::uint32_t>(word2) << 16); }
};

// Decodes the 12 header bytes at p (the caller guarantees 12 readable bytes).
S_package_block DecodeBlockHeader(const std::uint8_t* p);

enum class RecordCheck { Ok, DoesNotFit, BadCrc };

// Checks the record at offset pos of a buffer of size bytes: it must fit
// (without any arithmetic that can wrap) and its CRC over L + 14 bytes must be
// 0. On Ok, header is filled and recordSize is L + 14.
RecordCheck CheckRecordAt(const std::uint8_t* buffer, std::size_t size, std::size_t pos, S_package_block& header,
                          std::size_t& recordSize);

// Firmware id and version text of a TYPE_INFO payload by bootloader type;
// never reads past the payload's end.
struct InfoFields {
  std::uint32_t firmwareId = 0;
  std::string versionText;
};
InfoFields ParseInfoPayload(int bootloaderType, const std::uint8_t* payload, std::size_t length);
