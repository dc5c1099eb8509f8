#pragma once
// The loader's list of package blocks. The file is read into one buffer and
// every entry is a view of one record in it (header and payload, L + 12
// bytes), so that the list costs a few bytes per record however small the
// records are. The update roads remove entries as they write them; the
// buffer goes when the list is cleared or its last entry is removed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader/shared/Packagefile.h"
#include "platform/Fileimage.h"

class PackageBlockList {
 public:
  // Drops every entry and the buffer.
  void clear();
  // Takes over a file image; entries are then added by their offsets.
  void Adopt(platform::FileImage image, std::size_t expectedEntries);
  // Adds the record at that offset of the image (the caller checked it).
  void Append(std::size_t offset) { offsets_.push_back(offset); }

  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // The record at index i: header and payload, writable in place.
  std::uint8_t* operator[](std::size_t i) { return image_.get() + offsets_[i]; }
  const std::uint8_t* operator[](std::size_t i) const { return image_.get() + offsets_[i]; }
  S_package_block Header(std::size_t i) const { return DecodeBlockHeader((*this)[i]); }
  std::uint8_t* Payload(std::size_t i) { return (*this)[i] + RECORD_HEADER_SIZE; }
  // Removes entry i; the entries behind it move up by one.
  void erase(std::size_t i);

 private:
  platform::FileImage image_;
  std::vector<std::size_t> offsets_;
};
