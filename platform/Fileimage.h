#pragma once
// Memory for the image of a whole file, read once and kept.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

struct FileImageRelease {
  std::size_t mappedBytes = 0;  // 0: the buffer came from new[]
  void operator()(std::uint8_t* image) const noexcept;
};
using FileImage = std::unique_ptr<std::uint8_t[], FileImageRelease>;

// A buffer of size bytes (contents undefined), or null when the memory
// cannot be had. Every small page costs a fault on its first touch, and a
// 64 MiB file spans 16384 of them; so a large buffer is asked of the system
// in huge pages where it offers them. Only whole huge pages are asked for:
// the resident memory never exceeds the buffer by more than a small page.
FileImage AllocateFileImage(std::size_t size);

}  // namespace platform
