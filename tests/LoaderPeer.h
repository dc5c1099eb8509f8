#pragma once
// Test equipment of the loader tests: a pseudo-terminal whose slave side is
// mapped to a COM number, and a scripted peer thread that plays the motor on
// the master side: it waits for each expected request and answers it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "platform/Pty.h"

namespace loadertest {

using Bytes = std::vector<std::uint8_t>;

constexpr int kTestPort = 41;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A motor telegram: command three times, fields with complements, end sync.
inline Bytes Telegram(std::uint8_t command, const Bytes& fields) {
  Bytes out(3, command);
  for (std::uint8_t f : fields) {
    out.push_back(f);
    out.push_back(static_cast<std::uint8_t>(255 - f));
  }
  out.push_back(0xAA);
  out.push_back(0xAA);
  return out;
}

// A bootloader frame with its checksum; first is the whole first byte.
inline Bytes Frame(std::uint8_t first, Bytes data = {}) {
  Bytes out{first, static_cast<std::uint8_t>(data.size())};
  unsigned sum = first + static_cast<unsigned>(data.size());
  for (std::uint8_t b : data) {
    out.push_back(b);
    sum += b;
  }
  out.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256));
  return out;
}

// One step of a peer script: once `trigger` has arrived (after the previous
// step's trigger), wait delayMs real milliseconds and write `reply`.
struct PeerStep {
  Bytes trigger;
  Bytes reply;
  int delayMs = 0;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(platform::PseudoTerminal& pty) : pty_(pty) {}
  ~ScriptedPeer() { Stop(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void Start(std::vector<PeerStep> steps) {
    Stop();
    steps_ = std::move(steps);
    {
      std::lock_guard<std::mutex> guard(lock_);
      received_.clear();
    }
    stepsDone_ = 0;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  // Ends the peer after it has taken in what the line still holds.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  Bytes Received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }
  std::size_t StepsDone() const { return stepsDone_.load(); }

  // How often `pattern` occurs in what has been received.
  std::size_t Count(const Bytes& pattern) const {
    Bytes r = Received();
    std::size_t n = 0;
    auto it = r.begin();
    while ((it = std::search(it, r.end(), pattern.begin(), pattern.end())) != r.end()) {
      ++n;
      ++it;
    }
    return n;
  }

 private:
  void TakeIn(int timeoutMs) {
    std::uint8_t buffer[4096];
    if (!pty_.WaitReadable(static_cast<std::uint32_t>(timeoutMs))) return;
    int got = pty_.ReadSome(buffer, sizeof buffer);
    if (got > 0) {
      std::lock_guard<std::mutex> guard(lock_);
      received_.insert(received_.end(), buffer, buffer + got);
    }
  }

  void Run() {
    std::size_t matchFrom = 0;
    std::size_t step = 0;
    while (!stop_) {
      while (step < steps_.size()) {
        const PeerStep& s = steps_[step];
        std::size_t end = 0;
        {
          std::lock_guard<std::mutex> guard(lock_);
          auto from = received_.begin() + static_cast<std::ptrdiff_t>(std::min(matchFrom, received_.size()));
          auto it = std::search(from, received_.end(), s.trigger.begin(), s.trigger.end());
          if (it == received_.end() && !s.trigger.empty()) break;
          end = static_cast<std::size_t>(it - received_.begin()) + s.trigger.size();
        }
        matchFrom = end;
        if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
        if (!s.reply.empty()) pty_.Write(s.reply);
        ++step;
        stepsDone_ = step;
      }
      TakeIn(2);
    }
    // What is already on its way still counts as received.
    for (int i = 0; i < 5; ++i) TakeIn(1);
  }

  platform::PseudoTerminal& pty_;
  std::vector<PeerStep> steps_;
  mutable std::mutex lock_;
  Bytes received_;
  std::atomic<std::size_t> stepsDone_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A pseudo-terminal mapped to COM<kTestPort>.
struct MappedPty {
  platform::PseudoTerminal pty;
  bool ok = false;
  MappedPty() {
    ok = pty.Create();
    if (ok) ok = platform::MapPortToDevice(kTestPort, pty.SlavePath());
  }
};

// Restores the normal clock when a test that sped it up ends, however it ends.
struct ClockScaleGuard {
  ~ClockScaleGuard() { platform::SetClockScale(1.0); }
};

}  // namespace loadertest
