// Work of the worker that is built elsewhere: the package readers and the
// classic update steps. Until then each member fails with a result its
// callers read as a failure, and says so in the message log; none of them
// touches the motor.
#include <string>

#include "library/Tvaultcore.h"
#include "platform/Files.h"

int TVaultCore::NotBuilt(const char* what, int result) const {
  ModbusNB::MessageLog.Add(std::wstring(L"TVaultCore::") + std::wstring(what, what + std::char_traits<char>::length(what)) +
                           L" is not available in this build");
  return result;
}

// The classic update: "package unusable", so no classic command is given.
int TVaultCore::StartUpdate(const std::string& path) {
  if (!platform::FileExists(path)) return -1;
  return NotBuilt("StartUpdate", -112);
}
int TVaultCore::LoadPackage(const std::string&) { return NotBuilt("LoadPackage", PKG_FAILED); }
int TVaultCore::ParsePackageVersion(const std::string&) { return NotBuilt("ParsePackageVersion", PKG_FAILED); }
// "Package unreadable": no version word.
int TVaultCore::ReadPackageVersion(const std::string& path, std::uint32_t* version) {
  if (version != nullptr) *version = 0;
  if (!platform::FileExists(path)) return -9;
  return NotBuilt("ReadPackageVersion", -8);
}
int TVaultCore::ReadPackageVersionText(const std::string& path, std::string*) {
  if (!platform::FileExists(path)) return -9;
  return NotBuilt("ReadPackageVersionText", -8);
}
int TVaultCore::EraseBlocks() { return NotBuilt("EraseBlocks", -101); }
int TVaultCore::WriteDataBlocks() { return NotBuilt("WriteDataBlocks", -1); }
int TVaultCore::WriteEppDataBlocks() { return NotBuilt("WriteEppDataBlocks", -1); }
int TVaultCore::WriteEppBlock(std::uint32_t, const std::uint8_t*, int) { return NotBuilt("WriteEppBlock", -1); }
