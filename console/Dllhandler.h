#pragma once
// Binding of the update library at run time and the library road of the
// console program.
#include <cstdint>
#include <string>

#include "platform/Module.h"

// Conversions between 8-bit texts, UTF-16 and UTF-8.
class TStringConverter {
 public:
  // Each byte becomes the UTF-16 unit of the same value.
  std::u16string ToWide(const std::string& text) const;
  std::string ToUtf8(const std::u16string& text) const;
};

// Folder of the running program, without the trailing separator.
std::u16string GetProgramFolderWide();
// The same with each UTF-16 unit reduced to its low byte.
std::string GetProgramFolder();

// Entry points of the update library (texts cross as std::string objects).
using GetDLLVersionFn = int (*)(std::string*);
using ConfigureFn = int (*)(int);
using OpenPortFn = int (*)();
using GetConnectedFn = bool (*)();
using StartFmwFn = int (*)();
using SetUpdateBaudrateFn = void (*)(unsigned);
using UpdateFirmwareFn = int (*)(std::string);
using UpdateFirmwareExtendedFn = int (*)(std::string, int);
using UpdateFirmwareNX90Fn = int (*)(std::string, int);
using UpdateFirmwareBlockingFn = int (*)(std::string, int, int);
using GetUpdateProgressFn = int (*)();
using GetUpdateProgressFPGALoadFn = int (*)();
using GetUpdateResultFn = int (*)();
using SetG3SearchFlagFn = void (*)(std::uint8_t);

// Process-wide state of the library road (one road per process).
extern int LibraryPollState;
extern bool LibraryUpdateDone;

class TUpdateLibrary {
 public:
  // Exit codes of the library road besides the library's own results.
  static constexpr int LIBRARY_NOT_AVAILABLE = -3;
  static constexpr int STALLED = -47;
  // Without a change of progress for this long (clock ms) the road gives up.
  static constexpr std::uint32_t STALL_LIMIT_MS = 120000;
  static constexpr std::uint32_t kPollPauseMs = 200;
  static constexpr int kProgressEnded = 99999;
  // The file types the library road downloads.
  static constexpr int MOTOR_FIRMWARE_FILE = 1;
  static constexpr int APP_COM_FIRMWARE_FILE = 28;
  static constexpr int ALL_FILES = 255;

  TUpdateLibrary();
  ~TUpdateLibrary();
  TUpdateLibrary(const TUpdateLibrary&) = delete;
  TUpdateLibrary& operator=(const TUpdateLibrary&) = delete;

  int Bind();
  void Unload();
  int BindResult() const { return bindResult; }
  int RunLibraryUpdate(const std::u16string& path, int port, int fileType, int moduleType);
  int PollProgress(int fileType, int* progress);

  GetDLLVersionFn GetDLLVersion = nullptr;
  ConfigureFn Configure = nullptr;
  OpenPortFn OpenPort = nullptr;
  GetConnectedFn GetConnected = nullptr;
  StartFmwFn StartFmw = nullptr;
  SetUpdateBaudrateFn SetUpdateBaudrate = nullptr;
  UpdateFirmwareFn UpdateFirmware = nullptr;
  UpdateFirmwareExtendedFn UpdateFirmwareExtended = nullptr;
  UpdateFirmwareNX90Fn UpdateFirmwareNX90 = nullptr;
  UpdateFirmwareBlockingFn UpdateFirmwareBlocking = nullptr;
  GetUpdateProgressFn GetUpdateProgress = nullptr;
  GetUpdateProgressFPGALoadFn GetUpdateProgressFPGALoad = nullptr;
  GetUpdateResultFn GetUpdateResult = nullptr;
  SetG3SearchFlagFn SetG3SearchFlag = nullptr;

  bool UpdateFailed = false;

 private:
  void ClearEntryPoints();
  platform::ModuleHandle module = nullptr;
  TStringConverter conv;
  int bindResult = -1;
};
