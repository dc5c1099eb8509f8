#pragma once
// The path of a program that the build puts beside the tests. Built by
// appending rather than with operator+ on a temporary, which GCC 12 takes
// for an out-of-bounds copy at -O2.
#include <string>

namespace fwtest {

inline std::string BuiltProgram(const char* name) {
  std::string path = FW_BIN_DIR;
  path += '/';
  path += name;
  return path;
}

}  // namespace fwtest
