#pragma once
// The first block of a booter type 1 image is laid out for an older
// processor: its bytes 16 to 107 must be rotated before the block is written.
#include <cstddef>
#include <cstdint>

// Bytes of the payload the rotation reads and writes.
constexpr std::size_t ATMEGA162_FIX_LENGTH = 128;

// P[16..39] := old P[84..107]; P[40..107] := old P[16..83]: bytes 16 to 107
// rotate by 24 towards the front; bytes 0 to 15 and 108 to 127 stay. The
// payload must hold at least 128 bytes.
void ApplyAtmega162Fix(std::uint8_t* payload);
