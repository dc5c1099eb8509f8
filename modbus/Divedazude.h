#pragma once
// Package blocks as the Modbus manager keeps them: one shared copy of a
// record's header and payload, without its CRC.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using PackageBlockBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// A copy of the first L + 12 bytes of the record at `record`, of which
// `available` bytes may be read; nothing for a null pointer, a length field
// of 0, or a record that does not fit.
std::optional<PackageBlockBuffer> CopyBlock(const std::uint8_t* record, std::size_t available);
// Empties and releases a held block; false when the pointer holds none.
bool ReleaseBlock(PackageBlockBuffer& block);
