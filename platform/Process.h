#pragma once
// Running a program and collecting what it printed, for end-to-end tests;
// a stop request to this program.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ProcessResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;  // as a POSIX shell sees it (0..255)
  std::string output;  // standard output
  double cpuSeconds = 0;  // user and system time the program used
  std::uint64_t peakMemoryBytes = 0;  // its peak resident memory; 0 when unknown
};

// Runs program with its arguments in the folder workDir (empty: ours), with
// extra environment variables; kills it after timeoutMs clock milliseconds.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, const std::string& workDir,
                         std::uint32_t timeoutMs);

// Sets an environment variable of this process (and of the programs it
// starts); false when refused.
bool SetEnvironment(const std::string& name, const std::string& value);

// From this call on, SIGTERM and SIGINT no longer end the program but make
// StopRequested() true, so a long-running tool can end in order.
void CatchStopSignals();
bool StopRequested();

}  // namespace platform
