#pragma once
// A whole file as the tests compare it: its bytes as they are, no line ending
// translated; empty when the file cannot be read.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fwtest {

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a text, without their ends; a last line without an end counts too.
inline std::vector<std::string> Lines(const std::string& text, const std::string& eol = "\n") {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find(eol, from);
    if (end == std::string::npos) {
      out.push_back(text.substr(from));
      break;
    }
    out.push_back(text.substr(from, end - from));
    from = end + eol.size();
  }
  return out;
}

}  // namespace fwtest
