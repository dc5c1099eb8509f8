#pragma once
// The bootloader frame as both deliverables speak it: first byte, length,
// data and a checksum that makes all bytes add up to 0 modulo 256; a reply
// repeats the first byte and carries its data count in the low four bits of
// its length byte. The block header of reads and writes and the check word
// behind block data are the same for both too. The two serial ports differ,
// so the exchanges are written once over any port with PutByte, Send and
// ReadByte(timeout); each caller says what a protocol fault throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "loader/shared/Checksums.h"
#include "platform/Clock.h"

namespace motor {

constexpr int MAX_FRAME_LENGTH = 255;
// Data bytes a reply can carry (the low four bits of its length byte).
constexpr int MAX_REPLY_DATA = 15;
// Every reply read is followed by this pause before the caller goes on.
constexpr std::uint32_t REPLY_PAUSE_MS = 50;
// Time allowed for each byte of block data and its check word.
constexpr int BLOCK_BYTE_TIMEOUT_MS = 100;

// The byte that makes first + length + data + checksum 0 modulo 256.
std::uint8_t FrameChecksum(std::uint8_t first, const std::uint8_t* data, int length);

// Request data of a block read or write: the address in 24 bits and the
// length in 16 bits, most significant byte first.
std::array<std::uint8_t, 5> BlockHeader(std::uint32_t address, std::uint32_t length);

// A whole request frame with that first byte and a right checksum within
// the bytes: a bootloader that took them for frames (one that gave up a
// payload and read the rest of it) would carry it out and answer it.
bool HoldsFrame(const std::uint8_t* bytes, std::size_t length, std::uint8_t first);

// Queues first, the low byte of length, the data and the checksum, and sends
// them. The caller has checked that length and data go together.
template <class Port>
void SendFrameOn(Port& port, std::uint8_t first, const std::uint8_t* data, int length) {
  port.PutByte(first);
  port.PutByte(static_cast<std::uint8_t>(length & 0xFF));
  for (int i = 0; i < length; ++i) port.PutByte(data[i]);
  port.PutByte(FrameChecksum(first, data, length));
  port.Send();
}

// Reads one reply frame whose first byte must be `first`, each byte within
// timeoutMs (the first one within firstTimeoutMs when that is given);
// `fault()` is thrown for a wrong first byte or checksum. Copies the data to
// out (room for 15 bytes) when given, gives the data count in count, pauses,
// and returns the first data byte (0 without data).
template <class Port, class Fault>
int ReadReplyOn(Port& port, std::uint8_t first, int timeoutMs, std::uint8_t* out, int& count, Fault fault,
                int firstTimeoutMs = -1) {
  if (port.ReadByte(firstTimeoutMs >= 0 ? firstTimeoutMs : timeoutMs) != first) throw fault();
  // The high four bits of the length byte are neither count nor checksum.
  const int n = port.ReadByte(timeoutMs) & 0x0F;
  std::uint8_t data[16] = {};
  unsigned sum = first + static_cast<unsigned>(n);
  for (int i = 0; i < n; ++i) {
    data[i] = port.ReadByte(timeoutMs);
    sum += data[i];
  }
  sum += port.ReadByte(timeoutMs);
  if (sum % 256 != 0) throw fault();
  if (out) std::memcpy(out, data, static_cast<std::size_t>(n));
  count = n;
  platform::Sleep(REPLY_PAUSE_MS);
  return n > 0 ? data[0] : 0;
}

// Block data behind a block-read reply, then its check word (least
// significant byte first); true when the word is the one the bootloader of
// that version computes over the data.
template <class Port>
bool ReadBlockDataOn(Port& port, std::uint8_t* buffer, std::uint32_t length, int booterVersion) {
  for (std::uint32_t i = 0; i < length; ++i) buffer[i] = port.ReadByte(BLOCK_BYTE_TIMEOUT_MS);
  std::uint32_t received = 0;
  for (int i = 0; i < 4; ++i) received |= static_cast<std::uint32_t>(port.ReadByte(BLOCK_BYTE_TIMEOUT_MS)) << (8 * i);
  return received == FlashCheckWord(booterVersion, buffer, length);
}

// Queues the check word of block data, least significant byte first, and sends it.
template <class Port>
void SendCheckWordOn(Port& port, int booterVersion, const std::uint8_t* data, std::uint32_t length) {
  const std::uint32_t word = FlashCheckWord(booterVersion, data, length);
  for (int i = 0; i < 4; ++i) port.PutByte(static_cast<std::uint8_t>(word >> (8 * i)));
  port.Send();
}

}  // namespace motor
