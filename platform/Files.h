#pragma once
// File-system queries. Paths are bytes and pass through unchanged.
#include <cstdint>
#include <string>

namespace platform {

constexpr char PathSeparator = '/';

// A file (not a folder) of that name exists; links are followed.
bool FileExists(const std::string& path);
// Size of a regular file, or -1.
std::int64_t FileSize(const std::string& path);
// The current folder, without a trailing separator (empty on failure).
std::string GetCurrentDir();
bool IsAbsolutePath(const std::string& path);
// Full path of the running program (empty on failure).
std::string ProgramPath();
// Makes a new folder with a unique name in the system's temporary folder,
// named prefix + random characters; its path, or empty on failure.
std::string MakeTempDir(const std::string& prefix);

}  // namespace platform
