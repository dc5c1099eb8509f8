/*
 * Babbler starts a thread in its constructor that writes one fixed 64-byte chunk to the
 * pseudo-terminal about every half millisecond and counts the bytes taken, until Stop or the
 * destructor joins it.
 */
#pragma once
// A peer that keeps talking: writes chunks to the master end of a
// pseudo-terminal until stopped.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/Pty.h"

class Babbler {
 public:
  explicit Babbler(platform::PseudoTerminal& pty) : pty_(pty) {
    thread_ = std::thread([this] {
      std::uint8_t chunk[64];
      // The chunk holds bytes 0x40 up to 0x7F, the same on every write.
      for (std::size_t i = 0; i < sizeof(chunk); ++i) chunk[i] = static_cast<std::uint8_t>(0x40 + i);
      while (!stop_.load()) {
        int r = pty_.WriteSome(chunk, sizeof(chunk));
        // A failed or zero-length write adds nothing to the count.
        if (r > 0) written_.fetch_add(static_cast<std::size_t>(r));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~Babbler() { Stop(); }
  Babbler(const Babbler&) = delete;
  Babbler& operator=(const Babbler&) = delete;
  void Stop() {
    stop_.store(true);
    // A second Stop finds the thread no longer joinable and returns at once.
    if (thread_.joinable()) thread_.join();
  }
  std::size_t Written() const { return written_.load(); }

 private:
  platform::PseudoTerminal& pty_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};
