#include <string>
#include <vector>

#include "console/Frontend.h"

int main(int argc, char** argv) {
  // Arguments are bytes and reach the file system unchanged.
  std::vector<std::string> args(argv, argv + argc);
  return FlashwrightMain(args);
}
