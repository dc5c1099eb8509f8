#pragma once
// Simulated motors that the tests of the library and those of its hosts set
// up alike.
#include "loader/shared/Packagefile.h"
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

// What a package for a motor carries: its program data blocks and its firmware id.
struct ProgramFor {
  std::uint16_t dataType = TYPE_DATA;
  std::uint32_t firmwareId = 0x0042;  // kind 0: booter type 2 reads no motor type for it
};

// A type-2 bootloader of version 50 whose defaults record names motor type
// 12, which booter type 2's checks read before anything is erased; and the
// program such a motor takes.
inline ProgramFor KeepsItsDefaultsRecord(sim::Scenario& sc) {
  sc.booterVersion = 50;
  sc.defaultsRecord = sim::DefaultsRecordKind::Current;
  sc.motorType = 12;
  return ProgramFor{TYPE_RM4, 0x00038000u};  // kind 2, code 3
}

}  // namespace fwtest
