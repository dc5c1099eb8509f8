#pragma once
// Millisecond clock and sleep with the Windows semantics the protocol code was
// written against. The clock can run faster than real time (tests of the
// minute-long time-outs) and can be started near the 32-bit wrap.
#include <cstdint>

namespace platform {

// 32-bit millisecond tick that wraps after 49.7 days; compare with Elapsed32.
std::uint32_t GetTickCount();
std::uint64_t GetTickCount64();
// The same clock in microseconds, for pacing finer than a millisecond.
std::uint64_t GetTickCountMicro();

// Sleeps the given number of clock milliseconds (real time divided by the scale).
void Sleep(std::uint32_t ms);
// Sleeps the given number of clock microseconds.
void SleepMicro(std::uint64_t us);

// Elapsed time that survives the wrap of the 32-bit counter.
inline std::uint32_t Elapsed32(std::uint32_t start, std::uint32_t now) { return now - start; }
inline bool HasElapsed(std::uint32_t start, std::uint32_t limitMs) { return GetTickCount() - start >= limitMs; }

// Clock speed-up: scale 10 makes one real millisecond count as ten clock
// milliseconds. Read from FLASHWRIGHT_CLOCK_SCALE at first use; tests may set it.
void SetClockScale(double scale);
double GetClockScale();
// Adds an offset to both counters (FLASHWRIGHT_TICK_OFFSET), for wrap tests.
void SetTickOffset(std::uint64_t offsetMs);

// Real milliseconds (rounded up, at least 1 for a non-zero argument) that a
// wait of the given clock milliseconds lasts; used by blocking calls such as poll.
std::uint32_t ToRealMs(std::uint32_t clockMs);

}  // namespace platform
