#pragma once
// What the console program needs of the desktop run-time: a message box that
// never waits for a person, message processing, and local time texts.
#include <cstdint>
#include <string>

namespace platform {

// Prints the text on standard output and returns at once.
void ShowMessage(const std::string& text);
// There is no message queue on a console; kept so that waits read like the original.
inline void ProcessMessages() {}
// Local time as hours:minutes:seconds.
std::string TimeToStr();
// Whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t UnixTimeSeconds();

}  // namespace platform
