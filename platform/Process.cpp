/*
 * Starts a child with fork and execv and captures its standard output through a pipe until end of
 * file or the time limit. It then reaps the child with wait4 to collect the exit code, CPU time
 * and peak memory. A signal handler only sets a flag that StopRequested reads, so SIGTERM and
 * SIGINT become a request the program polls for.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Clock.h"

namespace platform {

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, const std::string& workDir,
                         std::uint32_t timeoutMs) {
  ProcessResult result;
  int pipeFds[2];
  // O_CLOEXEC keeps both raw pipe ends out of the executed program; only the dup2 copy on standard
  // output, which lacks the flag, survives execv.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    // The child exits 126 when the folder cannot be entered and 127 when execv fails, so a caller
    // can tell these apart from the program's own codes.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file.
  close(pipeFds[1]);
  result.started = true;
  std::uint32_t start = GetTickCount();
  char buf[4096];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    // Polling in 20 ms slices lets the time limit be checked even while the child prints nothing.
    int r = poll(&p, 1, 20);
    if (r > 0) {
      ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    // Unsigned subtraction keeps the elapsed time right across a wrap of the tick count.
    if (GetTickCount() - start >= timeoutMs) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  // Waiting after a kill still reaps the child; the loop retries only when a signal interrupts the
  // wait.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (usage.ru_maxrss > 0) result.peakMemoryBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
  // A child ended by a signal, including the kill on time-out, leaves exitCode at -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

namespace {
volatile sig_atomic_t g_stopRequested = 0;
void OnStopSignal(int) { g_stopRequested = 1; }
}  // namespace

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

bool StopRequested() { return g_stopRequested != 0; }

bool SetEnvironment(const std::string& name, const std::string& value) {
  return !name.empty() && setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace platform
