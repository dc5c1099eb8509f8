// The update library's entry and its exported interface. Every export works
// on the one worker that Configure creates; texts cross as std::string
// objects (both sides are built against the same standard library), paths
// as UTF-8 bytes that reach the file system unchanged.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "loader/shared/Defaultsrecord.h"
#include "modbus/Common_defines.h"
#include "modbus/Errorcodes.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Module.h"

namespace {

constexpr unsigned DLL_PROCESS_DETACH = 0;
constexpr unsigned DLL_PROCESS_ATTACH = 1;

constexpr std::size_t kModulePathUnits = 512;
constexpr std::uint32_t kDetachWaitMs = 400;
constexpr std::uint32_t kPortWaitMs = 20000;
constexpr std::uint32_t kBlockingPollMs = 200;
constexpr std::uint32_t kBlockingStallMs = 20000;
constexpr int kClassicFileType = 4351;  // 0x10FF
constexpr int kClassicLastFileType = 4350;
constexpr int kClassicDonePerMille = 980;
constexpr int kStallResult = 47;  // "Process aborted or process is hanging in firmware"
// Text fields of the defaults records: at most this many characters.
constexpr std::size_t kDefaultsTextChars = DEFAULTS_TEXT_SIZE;

const char* const kDllVersion = "V1.09.01.01";

char16_t ModulePath[kModulePathUnits] = {};
std::atomic<TVaultCore*> VaultCoreInstance{nullptr};
std::atomic<std::uint8_t> FirmwareSearchFlag{0};
std::mutex ConfigureLock;

TVaultCore* Worker() { return VaultCoreInstance.load(); }

// Stops the worker (terminate, abort a download), gives it a moment to end
// on its own, then destroys it, which joins its thread: the library is
// never unmapped under a running worker.
void DetachWorker() {
  TVaultCore* worker = VaultCoreInstance.exchange(nullptr);
  if (worker == nullptr) return;
  worker->Terminate();
  worker->Manager.AbortFlag.store(true);
  const std::uint32_t start = platform::GetTickCount();
  while (!worker->Finished.load() && platform::GetTickCount() - start < kDetachWaitMs) platform::Sleep(1);
  delete worker;
}

// Made with the first worker, so that its destructor is registered after
// the library's static objects and therefore runs before them, at unload and
// at process exit alike.
struct DetachGuard {
  DetachGuard() = default;
  DetachGuard(const DetachGuard&) = delete;
  DetachGuard& operator=(const DetachGuard&) = delete;
  ~DetachGuard() { DetachWorker(); }
};

std::string ModulePathBytes() {
  std::string path;
  for (std::size_t i = 0; i < kModulePathUnits && ModulePath[i] != 0; ++i) {
    path.push_back(static_cast<char>(ModulePath[i] & 0xFF));
  }
  return path;
}

std::string LibraryFolderOf(const std::string& modulePath) {
  if (modulePath.empty()) return std::string();
  const std::size_t cut = modulePath.find_last_of(platform::PathSeparator);
  const std::string folder = cut == std::string::npos ? modulePath : modulePath.substr(0, cut);
  return folder + platform::PathSeparator;
}

// The text as the caller's buffer receives it: at most a defaults text
// field's characters, then the terminating zero.
void CopyDefaultsText(char* out, const std::string& text) {
  const std::size_t n = text.size() < kDefaultsTextChars ? text.size() : kDefaultsTextChars;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The library's load and unload notification.
int DllEntryPoint(void*, unsigned reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    const std::string path = platform::ModulePathOf(reinterpret_cast<const void*>(&DllEntryPoint));
    // A path longer than the field would name another folder: none then.
    if (path.size() < kModulePathUnits) {
      for (std::size_t i = 0; i < path.size(); ++i) ModulePath[i] = static_cast<char16_t>(static_cast<unsigned char>(path[i]));
      ModulePath[path.size()] = 0;
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    DetachWorker();
  }
  return 1;
}

// Load: runs before any export can be called. Unload: runs before the
// library's own static objects go (which the worker uses), on dlclose; at
// process exit the DetachGuard made with the worker runs before them.
__attribute__((constructor)) void LibraryAttach() { DllEntryPoint(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void LibraryDetach() { DllEntryPoint(nullptr, DLL_PROCESS_DETACH, nullptr); }

}  // namespace

PLATFORM_EXPORT int GetDLLVersion(std::string* out) {
  if (out == nullptr) return 0;
  *out = kDllVersion;
  return 1;
}

PLATFORM_EXPORT int Configure(int port) {
  std::lock_guard<std::mutex> guard(ConfigureLock);
  TVaultCore* worker = Worker();
  if (worker != nullptr) {
    // A worker left on the old port would update whatever motor hangs there.
    if (!worker->RetargetPort(port, kPortWaitMs)) return 0;
  } else {
    try {
      auto created = std::make_unique<TVaultCore>(port);
      created->Start();
      worker = created.release();
    } catch (...) {
      return -1;
    }
    VaultCoreInstance.store(worker);
    static DetachGuard detachGuard;
  }
  worker->SetLibraryFolder(LibraryFolderOf(ModulePathBytes()));
  worker->SearchFlag.store(FirmwareSearchFlag.load() != 0);
  return 1;
}

PLATFORM_EXPORT int GetLastErrorCode() {
  TVaultCore* w = Worker();
  return w ? w->LastError.load() : -1;
}

PLATFORM_EXPORT int GetBooterVersion(std::string* text, std::uint32_t* version) {
  TVaultCore* w = Worker();
  if (w == nullptr || text == nullptr || version == nullptr) return 0;
  try {
    int number = 0;
    std::string t;
    std::uint16_t hardware = 0;
    w->GetBooterData(number, t, hardware);
    *text = t;
    *version = static_cast<std::uint32_t>(number);
    return 1;
  } catch (...) {
    return 0;
  }
}

PLATFORM_EXPORT int GetBooterHWRev(std::string* text) {
  TVaultCore* w = Worker();
  if (w == nullptr || text == nullptr) return 0;
  try {
    int number = 0;
    std::string t;
    std::uint16_t hardware = 0;
    w->GetBooterData(number, t, hardware);
    *text = "V1." + std::to_string(hardware >> 8) + " (BOM V" + std::to_string(hardware & 0xFF) + ")";
    return 1;
  } catch (...) {
    return 0;
  }
}

PLATFORM_EXPORT int GetExtFirmwareVer(std::string path, std::uint32_t* version) {
  TVaultCore* w = Worker();
  if (w == nullptr || version == nullptr) return -1;
  return w->ReadPackageVersion(path, version);
}

PLATFORM_EXPORT int GetExtFirmwareVerStr(std::string path, std::string* text) {
  TVaultCore* w = Worker();
  if (w == nullptr || text == nullptr) return -1;
  return w->ReadPackageVersionText(path, text);
}

PLATFORM_EXPORT int CompareVer(std::string path, const std::uint32_t* packed, const std::uint32_t* full,
                               std::int8_t* comparison) {
  TVaultCore* w = Worker();
  if (w == nullptr || packed == nullptr || full == nullptr || comparison == nullptr) return -1;
  std::uint32_t word = 0;
  const int r = w->ReadPackageVersion(path, &word);
  if (r <= 0) return r;
  std::uint32_t reference = *full;
  if (reference == 0) reference = ((*packed & 0x3Fu) << 16) | ((*packed & 0x1FC0u) << 18);
  *comparison = static_cast<std::int8_t>(word > reference ? 1 : word == reference ? 0 : -1);
  return 1;
}

PLATFORM_EXPORT bool GetConnected() {
  TVaultCore* w = Worker();
  return w != nullptr && w->Connected.load();
}

PLATFORM_EXPORT void SetLongCatchSeq(std::uint8_t on) {
  if (TVaultCore* w = Worker()) w->LongCatch.store(on != 0);
}

PLATFORM_EXPORT int ClosePort() {
  TVaultCore* w = Worker();
  if (w == nullptr) return 0;
  const TVaultCore::TRequestPtr request = w->RequestClose();
  TVaultCore::TOutcomeView view = w->WaitEnded(request, kPortWaitMs);
  // Given up: taken back, so that it closes nothing after the caller was
  // told that nothing was closed. A close the worker has just begun ends
  // within its own bounds.
  if (!view.Ended() && !w->Withdraw(request)) view = w->WaitEnded(request, kPortWaitMs);
  // Up to here a start asked by another caller went with this close.
  w->CloseAnswered();
  return view.outcome == TVaultCore::TOutcome::Done ? 1 : 0;
}

PLATFORM_EXPORT int OpenPort() {
  TVaultCore* w = Worker();
  if (w == nullptr) return 0;
  if (!w->OpenPortFromCaller(kPortWaitMs)) return 0;
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    // The catch has begun; a worker that already got through it to the
    // connection has passed there too.
    const int s = w->State.load();
    if (s == ST_SEND_CATCH || s == ST_BOOTER_HELLO || s == ST_BOOTER_READY) return 1;
    // A close came after the open: no catch follows.
    if (s == ST_CLOSE_PORT || s == ST_FINISHED || s == ST_FAILED) return 0;
    if (platform::GetTickCount() - start >= kPortWaitMs) return 0;
    platform::Sleep(1);
  }
}

PLATFORM_EXPORT int StartFmw() {
  TVaultCore* w = Worker();
  return w ? w->StartFirmware() : -1;
}

PLATFORM_EXPORT int WriteDefaultsString(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9,
                                        int a10, int a11, int a12, std::string s13, std::string s14) {
  TVaultCore* w = Worker();
  if (w == nullptr) return -1111;
  return w->WriteDefaults(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, s13, s14);
}

PLATFORM_EXPORT int WriteDefaults(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10,
                                  int a11, int a12, const char* s13, const char* s14) {
  TVaultCore* w = Worker();
  if (w == nullptr) return -1111;
  if (s13 == nullptr || s14 == nullptr) return -2222;
  return w->WriteDefaults(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, std::string(s13), std::string(s14));
}

PLATFORM_EXPORT int GetDefaultsString(int* a1, int* a2, int* a3, int* a4, int* a5, int* a6, int* a7, int* a8,
                                      int* a9, int* a10, int* a11, int* a12, std::string* s13, std::string* s14) {
  TVaultCore* w = Worker();
  if (w == nullptr) return -1111;
  if (!a1 || !a2 || !a3 || !a4 || !a5 || !a6 || !a7 || !a8 || !a9 || !a10 || !a11 || !a12 || !s13 || !s14) return -2;
  return w->ReadDefaults(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, s13, s14);
}

PLATFORM_EXPORT int GetDefaults(int* a1, int* a2, int* a3, int* a4, int* a5, int* a6, int* a7, int* a8, int* a9,
                                int* a10, int* a11, int* a12, char* s13, char* s14) {
  if (s13 == nullptr) return -99913;
  if (s14 == nullptr) return -99914;
  TVaultCore* w = Worker();
  if (w == nullptr) return -1111;
  if (!a1 || !a2 || !a3 || !a4 || !a5 || !a6 || !a7 || !a8 || !a9 || !a10 || !a11 || !a12) return -2;
  std::string t13;
  std::string t14;
  const int r = w->ReadDefaults(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, &t13, &t14);
  if (r == 1) {
    CopyDefaultsText(s13, t13);
    CopyDefaultsText(s14, t14);
  }
  return r;
}

PLATFORM_EXPORT int UpdateFirmwareChar(const char* path) {
  TVaultCore* w = Worker();
  if (w == nullptr) return -1;
  return w->StartUpdate(path == nullptr ? std::string() : std::string(path));
}

PLATFORM_EXPORT int UpdateFirmware(std::string path) {
  TVaultCore* w = Worker();
  return w ? w->StartUpdate(path) : -1;
}

PLATFORM_EXPORT int UpdateFirmwareExtended(std::string path, int fileType) {
  TVaultCore* w = Worker();
  return w ? w->StartUpdateExtended(path, fileType) : -1;
}

PLATFORM_EXPORT int UpdateFirmwareNX90(std::string path, int moduleType) {
  TVaultCore* w = Worker();
  if (w == nullptr) return -1;
  switch (moduleType) {
    case MODULE_ETHERNET_IP:
    case MODULE_ETHERCAT:
    case MODULE_POWERLINK:
    case MODULE_PROFINET:
    case MODULE_SERCOS:
      return w->StartUpdateNX90(path, moduleType);
    default:
      return -2;
  }
}

PLATFORM_EXPORT int GetUpdateResult() { return UpdateResults.Last().value_or(0); }

PLATFORM_EXPORT int GetUpdateProgress() {
  TVaultCore* w = Worker();
  return w ? w->UpdateProgress() : -1;
}

PLATFORM_EXPORT int UpdateFirmwareBlocking(std::string path, int moduleType, int fileType) {
  TVaultCore* w = Worker();
  if (w == nullptr) return -1;
  if (!platform::FileExists(path)) return 16;
  TVaultCore::TRequestPtr request;
  int started = 0;
  if (fileType == MOTOR_FIRMWARE || fileType == APP_COM_FIRMWARE || fileType == ALL_FILE_TYPES) {
    started = moduleType == -1 ? w->StartUpdateExtended(path, fileType, &request)
                               : w->StartUpdateNX90(path, moduleType, &request);
  } else if (fileType == kClassicFileType) {
    started = w->StartUpdate(path, &request);
  } else {
    return -4;
  }
  if (started < 0) return started;

  int last = -1;
  std::uint32_t lastSteps = w->StepsDone();
  std::uint32_t lastChange = platform::GetTickCount();
  bool gaveUp = false;
  std::uint32_t gaveUpAt = 0;
  for (;;) {
    if (!gaveUp && platform::GetTickCount() - lastChange >= kBlockingStallMs) {
      // Given up: a start the worker has not taken must not run later,
      // unasked; one it runs is cut before its next erase area, block or
      // Modbus request reaches the motor, or at the end of the worker's pass.
      if (w->Withdraw(request)) return kStallResult;
      if (w->Cancel(request)) {
        gaveUp = true;
        gaveUpAt = platform::GetTickCount();
      } else {
        // A flash under way is the device's: the download ends within the
        // limits of its flash wait, and the call with it.
        lastChange = platform::GetTickCount();
      }
    }
    // A download runs within one pass and may outlast the wait for its
    // cut; it is cut when it ends, and leaves 47 then.
    if (gaveUp && platform::GetTickCount() - gaveUpAt >= kBlockingStallMs) return kStallResult;
    platform::Sleep(kBlockingPollMs);
    const int value = w->UpdateProgress();
    // The progress value counts written blocks only and stands still while
    // the areas are erased, each of which may take seconds: every step the
    // worker completes shows that the update moves.
    const std::uint32_t steps = w->StepsDone();
    if (value != last || steps != lastSteps) lastChange = platform::GetTickCount();
    last = value;
    lastSteps = steps;
    // The update's own end, whatever the progress shows: 0 when it left no
    // code, else the last code of its run.
    const TVaultCore::TOutcomeView view = w->OutcomeOf(request);
    if (view.Ended()) return view.code;
  }
}

PLATFORM_EXPORT int UpdateBooter(std::string path) {
  TVaultCore* w = Worker();
  return w ? w->UpdateBooter(path) : -1;
}

PLATFORM_EXPORT int GetUpdateProgressFPGALoad() {
  TVaultCore* w = Worker();
  return w ? w->FpgaProgress.load() : -1;
}

PLATFORM_EXPORT void SetUpdateBaudrate(unsigned index) {
  if (TVaultCore* w = Worker()) w->UpdateBaudIndex.store(index <= 8 ? static_cast<int>(index) : 4);
}

PLATFORM_EXPORT int SendCustomCommand(std::uint8_t command, const std::uint8_t* data, int length) {
  TVaultCore* w = Worker();
  if (w == nullptr) return 0;
  if (length < 0 || (length > 0 && data == nullptr)) return 0;
  return w->SendCustomCommand(command, data, length) ? 1 : 0;
}

PLATFORM_EXPORT int GetFlashData(std::string path, int* start, int* length, int* done) {
  TVaultCore* w = Worker();
  if (w == nullptr || start == nullptr || length == nullptr || done == nullptr || *length == 0) return -1;
  return w->ReadFlashData(path, start, length, done);
}

PLATFORM_EXPORT void SetMotorAddress(std::uint8_t address) {
  if (TVaultCore* w = Worker()) w->MotorAddress.store(address);
}

PLATFORM_EXPORT void SetG3SearchFlag(std::uint8_t flag) { FirmwareSearchFlag.store(flag); }
