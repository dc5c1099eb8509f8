/*
 * Rearranges the payload in place, reading from a 128-byte snapshot of it.
 */
#include "loader/Atmega162fix.h"

#include <cstring>

void ApplyAtmega162Fix(std::uint8_t* payload) {
  std::uint8_t copy[ATMEGA162_FIX_LENGTH];
  // Both moves read from the snapshot because the ranges they read and write overlap.
  std::memcpy(copy, payload, sizeof copy);
  std::memcpy(payload + 16, copy + 84, 24);
  std::memcpy(payload + 40, copy + 16, 68);
}
