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
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/Scratch.h"
#include "tools/Packagebuilder.h"

namespace roadtest {

using StatusList = std::vector<std::pair<int, std::intptr_t>>;

class StatusRecorder {
 public:
  LoaderStatusSink Sink() {
    return [this](int, unsigned message, int code, std::intptr_t value) {
      if (message != MSG_LOADER_STATUS) return;
      std::lock_guard<std::mutex> guard(lock_);
      list_.emplace_back(code, value);
      cond_.notify_all();
    };
  }
  StatusList List() const {
    std::lock_guard<std::mutex> guard(lock_);
    return list_;
  }
  // The values reported with one code, in order.
  std::vector<std::intptr_t> Values(int code) const {
    std::vector<std::intptr_t> out;
    for (const auto& s : List()) {
      if (s.first == code) out.push_back(s.second);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    list_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cond_;
  StatusList list_;
};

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
