#include "platform/Module.h"

#include <dlfcn.h>

namespace platform {

std::string LibraryFileName(const std::string& baseName) { return "lib" + baseName + ".so"; }

ModuleHandle LoadModule(const std::string& fullPath) {
  // A full path only: dlopen must never search the library path for our module.
  if (fullPath.find('/') == std::string::npos) return nullptr;
  return dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ModuleSymbol(ModuleHandle module, const char* name) {
  if (!module) return nullptr;
  return dlsym(module, name);
}

void FreeModule(ModuleHandle module) {
  if (module) dlclose(module);
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string path = info.dli_fname;
  // A relative name (the main program, seen from some loaders) is no full path.
  if (path.empty() || path[0] != '/') return std::string();
  return path;
}

}  // namespace platform
