/*
 * Copies a record's header and payload into a shared buffer, and empties and drops such a buffer
 * again.
 */
#include "modbus/Divedazude.h"

#include "loader/shared/Packagefile.h"

std::optional<PackageBlockBuffer> CopyBlock(const std::uint8_t* record, std::size_t available) {
  if (record == nullptr || available < RECORD_HEADER_SIZE) return std::nullopt;
  const S_package_block header = DecodeBlockHeader(record);
  // Subtracting from available, already at least 12, avoids the wrap that adding 12 to the length
  // could cause.
  if (header.length == 0 || header.length > available - RECORD_HEADER_SIZE) return std::nullopt;
  return std::make_shared<std::vector<std::uint8_t>>(record, record + RECORD_HEADER_SIZE + header.length);
}

bool ReleaseBlock(PackageBlockBuffer& block) {
  if (!block) return false;
  block->clear();
  block.reset();
  return true;
}
