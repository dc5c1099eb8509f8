// Memory for a whole package file: every byte of it is there to write and
// read back (a slip in giving back the room around a large one unmaps a piece
// of it), and a large one starts on a huge-page boundary, the only way the
// system can back it with huge pages.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Fileimage.h"

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct ImageCase {
  const char* what;
  std::size_t size;
  bool hugePageAligned;
};

TEST(FileImage, EveryByteIsThereAndLargeOnesStartOnAHugePage) {
  const std::vector<ImageCase> cases = {
      {"empty file", 0, false},
      {"one byte", 1, false},
      {"one small page", 4096, false},
      {"just under a huge page", kHugePage - 1, false},
      {"one huge page", kHugePage, true},
      {"a huge page and one byte", kHugePage + 1, true},
      {"several huge pages and a piece of a small one", 3 * kHugePage + 4097, true},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FileImage image = platform::AllocateFileImage(c.size);
    ASSERT_NE(image, nullptr);
    if (c.hugePageAligned) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.get()) % kHugePage, 0u);
    }
    for (std::size_t i = 0; i < c.size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.size; ++i) wrong += image[i] != static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
