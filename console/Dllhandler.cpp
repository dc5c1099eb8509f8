/*
 * Loads the update library from the program's folder, binds its exports to function pointers and
 * drives a firmware update through them by polling progress. TUpdateLibrary binds in its
 * constructor and unloads in its destructor. RunLibraryUpdate refuses to run unless the bind
 * succeeded and every entry point it calls is present. PollProgress is a small state machine over
 * the process-wide LibraryPollState and LibraryUpdateDone, which RunLibraryUpdate resets before
 * each road and then polls until the road is done. TStringConverter carries command-line bytes
 * into UTF-16 units and back, so the library receives the path as the user typed it.
 */
#include "console/Dllhandler.h"

#include <cstdio>
#include <exception>

#include "platform/Clock.h"
#include "platform/Files.h"

std::u16string TStringConverter::ToWide(const std::string& text) const {
  std::u16string wide;
  wide.reserve(text.size());
  // Each byte is widened unchanged, so byte 0xE9 becomes unit 0x00E9; no unit exceeds 0xFF and
  // each byte can be recovered from the low half of its unit.
  for (unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
  return wide;
}

std::string TStringConverter::ToUtf8(const std::u16string& text) const {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // A high surrogate followed by a low one forms one code point and consumes both units; for
    // example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    // The UTF-8 length follows the range: below 0x80 one byte, below 0x800 two (0xE9 becomes C3
    // A9), below 0x10000 three, and otherwise four.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string GetProgramFolderWide() {
  std::u16string path = TStringConverter().ToWide(platform::ProgramPath());
  // The last slash or backslash ends the folder; a path with neither comes back whole.
  std::size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return path;
  return path.substr(0, cut);
}

std::string GetProgramFolder() {
  std::u16string wide = GetProgramFolderWide();
  std::string folder;
  folder.reserve(wide.size());
  // ToWide produced no unit above 0xFF, so taking the low byte returns the original bytes of
  // ProgramPath.
  for (char16_t c : wide) folder.push_back(static_cast<char>(c & 0xFF));
  return folder;
}

// bindResult holds 1 on success and -1 otherwise; RunLibraryUpdate checks it before making any
// call.
TUpdateLibrary::TUpdateLibrary() { bindResult = Bind(); }

TUpdateLibrary::~TUpdateLibrary() { Unload(); }

void TUpdateLibrary::ClearEntryPoints() {
  GetDLLVersion = nullptr;
  Configure = nullptr;
  OpenPort = nullptr;
  GetConnected = nullptr;
  StartFmw = nullptr;
  SetUpdateBaudrate = nullptr;
  UpdateFirmware = nullptr;
  UpdateFirmwareExtended = nullptr;
  UpdateFirmwareNX90 = nullptr;
  UpdateFirmwareBlocking = nullptr;
  GetUpdateProgress = nullptr;
  GetUpdateProgressFPGALoad = nullptr;
  GetUpdateResult = nullptr;
  SetG3SearchFlag = nullptr;
}

namespace {
template <typename Fn>
bool Lookup(platform::ModuleHandle module, const char* name, Fn& entry) {
  // The entry is written even when the symbol is missing, so a failed lookup leaves it null rather
  // than stale.
  entry = reinterpret_cast<Fn>(platform::ModuleSymbol(module, name));
  return entry != nullptr;
}
}  // namespace

int TUpdateLibrary::Bind() {
  try {
    std::string file = GetProgramFolder() + platform::PathSeparator + platform::LibraryFileName("Paramvault");
    // A module that is already loaded is reused, so calling Bind again only repeats the lookups.
    if (!module) {
      module = platform::LoadModule(file);
      if (!module) return -1;
    }
    // The version and baud-rate exports are optional: a library without them still binds, so the banner
    // and the other roads work. The library road sets the update rate and so needs the baud-rate export.
    Lookup(module, "GetDLLVersion", GetDLLVersion);
    // Bind stops at the first missing required export; entries found before it stay set, but
    // RunLibraryUpdate will not run because bindResult is -1.
    if (!Lookup(module, "Configure", Configure)) return -1;
    if (!Lookup(module, "OpenPort", OpenPort)) return -1;
    if (!Lookup(module, "GetConnected", GetConnected)) return -1;
    if (!Lookup(module, "StartFmw", StartFmw)) return -1;
    Lookup(module, "SetUpdateBaudrate", SetUpdateBaudrate);
    if (!Lookup(module, "UpdateFirmware", UpdateFirmware)) return -1;
    if (!Lookup(module, "UpdateFirmwareExtended", UpdateFirmwareExtended)) return -1;
    if (!Lookup(module, "UpdateFirmwareNX90", UpdateFirmwareNX90)) return -1;
    if (!Lookup(module, "UpdateFirmwareBlocking", UpdateFirmwareBlocking)) return -1;
    if (!Lookup(module, "GetUpdateProgress", GetUpdateProgress)) return -1;
    if (!Lookup(module, "GetUpdateProgressFPGALoad", GetUpdateProgressFPGALoad)) return -1;
    if (!Lookup(module, "GetUpdateResult", GetUpdateResult)) return -1;
    if (!Lookup(module, "SetG3SearchFlag", SetG3SearchFlag)) return -1;
    return 1;
  } catch (...) {
    return -1;
  }
}

void TUpdateLibrary::Unload() {
  // The pointers are cleared before the module is freed, so none of them points into released code
  // afterwards.
  ClearEntryPoints();
  if (module) platform::FreeModule(module);
  module = nullptr;
}

// One library road per process.
int LibraryPollState = 0;
// PollProgress sets this when the update ends, whether it succeeded or failed; RunLibraryUpdate
// loops until it is true.
bool LibraryUpdateDone = false;

int TUpdateLibrary::PollProgress(int, int* progress) {
  // State 0 arms polling and returns 1 without touching *progress. State 200 reads progress until
  // the library reports kProgressEnded, then reads the result. State 100 is the one extra poll
  // after a success, and it ends the road.
  switch (LibraryPollState) {
    case 0:
      LibraryPollState = 200;
      return 1;
    case 200: {
      const int p = GetUpdateProgress();
      if (p != kProgressEnded) {
        *progress = p;
        return 1;
      }
      const int e = GetUpdateResult();
      // A zero result counts as success: progress is forced to 1000, and the next call ends the
      // road and returns 1.
      if (e == 0) {
        LibraryPollState = 100;
        *progress = 1000;
        return 1;
      }
      // A non-zero result ends the road at once and reaches RunLibraryUpdate as r.
      LibraryUpdateDone = true;
      UpdateFailed = true;
      LibraryPollState = 0;
      return e;
    }
    case 100:
    default:
      LibraryPollState = 0;
      LibraryUpdateDone = true;
      return 1;
  }
}

namespace {

void PrintFailed(int result) {
  std::printf("*** !!! FAILED !!! *** \n");
  std::printf("*** Result = %d\n", result);
  std::fflush(stdout);
}

// The package path as the library takes it. Each byte of the command line
// became one unit (TStringConverter::ToWide); the bytes go back unchanged,
// so that the file the user named is the file the library opens.
std::string LibraryPath(const TStringConverter& conv, const std::u16string& path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (char16_t unit : path) {
    if (unit > 0xFF) return conv.ToUtf8(path);
    bytes.push_back(static_cast<char>(unit));
  }
  return bytes;
}

}  // namespace

int TUpdateLibrary::RunLibraryUpdate(const std::u16string& path, int port, int fileType, int moduleType) {
  // The road needs every entry point it calls; without them it ends at once.
  if (bindResult != 1 || !SetG3SearchFlag || !Configure || !SetUpdateBaudrate || !UpdateFirmwareExtended ||
      !UpdateFirmwareNX90 || !GetUpdateProgress || !GetUpdateResult) {
    std::printf("Update library not available: %s%c%s\n", GetProgramFolder().c_str(), platform::PathSeparator,
                platform::LibraryFileName("Paramvault").c_str());
    std::fflush(stdout);
    return LIBRARY_NOT_AVAILABLE;
  }
  // Resetting the shared state makes each road start at state 0, even after an earlier road in the
  // same process.
  LibraryPollState = 0;
  LibraryUpdateDone = false;
  UpdateFailed = false;

  const std::string utf8 = LibraryPath(conv, path);
  SetG3SearchFlag(1);
  // The result is -1 for a missing or vanished file and -2 for an empty one.
  if (!platform::FileExists(utf8)) return -1;
  const std::int64_t size = platform::FileSize(utf8);
  if (size < 0) return -1;  // gone since it was found
  if (size == 0) return -2;
  // Nothing is started in the library for a file type it cannot download.
  if (fileType != MOTOR_FIRMWARE_FILE && fileType != APP_COM_FIRMWARE_FILE && fileType != ALL_FILES) return -4;

  Configure(port);
  SetUpdateBaudrate(5);
  // A moduleType of -1 selects the extended call with the file type; any other value goes to the
  // NX90 call with the module type.
  const int started = moduleType == -1 ? UpdateFirmwareExtended(utf8, fileType) : UpdateFirmwareNX90(utf8, moduleType);
  if (started < 0) {
    // A refused start never ends by itself.
    PrintFailed(started);
    return started;
  }

  // Progress starts at -1, so the first poll, which leaves progress alone, counts as no change.
  int progress = -1;
  int r = 1;
  int lastProgress = progress;
  std::uint32_t lastChange = platform::GetTickCount();
  while (!LibraryUpdateDone) {
    platform::Sleep(kPollPauseMs);
    r = PollProgress(fileType, &progress);
    std::printf("Progresss : %d\n", progress);
    std::fflush(stdout);
    if (progress != lastProgress) {
      lastProgress = progress;
      lastChange = platform::GetTickCount();
    } else if (!LibraryUpdateDone && platform::GetTickCount() - lastChange >= STALL_LIMIT_MS) {
      PrintFailed(STALLED);
      return STALLED;
    }
  }
  if (UpdateFailed) {
    // The library's codes are positive; a failure never leaves as one.
    r = r > 0 ? -r : (r == 0 ? -112 : r);
    PrintFailed(r);
    return r;
  }
  std::printf("*** DONE *** \n");
  std::printf("*** Result = %d\n", r);
  std::printf("%s%d\n", r > 0 ? "*** Success *** " : "*** Failed *** ", r);
  std::fflush(stdout);
  return r;
}
