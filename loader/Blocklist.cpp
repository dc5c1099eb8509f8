#include "loader/Blocklist.h"

#include <utility>

void PackageBlockList::clear() {
  offsets_ = std::vector<std::size_t>();
  image_.reset();
}

void PackageBlockList::Adopt(platform::FileImage image, std::size_t expectedEntries) {
  clear();
  // Reserved in one piece: growing by doubling would briefly hold the old
  // and the new index, which for a file of empty records is more than the file.
  offsets_.reserve(expectedEntries);
  image_ = std::move(image);
}

void PackageBlockList::erase(std::size_t i) {
  if (i >= offsets_.size()) return;
  offsets_.erase(offsets_.begin() + static_cast<std::ptrdiff_t>(i));
  if (offsets_.empty()) clear();
}
