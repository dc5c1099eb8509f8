#pragma once
// Loading a shared library by its full path.
#include <string>

namespace platform {

using ModuleHandle = void*;

// File name of a library of ours on this platform: "libName.so" or "Name.dll".
std::string LibraryFileName(const std::string& baseName);
// nullptr when the file cannot be loaded.
ModuleHandle LoadModule(const std::string& fullPath);
void* ModuleSymbol(ModuleHandle module, const char* name);
void FreeModule(ModuleHandle module);

}  // namespace platform
