/*
 * Thin POSIX wrappers for file queries. Each reports failure as false, -1 or an empty string
 * instead of throwing, and the stat-based ones count a folder as no file.
 */
#include "platform/Files.h"

#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace platform {

bool FileExists(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::string GetCurrentDir() {
  std::vector<char> buf(PATH_MAX + 1);
  if (!getcwd(buf.data(), buf.size())) return std::string();
  std::string dir(buf.data());
  // Strips one trailing separator but keeps the root "/" as it is.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink does not end the text with a null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string MakeTempDir(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the system's temporary folder cannot be found.
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six Xs inside pattern's own buffer, so pattern afterwards holds the
  // created folder's path.
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

}  // namespace platform
