#pragma once
// A bounded wait on the platform clock, which the tests speed up: the
// condition is looked at again every few milliseconds until it holds or the
// bound has passed.
#include <cstdint>
#include <functional>

#include "platform/Clock.h"

namespace fwtest {

inline bool WaitFor(const std::function<bool()>& condition, std::uint32_t limitMs, std::uint32_t pollMs = 1) {
  const std::uint32_t start = platform::GetTickCount();
  while (!condition()) {
    if (platform::GetTickCount() - start >= limitMs) return false;
    platform::Sleep(pollMs);
  }
  return true;
}

}  // namespace fwtest
