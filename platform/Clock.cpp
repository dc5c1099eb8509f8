#include "platform/Clock.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::uint64_t RealNowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The clock is piecewise linear: at real time anchorUs it read anchorTickUs
// and advances scale times as fast as real time from there. Changing the
// scale re-anchors, so the counter never jumps backwards.
struct ClockState {
  std::mutex lock;
  double scale = 1.0;
  std::uint64_t anchorUs = 0;
  std::uint64_t anchorTickUs = 0;

  ClockState() {
    anchorUs = RealNowUs();
    // Start well away from zero so that "now - start" of the first wait is sane.
    anchorTickUs = 0;
    if (const char* s = std::getenv("FLASHWRIGHT_CLOCK_SCALE")) {
      double v = std::strtod(s, nullptr);
      if (v > 0 && std::isfinite(v)) scale = v;
    }
    if (const char* s = std::getenv("FLASHWRIGHT_TICK_OFFSET")) {
      anchorTickUs = std::strtoull(s, nullptr, 0) * 1000u;
    }
  }

  std::uint64_t TickUsLocked(std::uint64_t realUs) const {
    return anchorTickUs + static_cast<std::uint64_t>(static_cast<double>(realUs - anchorUs) * scale);
  }
};

ClockState& State() {
  static ClockState state;
  return state;
}

std::uint64_t NowTickUs() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.TickUsLocked(RealNowUs());
}

}  // namespace

std::uint32_t GetTickCount() { return static_cast<std::uint32_t>(NowTickUs() / 1000u); }
std::uint64_t GetTickCount64() { return NowTickUs() / 1000u; }
std::uint64_t GetTickCountMicro() { return NowTickUs(); }

void SetClockScale(double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) return;
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::uint64_t now = RealNowUs();
  s.anchorTickUs = s.TickUsLocked(now);
  s.anchorUs = now;
  s.scale = scale;
}

double GetClockScale() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.scale;
}

void SetTickOffset(std::uint64_t offsetMs) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.anchorUs = RealNowUs();
  s.anchorTickUs = offsetMs * 1000u;
}

std::uint32_t ToRealMs(std::uint32_t clockMs) {
  if (clockMs == 0) return 0;
  double real = std::ceil(static_cast<double>(clockMs) / GetClockScale());
  if (real < 1) real = 1;
  if (real > 4294967295.0) real = 4294967295.0;
  return static_cast<std::uint32_t>(real);
}

void Sleep(std::uint32_t ms) { SleepMicro(static_cast<std::uint64_t>(ms) * 1000u); }

void SleepMicro(std::uint64_t us) {
  double realUs = static_cast<double>(us) / GetClockScale();
  if (us > 0 && realUs < 50) realUs = 50;  // never a busy loop, even when sped up
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(realUs / 1e6);
  ts.tv_nsec = static_cast<long>(std::fmod(realUs, 1e6) * 1000.0);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace platform
