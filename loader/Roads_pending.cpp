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

void TVexLoad::RunNetxState(int netxState) {
  RoadNotAvailable(("The netX road (state " + std::to_string(netxState) + ")").c_str());
}
int TVexLoad::PrepareModule() { RoadNotAvailable("The module road (prepare)"); }
int TVexLoad::TransferModule() { RoadNotAvailable("The module road (transfer)"); }
