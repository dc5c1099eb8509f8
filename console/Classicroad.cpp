// The classic road of main: the port, the loader thread, the start wait
// until the bootloader is caught, the progress wait, and the outcome.
#include "console/Classicroad.h"

#include <cstdio>
#include <memory>

#include "console/Frontend.h"
#include "console/Runlog.h"
#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Console.h"

namespace {

constexpr unsigned kPortStartBaud = 9600;
constexpr unsigned kPortBufferSize = 8192;
constexpr int kPortBaud = 19200;
constexpr std::uint32_t kStartTimeoutMs = 300000;
constexpr std::uint32_t kStartPollMs = 100;
constexpr std::uint32_t kStallTimeoutMs = 120000;
constexpr std::uint32_t kProgressPollMs = 50;

std::string Time() { return platform::TimeToStr(); }

}  // namespace

void KeepRunningLoader(std::shared_ptr<TVexLoad> loader, std::shared_ptr<TSerCom> port) {
  // Never freed: the process ends with the thread still holding them.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(loader));
  kept->push_back(std::move(port));
}

int ClassicUpdateRoad(const std::vector<std::string>& args, int portNumber, const LoaderFactory& make) {
  std::shared_ptr<TSerCom> port;
  std::shared_ptr<TVexLoad> loader;
  try {
    port = std::make_shared<TSerCom>(portNumber, kPortStartBaud, kPortBufferSize);
    port->SetPort(portNumber);
    port->SetBaudRate(kPortBaud);
    port->Open();
    // The loader opens the port once more; a port that fails there is as unavailable.
    loader = make ? make(port.get()) : std::make_shared<TVexLoad>(0, port.get(), OnLoaderStatus);
  } catch (...) {
    std::printf("Please check portnumber unavailable: %d\n", portNumber);
    std::fflush(stdout);
    return -11;
  }
  // Whatever way the road ends, a loader thread that would not stop keeps
  // its objects (declared after them, so it looks before they go).
  struct KeepIfRunning {
    std::shared_ptr<TVexLoad>& loader;
    std::shared_ptr<TSerCom>& port;
    ~KeepIfRunning() {
      if (loader && loader->Started() && !loader->Finished()) {
        KeepRunningLoader(loader, port);
      } else {
        CurrentLoader.store(nullptr);
      }
    }
  } keep{loader, port};
  ReportResult(loader.get(), false, 0);
  LogLine("File load: " + PackagePath + " : " + Time());

  try {
    loader->LoadPackage(PackagePath);
    if (args.size() >= 4) {
      const int baudIndex = StrToIntDef(args[3], 0);
      if (baudIndex >= 0 && baudIndex <= 3) loader->SetArmBaudIndex(static_cast<unsigned>(baudIndex));
    }
    if (args.size() >= 5) NoLogFlag = StrToIntDef(args[4], 0) != 1;
  } catch (...) {
    return ReportError(false, -17);
  }
  // Not a package (no sync word, so nothing loaded) or one without its info
  // record: nothing could be checked against the motor or written to it.
  if (!loader->HasInfoBlock()) return ReportError(false, -17);

  LogLine("Start bootcatch + transfer:  : " + Time());
  AbortFlag = false;
  try {
    loader->Start();
    loader->SetCatchMode();
  } catch (...) {
    return ReportError(true, -15);
  }
  LogLine("Start bootcatch sequence:  : " + Time());

  const std::uint32_t startWait = platform::GetTickCount();
  while (!loader->IsRunning() && platform::GetTickCount() - startWait < kStartTimeoutMs && !AbortFlag) {
    platform::Sleep(kStartPollMs);
  }
  if (!loader->IsRunning() && !AbortFlag) return ReportError(true, -13);
  if (AbortFlag) return ReportError(true, ResultCode.load());

  // A catch that took long is no stall: the stall timer counts from here.
  LastProgressTick = platform::GetTickCount();
  while (!DoneFlag && !AbortFlag) {
    // The last report is read before the clock, so a report that comes in
    // between cannot make the difference wrap.
    const std::uint32_t last = LastProgressTick.load();
    const std::uint32_t now = platform::GetTickCount();
    if (now - last > kStallTimeoutMs) return ReportError(true, -20);
    platform::Sleep(kProgressPollMs);
  }
  if (AbortFlag) return ReportError(true, ResultCode.load());

  loader->Terminate();
  const bool ended = TerminateAndWait(loader.get()) != kThreadStillRunning;
  LogLine("transfer completed:  : result = " + std::to_string(ResultCode.load()));
  LogLine("transfer completed:  : " + Time());
  SaveRunLog(loader.get(), ended);
  if (ended) {
    CurrentLoader.store(nullptr);
    loader.reset();
    port.reset();
  }

  const std::int32_t result = ResultCode.load();
  std::printf("%s%d\n", result > 0 ? "Update was successfull result = " : "Update was NOT successfull result = ",
              result);
  std::fflush(stdout);
  return result;
}
