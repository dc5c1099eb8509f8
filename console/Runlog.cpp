#include "console/Runlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "console/Frontend.h"
#include "loader/Tvexload.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Files.h"

namespace {

// Seconds from 1904-01-01 00:00:00 UTC to 1970-01-01 00:00:00 UTC.
constexpr unsigned long long kEpochOffset = 2082844800ull;

std::once_flag stampOnce;
unsigned long long stampValue = 0;

}  // namespace

std::optional<int> RunLogSerial;

unsigned long long RunLogStamp() {
  std::call_once(stampOnce, [] {
    const std::time_t now = std::time(nullptr);
    stampValue = static_cast<unsigned long long>(now < 0 ? 0 : now) + 1 + kEpochOffset;
  });
  return stampValue;
}

std::string RunLogFileName(const std::string& folder, int serial, unsigned long long stamp) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%08llX", stamp);
  return folder + platform::PathSeparator + "ORB_" + std::to_string(serial) + "_" + hex + ".Log";
}

int AppendLoaderLog(TVexLoad* loader, platform::TStringList& list) {
  list.Add("TVexLoad log added ->");
  if (loader) list.AddStrings(loader->LoaderLogLines());
  return 1;
}

bool SaveRunLog(TVexLoad* loader, bool portFree) {
  if (NoLogFlag.load()) return true;
  // A kill saves twice. Were the serial looked up again, a motor that answers
  // one read and not the other would split the run into two files, the first
  // without the end of the run.
  if (!RunLogSerial) {
    int serial = loader ? loader->GetSerialNumber() : 0;
    // The port is the loader thread's while it runs; the file is then named
    // with serial 0 rather than have two threads talk on one line.
    if (serial == 0 && loader && portFree) {
      try {
        serial = loader->ReadRegister(motor::BROADCAST_ADDRESS, motor::REG_SERIAL_NUMBER, true);
      } catch (...) {
        serial = 0;
      }
    }
    RunLogSerial = serial;
  }
  const unsigned long long stamp = RunLogStamp();
  AppendLoaderLog(loader, RunLog);
  const std::string name = RunLogFileName(platform::GetCurrentDir(), *RunLogSerial, stamp);
  if (RunLog.SaveToFile(name)) return true;
  std::printf("Warning: the run log could not be written to %s\n", name.c_str());
  std::fflush(stdout);
  return false;
}
