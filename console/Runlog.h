#pragma once
// The run log of a classic update: lines of the front end and the loader's
// own log, saved to ORB_<serial>_<stamp>.Log in the current folder.
#include <optional>
#include <string>

#include "platform/StringList.h"

class TVexLoad;

// Adds "TVexLoad log added ->" and every line of the loader's log; 1.
int AppendLoaderLog(TVexLoad* loader, platform::TStringList& list);
// Writes the run log (unless NoLogFlag). portFree: the loader's thread no
// longer uses the port, so a missing serial number may be read from the
// motor. A file that cannot be written prints a warning; false then.
bool SaveRunLog(TVexLoad* loader, bool portFree);
// The serial number the run log is named after: empty until the run's first
// save settles it, then kept for every later save of the run.
extern std::optional<int> RunLogSerial;
// The file name for a serial number and stamp (current folder, ORB_, the
// serial in decimal, _, the stamp in upper-case hexadecimal of at least 8
// digits, .Log).
std::string RunLogFileName(const std::string& folder, int serial, unsigned long long stamp);
// Seconds since 1904-01-01 plus one, taken at the first save of the process.
unsigned long long RunLogStamp();
