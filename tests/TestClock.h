#pragma once
// The sanitizers slow every byte that the program and the simulated motor
// handle, while the motor's time-outs stay what they are. The speed-up of the
// test clock shrinks by the same factor, so that those time-outs keep the
// margin they have in a plain build.

namespace fwtest {

#if defined(__SANITIZE_THREAD__)
#define FW_TEST_SLOWDOWN 4.0
#elif defined(__SANITIZE_ADDRESS__)
#define FW_TEST_SLOWDOWN 2.0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FW_TEST_SLOWDOWN 4.0
#elif __has_feature(address_sanitizer)
#define FW_TEST_SLOWDOWN 2.0
#endif
#endif
#ifndef FW_TEST_SLOWDOWN
#define FW_TEST_SLOWDOWN 1.0
#endif

inline constexpr double kSlowdown = FW_TEST_SLOWDOWN;
// ThreadSanitizer's run-time handles a failing thread creation itself (it
// ends the process), so tests of that failure cannot run under it.
inline constexpr bool kThreadSanitizer = FW_TEST_SLOWDOWN == 4.0;

// The speed-up to use for a test written for `wanted` in a plain build.
constexpr double ClockSpeedUp(double wanted) { return wanted / kSlowdown < 1.0 ? 1.0 : wanted / kSlowdown; }

}  // namespace fwtest
