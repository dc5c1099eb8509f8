#include "platform/Console.h"

#include <time.h>

#include <cstdio>

namespace platform {

void ShowMessage(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string TimeToStr() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::int64_t UnixTimeSeconds() { return static_cast<std::int64_t>(time(nullptr)); }

}  // namespace platform
