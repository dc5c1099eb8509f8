// Work of the worker that is built elsewhere: the package readers and the
// classic update steps, and the caller-side jobs (defaults, flash reading,
// booter update, custom command). Until then each member fails with a
// result its callers read as a failure, and says so in the message log;
// none of them touches the motor.
#include <string>

#include "library/Tvaultcore.h"
#include "platform/Files.h"

int TVaultCore::NotBuilt(const char* what, int result) const {
  ModbusNB::MessageLog.Add(std::wstring(L"TVaultCore::") + std::wstring(what, what + std::char_traits<char>::length(what)) +
                           L" is not available in this build");
  return result;
}

int TVaultCore::WriteDefaults(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10, int a11,
                              int a12, std::string s13, std::string s14) {
  return WriteDefaultsRecord(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, &s13, &s14);
}
// "Any other failure while writing"; nothing is erased or written.
int TVaultCore::WriteDefaultsRecord(int, int, int, int, int, int, int, int, int, int, int, int, std::string*,
                                    std::string*) {
  return NotBuilt("WriteDefaultsRecord", -911);
}
// "Any failure while reading"; the outputs stay as they are.
int TVaultCore::ReadDefaults(int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, std::string*,
                             std::string*) {
  return NotBuilt("ReadDefaults", -2);
}
int TVaultCore::ReadFlashData(const std::string&, int*, int*, int*) { return NotBuilt("ReadFlashData", -2); }
int TVaultCore::UpdateBooter(const std::string&) { return NotBuilt("UpdateBooter", -911); }
bool TVaultCore::SendCustomCommand(std::uint8_t, const std::uint8_t*, int) {
  return NotBuilt("SendCustomCommand", 0) != 0;
}
