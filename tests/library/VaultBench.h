#pragma once
// Test equipment of the tests of the library's worker: a simulated motor on
// COM<Port> and a worker on that port, bounded waits for the worker's state,
// and the defaults read with its twelve numbers in one array.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/SimScenarios.h"
#include "tests/Wait.h"

namespace vaulttest {

using Bytes = std::vector<std::uint8_t>;

template <int Port>
class Worker {
 public:
  explicit Worker(const sim::Scenario& sc) : motor_(sc) {}
  ~Worker() {
    core_.reset();
    motor_.Stop();
    platform::UnmapPort(Port);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the motor and the worker's thread; `setUp` sets what the thread
  // reads as it starts.
  bool Start(const std::function<void(TVaultCore&)>& setUp = nullptr) {
    if (!motor_.Start() || !platform::MapPortToDevice(Port, motor_.SlavePath())) return false;
    core_ = std::make_unique<TVaultCore>(Port);
    if (setUp) setUp(*core_);
    core_->Start();
    return true;
  }
  // Opens the port as a caller does and waits (clock ms) until the worker
  // has the bootloader's answer.
  bool Connect(std::uint32_t ms) { return core_->OpenPortFromCaller(2000) && WaitState({ST_BOOTER_READY}, ms); }

  sim::SimMotor& Motor() { return motor_; }
  TVaultCore& Core() { return *core_; }
  void Stop() { core_.reset(); }

  // Waits (clock ms) until the state word reads one of the states.
  bool WaitState(std::vector<int> states, std::uint32_t ms) {
    return fwtest::WaitFor(
        [&] { return std::find(states.begin(), states.end(), core_->State.load()) != states.end(); }, ms);
  }
  // Moves the worker from `from` to `to` as the worker itself would. The worker
  // may leave `from` between a look and the move (a greeting that a loaded
  // machine delays makes it reconnect), so the move is tried until it lands.
  bool MoveState(int from, int to, std::uint32_t ms) {
    return fwtest::WaitFor(
        [&] {
          int expected = from;
          return core_->State.compare_exchange_strong(expected, to);
        },
        ms);
  }
  // The frames the motor took whose first byte is `first`, in order.
  std::vector<sim::FrameRecord> Frames(std::uint8_t first) const {
    std::vector<sim::FrameRecord> out;
    for (const auto& f : motor_.Frames()) {
      if (f.first == first) out.push_back(f);
    }
    return out;
  }

 private:
  sim::SimMotor motor_;
  std::unique_ptr<TVaultCore> core_;
};

inline void PutWord(Bytes& b, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline int ReadDefaultsInto(TVaultCore& core, int (&a)[12], std::string& s13, std::string& s14) {
  return core.ReadDefaults(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11], &s13,
                           &s14);
}

}  // namespace vaulttest
