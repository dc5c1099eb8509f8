/*
 * Resolves a COM<n> port number to a device path, taking a non-empty COM<n> environment variable
 * first and /dev/ttyS<n-1> otherwise, and sets or clears that variable.
 */
#include "platform/PortNames.h"

#include <cstdlib>

namespace platform {

std::string DevicePathForPort(int port) {
  if (port < 1) return std::string();
  std::string name = "COM" + std::to_string(port);
  if (const char* mapped = std::getenv(name.c_str())) {
    // A variable that is set but empty counts as unset.
    if (*mapped) return mapped;
  }
  // Numbering shifts by one: port 1 gives /dev/ttyS0 and port 4 gives /dev/ttyS3.
  return "/dev/ttyS" + std::to_string(port - 1);
}

bool MapPortToDevice(int port, const std::string& path) {
  return setenv(("COM" + std::to_string(port)).c_str(), path.c_str(), 1) == 0;
}

void UnmapPort(int port) { unsetenv(("COM" + std::to_string(port)).c_str()); }

}  // namespace platform
