// The update roads whose work is not part of this build. Each state that
// needs one of them fails the run with a TErr that says so, so that a run
// never reports an update it did not make.
#include <string>

#include "loader/Tvexload.h"

namespace {
[[noreturn]] void RoadNotAvailable(const char* road) {
  throw TErr(0, std::string(road) + " is not available in this build");
}
}  // namespace

void TVexLoad::RunCompatibilityChecks() { RoadNotAvailable("The firmware compatibility check"); }
void TVexLoad::TestConnection() { RoadNotAvailable("The connection test of the flash road"); }
void TVexLoad::EraseBlocks() { RoadNotAvailable("The flash erase of the flash road"); }
void TVexLoad::WriteDataBlocks() { RoadNotAvailable("The data block writer of the flash road"); }
void TVexLoad::WriteEppDataBlocks() { RoadNotAvailable("The EPP block writer of the flash road"); }
void TVexLoad::StartApplication() { RoadNotAvailable("The application start of the flash road"); }
void TVexLoad::RunNetxState(int netxState) {
  RoadNotAvailable(("The netX road (state " + std::to_string(netxState) + ")").c_str());
}
int TVexLoad::PrepareModule() { RoadNotAvailable("The module road (prepare)"); }
int TVexLoad::TransferModule() { RoadNotAvailable("The module road (transfer)"); }
