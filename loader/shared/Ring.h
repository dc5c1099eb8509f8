#pragma once
// Index arithmetic of the byte rings of both serial ports: the bytes of a
// ring are at head, head + 1, ... head + count - 1, each modulo its size, and
// appends never make the count reach the size.
#include <cstdint>

// Slot of the byte `offset` places after head.
inline unsigned RingSlot(unsigned head, unsigned offset, unsigned size) {
  return size == 0 ? 0 : static_cast<unsigned>((static_cast<std::uint64_t>(head) + offset) % size);
}

// True when appending n more bytes to count would fill the ring.
inline bool RingWouldFill(unsigned count, std::uint64_t n, unsigned size) {
  return static_cast<std::uint64_t>(count) + n >= size;
}
