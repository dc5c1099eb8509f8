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

int TVexLoad::SendArmImage(int, int) { RoadNotAvailable("The ARM image transfer"); }
int TVexLoad::SendFpgaImage(int) { RoadNotAvailable("The FPGA image transfer"); }
int TVexLoad::MonitorMax10(int) { RoadNotAvailable("The FPGA programming watch"); }
