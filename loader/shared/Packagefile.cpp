#include "loader/shared/Packagefile.h"

#include <array>
#include <utility>

#include "loader/shared/Checksums.h"

namespace {

struct NamedType {
  std::uint16_t code;
  const char* name;
};

constexpr std::array<NamedType, 30> kBlockTypeNames = {{
    {TYPE_CYCLONE3, "TYPE_CYCLONE3"},   {TYPE_INFO, "TYPE_INFO"},
    {TYPE_DATA, "TYPE_DATA"},           {TYPE_ERASE, "TYPE_ERASE"},
    {TYPE_EPPDATA, "TYPE_EPPDATA"},     {TYPE_RELNOTES, "TYPE_RELNOTES"},
    {TYPE_NETXBOOT, "TYPE_NETXBOOT"},   {TYPE_NETXFMW, "TYPE_NETXFMW"},
    {TYPE_MSP430FMW, "TYPE_MSP430FMW"}, {TYPE_ARMCORTEX, "TYPE_ARMCORTEX"},
    {TYPE_MAX10, "TYPE_MAX10"},         {TYPE_EXTVER, "TYPE_EXTVER"},
    {TYPE_ARMLATTICE, "TYPE_ARMLATTICE"}, {TYPE_LATTICE, "TYPE_LATTICE"},
    {TYPE_RM4, "TYPE_RM4"},             {BT_EI, "BT_EI"},
    {BT_EP, "BT_EP"},                   {BT_EC, "BT_EC"},
    {BT_EL, "BT_EL"},                   {BT_ES, "BT_ES"},
    {BT_DEFAULT_MIN, "BT_DEFAULT_MIN"}, {BT_DEFAULT_MAX, "BT_DEFAULT_MAX"},
    {BT_DEFAULT_EI, "BT_DEFAULT_EI"},   {BT_DEFAULT_EP, "BT_DEFAULT_EP"},
    {BT_DEFAULT_EC, "BT_DEFAULT_EC"},   {BT_DEFAULT_EL, "BT_DEFAULT_EL"},
    {BT_DEFAULT_ES, "BT_DEFAULT_ES"},   {BT_WEBSERVER, "BT_WEBSERVER"},
    {TYPE_CYCLONE10, "TYPE_CYCLONE10"}, {TYPE_UNKNOWN, "TYPE_UNKNOWN"},
}};

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Little-endian number of up to `width` bytes from the payload; bytes beyond
// the payload's end count as 0 (a short payload is read as far as it goes).
std::uint32_t LeField(const std::uint8_t* payload, std::size_t length, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width && i < length; ++i) value |= static_cast<std::uint32_t>(payload[i]) << (8 * i);
  return value;
}

// Zero-terminated text from offset `from`, ending at the payload's end when
// the terminator is missing.
std::string TextFrom(const std::uint8_t* payload, std::size_t length, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < length && payload[i] != 0; ++i) text.push_back(static_cast<char>(payload[i]));
  return text;
}

}  // namespace

const char* BlockTypeName(std::uint16_t code) {
  for (const NamedType& t : kBlockTypeNames)
    if (t.code == code) return t.name;
  return nullptr;
}

S_package_block DecodeBlockHeader(const std::uint8_t* p) {
  S_package_block h;
  h.sync = Le16(p);
  h.type = Le16(p + 2);
  h.length = static_cast<std::uint32_t>(p[4]) | (static_cast<std::uint32_t>(p[5]) << 8) |
             (static_cast<std::uint32_t>(p[6]) << 16) | (static_cast<std::uint32_t>(p[7]) << 24);
  h.word1 = Le16(p + 8);
  h.word2 = Le16(p + 10);
  return h;
}

RecordCheck CheckRecordAt(const std::uint8_t* buffer, std::size_t size, std::size_t pos, S_package_block& header,
                          std::size_t& recordSize) {
  if (buffer == nullptr || pos > size) return RecordCheck::DoesNotFit;
  const std::size_t remaining = size - pos;
  if (remaining < RECORD_OVERHEAD) return RecordCheck::DoesNotFit;
  const S_package_block h = DecodeBlockHeader(buffer + pos);
  // The length field is outside input: compare it against what is left
  // instead of adding the overhead to it, which could wrap.
  if (static_cast<std::uint64_t>(h.length) > static_cast<std::uint64_t>(remaining - RECORD_OVERHEAD))
    return RecordCheck::DoesNotFit;
  const std::size_t total = static_cast<std::size_t>(h.length) + RECORD_OVERHEAD;
  if (Crc16XmodemContinue(0, buffer + pos, total) != 0) return RecordCheck::BadCrc;
  header = h;
  recordSize = total;
  return RecordCheck::Ok;
}

InfoFields ParseInfoPayload(int bootloaderType, const std::uint8_t* payload, std::size_t length) {
  InfoFields info;
  if (bootloaderType < 0 || bootloaderType > 8) {
    info.versionText = "Type not recognizable";
    return info;
  }
  if (payload == nullptr) length = 0;
  bool wideId = bootloaderType == 7;
  // Booter type 2 serves two firmware families: one writes a 16-bit id
  // followed directly by a version text starting with 'M', the other a
  // 32-bit id; the letter is the only way to tell them apart.
  if (bootloaderType == 2) wideId = !(length > 2 && payload[2] == 'M');
  const std::size_t idWidth = wideId ? 4 : 2;
  info.firmwareId = LeField(payload, length, idWidth);
  info.versionText = TextFrom(payload, length, idWidth);
  return info;
}
