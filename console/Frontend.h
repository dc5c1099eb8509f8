#pragma once
// Process-wide state and the entry points of the console front end.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/StringList.h"

class TVexLoad;
class TStringConverter;

extern platform::TStringList RunLog;
extern TStringConverter StringConverter;
extern std::atomic<std::uint32_t> LastProgressTick;
extern std::string PackagePath;
extern std::atomic<bool> DoneFlag;
extern std::atomic<bool> AbortFlag;
extern std::atomic<bool> NoLogFlag;
extern std::atomic<std::int32_t> ResultCode;
extern std::atomic<TVexLoad*> CurrentLoader;
extern std::atomic<bool> RunLogClosed;

// The whole program: arguments as bytes (argument 0 is the program).
int FlashwrightMain(const std::vector<std::string>& args);

// Prints the banner and the usage text.
void PrintBanner(const std::string& versionText);

// A file (not a folder) of that name exists, following links.
bool FileExistsAnsi(const std::string& path);

// Decimal integer with a default for a missing or non-numeric argument.
int StrToIntDef(const std::string& text, int def);

// Status sink of the loader thread.
void OnLoaderStatus(int owner, unsigned message, int status, std::intptr_t value);
int ReportResult(TVexLoad* loader, bool kill, int code);
int ReportError(bool kill, int code);
int KillLoaderThread(TVexLoad* loader);
// Requests termination and waits for the thread, at most kLoaderStopTimeoutMs;
// the thread's exit value, or kThreadStillRunning.
int TerminateAndWait(TVexLoad* thread);
constexpr std::uint32_t kLoaderStopTimeoutMs = 30000;
// Adds a line to the run log unless it has been closed.
void LogLine(const std::string& line);
