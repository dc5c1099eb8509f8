#pragma once
// Loading a shared library by its full path.
#include <string>

// Marks a function of a shared library as exported under its plain name;
// everything else of the library stays hidden.
#define PLATFORM_EXPORT extern "C" __attribute__((visibility("default")))

namespace platform {

using ModuleHandle = void*;

// File name of a library of ours on this platform: "libName.so" or "Name.dll".
std::string LibraryFileName(const std::string& baseName);
// nullptr when the file cannot be loaded.
ModuleHandle LoadModule(const std::string& fullPath);
void* ModuleSymbol(ModuleHandle module, const char* name);
void FreeModule(ModuleHandle module);
// Full path of the loaded file (program or library) that holds address;
// empty when none does.
std::string ModulePathOf(const void* address);

}  // namespace platform
