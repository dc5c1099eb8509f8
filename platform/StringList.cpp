/*
 * Keeps lines of 8-bit text in a vector guarded by one mutex, and every call holds that lock for
 * its whole body. SaveToFile works from a copy taken through Lines and writes the file outside the
 * lock.
 */
#include "platform/StringList.h"

#include <cstdio>

namespace platform {

void TStringList::Add(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(line);
}

void TStringList::AddStrings(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.insert(lines_.end(), lines.begin(), lines.end());
}

void TStringList::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

std::size_t TStringList::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_.size();
}

std::string TStringList::Strings(std::size_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  // An index at or past the end gives an empty string instead of failing: index 3 of a 3-line list
  // returns "".
  return index < lines_.size() ? lines_[index] : std::string();
}

std::vector<std::string> TStringList::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

bool TStringList::SaveToFile(const std::string& path) const {
  // Copying first keeps the lock free during file I/O, so other threads can add lines meanwhile,
  // and the file shows the list as of this copy.
  std::vector<std::string> copy = Lines();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (const std::string& line : copy) {
    // A failed write does not stop the loop: later lines are still tried, and the result is false.
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fwrite("\r\n", 1, 2, f) != 2) ok = false;
  }
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace platform
