#pragma once
// Stand-in for the run-time library's string list: lines of 8-bit text.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class TStringList {
 public:
  void Add(const std::string& line);
  void AddStrings(const std::vector<std::string>& lines);
  void Clear();
  std::size_t Count() const;
  std::string Strings(std::size_t index) const;
  // A copy of every line, taken under the list's lock.
  std::vector<std::string> Lines() const;
  // Writes every line followed by CR LF, no byte-order mark; false on failure.
  bool SaveToFile(const std::string& path) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace platform
