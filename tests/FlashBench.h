#pragma once
// Test equipment of the flash road tests: a simulated motor with COM<n> on
// its line, the program's port, a real loader on it with a package written to
// a scratch folder, and a log of every notification the loader sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/Scratch.h"
#include "tools/Packagebuilder.h"

namespace fwtest {

using StatusList = std::vector<std::pair<int, std::intptr_t>>;

class NoticeLog {
 public:
  LoaderStatusSink Sink() {
    return [this](int, unsigned message, int code, std::intptr_t value) {
      std::lock_guard<std::mutex> guard(lock_);
      if (message == MSG_LOADER_STATUS) {
        statuses_.emplace_back(code, value);
      } else if (message == MSG_LOADER_INFO) {
        infos_.emplace_back(code, std::string(reinterpret_cast<const char*>(value)));
      }
    };
  }
  StatusList Statuses() const {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
  }
  std::vector<std::pair<int, std::string>> Infos() const {
    std::lock_guard<std::mutex> guard(lock_);
    return infos_;
  }
  // The values of every status of that code, in order.
  std::vector<std::intptr_t> Values(int code) const {
    std::vector<std::intptr_t> v;
    for (const auto& s : Statuses()) {
      if (s.first == code) v.push_back(s.second);
    }
    return v;
  }

 private:
  mutable std::mutex lock_;
  StatusList statuses_;
  std::vector<std::pair<int, std::string>> infos_;
};

// Opens what the road and the checks keep to themselves.
class OpenLoad : public TVexLoad {
 public:
  OpenLoad(TSerCom* port, NoticeLog& log) : TVexLoad(0, port, log.Sink()) {}
  ~OpenLoad() override { StopThread(); }
  using TVexLoad::errorCode;
  using TVexLoad::HeaderFixDone;
  using TVexLoad::RunCompatibilityChecks;
};

inline bool StartOnPort(sim::SimMotor& m, int port) {
  if (!m.Start()) return false;
  return platform::MapPortToDevice(port, m.SlavePath());
}

struct FlashBench {
  FlashBench(const sim::Scenario& sc, int comPort)
      : motor(sc), started(StartOnPort(motor, comPort)), scratch("fw_flash_"), port(comPort, 19200, 8192),
        loader(&port, log) {}

  // Writes the package and loads it into the loader.
  void Load(const fwtools::PackageBuilder& package) {
    const std::string path = (scratch / "package.zpk").string();
    ASSERT_TRUE(package.WriteFile(path));
    ASSERT_NO_THROW(loader.LoadPackage(path));
  }
  // Runs the loader's thread to its end (bounded, clock milliseconds).
  bool Run(std::uint32_t timeoutMs = 120000) {
    loader.Start();
    loader.SetCatchMode();
    return loader.WaitFor(timeoutMs);
  }

  sim::SimMotor motor;
  bool started;
  ScratchDir scratch;
  TSerCom port;
  NoticeLog log;
  OpenLoad loader;
};

}  // namespace fwtest
