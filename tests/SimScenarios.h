#pragma once
// Simulated motors that the tests of the library and those of its hosts set
// up alike.
#include "sim/Simmotor.h"

namespace fwtest {

// A type-2 bootloader of the version given, already listening at 19200 baud.
inline sim::Scenario WaitingBooter(int version) {
  sim::Scenario sc;
  sc.bootloaderType = 2;
  sc.booterVersion = version;
  sc.startInBootloader = true;
  return sc;
}

}  // namespace fwtest
