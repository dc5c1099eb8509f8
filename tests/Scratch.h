#pragma once
// A scratch folder of a unique name for one test, removed with everything in
// it when the test ends; two runs on one machine never share one.
#include <filesystem>
#include <string>

#include "platform/Files.h"

namespace fwtest {

struct ScratchDir {
  explicit ScratchDir(const std::string& prefix) : path(platform::MakeTempDir(prefix)) {}
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool Ok() const { return !path.empty(); }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }

  std::filesystem::path path;
};

}  // namespace fwtest
