#include <cstdio>
#include <stdexcept>

#include "console/Classicroad.h"
#include "console/Frontend.h"
#include "console/Runlog.h"
#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Console.h"

void LogLine(const std::string& line) {
  if (!RunLogClosed.load()) RunLog.Add(line);
}

namespace {

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Tick() { LastProgressTick.store(platform::GetTickCount()); }
void TickWhenPositive(std::int32_t v) {
  if (v >= 1) Tick();
}

// The result is stored before the flags, so that a reader that sees a flag reads its result.
void Finish(bool setResult, std::int32_t result, bool abort) {
  if (setResult) ResultCode.store(result);
  DoneFlag.store(true);
  if (abort) AbortFlag.store(true);
}

}  // namespace

void OnLoaderStatus(int, unsigned message, int status, std::intptr_t wide) {
  if (message != MSG_LOADER_STATUS) return;
  // The value is a 32-bit word as the loader sent it and is read signed: an
  // FPGA failure word whose checksum is 0xFFFF prints negative.
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
  const std::string v = std::to_string(value);
  switch (status) {
    case 1: Print("Resetting CPU... "); Tick(); break;
    case 2: Print("Connecting bootloader... "); Tick(); break;
    case 6: Print("Transfering: " + v + " %"); TickWhenPositive(value); break;
    case 8: {
      Print("Done!");
      // A failure reported before (an FPGA image with the wrong checksum
      // ends its run in ST_DONE all the same) stays the result.
      const std::int32_t before = ResultCode.load();
      Finish(true, before < 0 ? before : 1, false);
      break;
    }
    case 9: Print("operation failed somehow... status =" + v); Finish(true, -1, true); break;
    case 10: Print("ABORT ABORT ABORT!!!"); Finish(false, 0, true); break;
    case 11: Print("Progress: [EPP] " + v + " %"); TickWhenPositive(value); break;
    case 12: Print("Erasing flash progress: " + v + " %"); TickWhenPositive(value); break;
    case 13: Print("Testing connection..."); Tick(); break;
    case 14:
    case 100:
    case 101: Print("Writing flash progress: " + v + " %"); TickWhenPositive(value); break;
    case 102: Print("FPGA update error" + v); Finish(true, -100, true); break;
    case 103: Print("FPGA checksum error, flashed image has wrong checksum.  " + v); Finish(true, -112, true); break;
    case 104:
      LogLine(".Zpk file is missing support for the HW attached, possibly due to missing FPGA code.");
      Print(".zpk file is not supporting the current HW");
      Finish(true, 0x8000 + value, true);
      break;
    default: break;
  }
}

int TerminateAndWait(TVexLoad* thread) {
  if (!thread) return 0;
  thread->Terminate();
  // Every step of the loader ends within this; a thread that is still
  // running then is left to the end of the process.
  if (!thread->WaitFor(kLoaderStopTimeoutMs)) return kThreadStillRunning;
  return thread->WaitFor();
}

int KillLoaderThread(TVexLoad* loader) {
  if (!loader) return 1;
  int result = 1;
  LogLine("Kill VL Thread");
  try {
    // The run log is saved only once the thread has let go of the port.
    if (TerminateAndWait(loader) == kThreadStillRunning) throw std::runtime_error("loader thread still running");
    SaveRunLog(loader, true);
    LogLine("Thread closed...");
    SaveRunLog(loader, true);
  } catch (...) {
    LogLine("Thread survived...");
    SaveRunLog(loader, false);
    result = -1;
  }
  RunLogClosed.store(true);
  return result;
}

int ReportResult(TVexLoad* loader, bool kill, int code) {
  if (loader) {
    CurrentLoader.store(loader);
    return 0;
  }
  const std::string time = platform::TimeToStr();
  const std::string compat = "Combatibility issue between connected HW and .zpk file loaded, missing ";
  int result = 0;
  switch (code) {
    case 0x8010:
    case 0x8020:
    case 0x8030: {
      const char* kind = code == 0x8010 ? "MAX10" : code == 0x8020 ? "LATTICE" : "CYCLONE10";
      Print(compat + kind + " -blocks");
      LogLine(compat + kind + " -blocks  : " + time);
      result = 19;
      break;
    }
    case -10:
      Print("Unspecified parameters applied, Please observe the parameter format. ");
      LogLine("Unspecified parameters applied, Please observe the parameter format. " + time);
      result = 10;
      break;
    case -13:
      Print("Timeout, no response from motor");
      LogLine("Start bootcatch + transfer failed, timeout for start:  : " + time);
      result = 13;
      break;
    case -15:
      Print("Bootloader catch and Data transfer failed");
      LogLine("bootcatch + transfer failed:  : " + time);
      result = 15;
      break;
    case -16:
      Print("Couldnt find the file: " + PackagePath);
      LogLine("Couldnt find file. " + PackagePath + " : " + time);
      result = 16;
      break;
    case -17:
      Print("File load error");
      LogLine("File load error. " + time);
      result = 17;
      break;
    case -20:
      Print("No progress in current process, timeout on process");
      Print("Update Stopped:  : result = " + std::to_string(ResultCode.load()));
      LogLine("Progress timeout, No progress in current process. " + time);
      result = 20;
      break;
    case 0:
      result = 0;
      break;
    default: {
      TVexLoad* current = CurrentLoader.load();
      if (!current) {
        result = 0;
        break;
      }
      int error = current->GetErrorCode();
      if (error == -17) {
        // The loader refused a package it could not write: reported like one that could not be read.
        Print("File load error");
        LogLine("File load error. " + time);
        result = 17;
        break;
      }
      if (error == -106) {
        Print("During transferer, the erase function timedout ");
        result = -106;
      } else if (error == -105) {
        Print("During transferer, the bootloader returned NAK ");
        result = -105;
      } else {
        Print("Update was NOT successfull ");
        result = 112;
      }
      Print("transfer stopped:  : result = " + std::to_string(ResultCode.load()));
      break;
    }
  }
  if (kill && CurrentLoader.load()) KillLoaderThread(CurrentLoader.load());
  if (result != 1) Print("Error occured, result = " + std::to_string(result));
  return result;
}

int ReportError(bool kill, int code) { return ReportResult(nullptr, kill, code); }
