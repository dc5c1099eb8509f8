// Records the loader's status messages, as the console's window procedure
// would receive them, for tests that look at the statuses a road reported.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "loader/Tvexload.h"

namespace fwtest {

using StatusList = std::vector<std::pair<int, std::intptr_t>>;

class StatusRecorder {
 public:
  LoaderStatusSink Sink() {
    return [this](int, unsigned message, int code, std::intptr_t value) {
      if (message != MSG_LOADER_STATUS) return;
      std::lock_guard<std::mutex> guard(lock_);
      list_.emplace_back(code, value);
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
  // The value of the last status with this code, or -1.
  std::intptr_t Last(int code) const {
    const auto v = Values(code);
    return v.empty() ? -1 : v.back();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    list_.clear();
  }

 private:
  mutable std::mutex lock_;
  StatusList list_;
};

}  // namespace fwtest
