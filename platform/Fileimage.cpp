#include "platform/Fileimage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace platform {

namespace {

// The size of the huge pages of x86-64 and of arm64 with 4 KiB pages. Where
// it is another, the advice covers fewer of them or none, and nothing else
// changes.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

void FileImageRelease::operator()(std::uint8_t* image) const noexcept {
  if (image == nullptr) return;
  if (mappedBytes != 0)
    munmap(image, mappedBytes);
  else
    delete[] image;
}

FileImage AllocateFileImage(std::size_t size) {
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::size_t page = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
  if (size < kHugePage || size > SIZE_MAX - kHugePage - page)
    return FileImage(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size], FileImageRelease{});

  // Mapped with a huge page of room, so that the start can move onto a
  // huge-page boundary; the room on either side is given back at once.
  const std::size_t length = RoundUp(size, page);
  const std::size_t span = length + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return FileImage(nullptr, FileImageRelease{});
  auto* base = static_cast<std::uint8_t*>(raw);
  const std::size_t head = RoundUp(reinterpret_cast<std::uintptr_t>(base), kHugePage) - reinterpret_cast<std::uintptr_t>(base);
  if (head != 0) munmap(base, head);
  if (span - head > length) munmap(base + head + length, span - head - length);
  std::uint8_t* image = base + head;
#ifdef MADV_HUGEPAGE
  // Advice only: a system without huge pages keeps the small ones.
  madvise(image, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return FileImage(image, FileImageRelease{length});
}

}  // namespace platform
