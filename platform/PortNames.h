#pragma once
#include <string>

namespace platform {

// COM<n> names a device path: the environment variable COM<n> when it is set
// (for example COM4=/dev/ttyUSB0), else /dev/ttyS<n-1>. Empty for n < 1.
std::string DevicePathForPort(int port);

// Maps COM<n> to a device path for this process and the programs it starts,
// or drops the mapping again; for tests and simulators. False when refused.
bool MapPortToDevice(int port, const std::string& path);
void UnmapPort(int port);

}  // namespace platform
