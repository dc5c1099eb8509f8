#pragma once
// Test equipment of the netX and module road tests: a simulated motor on
// COM<port>, the program's port, a loader with a package from a scratch
// folder, and a recorder of its status reports.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loader/Tvexload.h"
#include "tests/StatusRecorder.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/Scratch.h"
#include "tools/Packagebuilder.h"

namespace roadtest {

using fwtest::StatusList;

using fwtest::StatusRecorder;

// A loader whose road operations the tests may call one by one.
class RoadLoad : public TVexLoad {
 public:
  RoadLoad(TSerCom* port, StatusRecorder& recorder) : TVexLoad(0, port, recorder.Sink()) {}
  ~RoadLoad() override { StopThread(); }
  using TVexLoad::blocks;
  using TVexLoad::PrepareModule;
  using TVexLoad::RunNetxState;
  using TVexLoad::TransferModule;
};

// The motor, the program's port at 19200 baud on COM<port>, and a loader on it.
struct RoadBench {
  RoadBench(const sim::Scenario& sc, int comPort)
      : motor(sc), started(Start(motor, comPort)), port(comPort, 9600, 8192), loader((PrepPort(port), &port), status) {}

  // Loads a package written to the scratch folder into the loader.
  bool Load(const fwtools::PackageBuilder& package) {
    const std::string file = (dir / "package.zpk").string();
    if (!dir.Ok() || !package.WriteFile(file)) return false;
    loader.LoadPackage(file);
    return true;
  }
  // Runs the whole thread to its end (clock milliseconds).
  bool Run(std::uint32_t timeoutMs) {
    loader.Start();
    return loader.WaitFor(timeoutMs);
  }

  static bool Start(sim::SimMotor& m, int comPort) {
    return m.Start() && platform::MapPortToDevice(comPort, m.SlavePath());
  }
  // As the console does: the port at 19200 baud before the loader opens it.
  static void PrepPort(TSerCom& p) { p.SetBaudRate(19200); }

  sim::SimMotor motor;
  bool started;
  TSerCom port;
  StatusRecorder status;
  RoadLoad loader;
  fwtest::ScratchDir dir{"fw_road_"};
};

}  // namespace roadtest
