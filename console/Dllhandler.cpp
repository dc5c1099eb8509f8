#include "console/Dllhandler.h"

#include <cstdio>
#include <exception>

#include "platform/Files.h"

std::u16string TStringConverter::ToWide(const std::string& text) const {
  std::u16string wide;
  wide.reserve(text.size());
  for (unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
  return wide;
}

std::string TStringConverter::ToUtf8(const std::u16string& text) const {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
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
  std::size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return path;
  return path.substr(0, cut);
}

std::string GetProgramFolder() {
  std::u16string wide = GetProgramFolderWide();
  std::string folder;
  folder.reserve(wide.size());
  for (char16_t c : wide) folder.push_back(static_cast<char>(c & 0xFF));
  return folder;
}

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
  entry = reinterpret_cast<Fn>(platform::ModuleSymbol(module, name));
  return entry != nullptr;
}
}  // namespace

int TUpdateLibrary::Bind() {
  try {
    std::string file = GetProgramFolder() + platform::PathSeparator + platform::LibraryFileName("Paramvault");
    if (!module) {
      module = platform::LoadModule(file);
      if (!module) return -1;
    }
    // The version and baud-rate exports are optional: an older library without them still updates.
    Lookup(module, "GetDLLVersion", GetDLLVersion);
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
  ClearEntryPoints();
  if (module) platform::FreeModule(module);
  module = nullptr;
}

int TUpdateLibrary::PollProgress(int, int*) { return -1; }

int TUpdateLibrary::RunLibraryUpdate(const std::u16string&, int, int, int) {
  // The road needs every entry point it calls; without the library it ends at once.
  std::printf("Update library not available: %s%c%s\n", GetProgramFolder().c_str(), platform::PathSeparator,
              platform::LibraryFileName("Paramvault").c_str());
  return 112;
}
