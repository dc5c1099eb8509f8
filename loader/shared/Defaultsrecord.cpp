/*
 * Converts between DefaultsValues and the byte images of the two defaults records, with every word
 * least significant byte first. Each record class copies the bytes read from the motor into a
 * fixed array padded with zeros, recognises itself by its first four bytes (the MAGIC word or the
 * "PMVL" tag), and reads or writes its fields at fixed offsets. a5, a6, a10 and a11 share one
 * packed word at byte 36: PackCommon and UnpackCommon serve both records, while each record's Pack
 * encodes a5 in its own way. Both records store their texts through PutDefaultsText and
 * GetDefaultsText.
 */
#include "loader/shared/Defaultsrecord.h"

#include <algorithm>
#include <cstring>

namespace {

// For example, the bytes AA 55 AA 55 give 0x55AA55AA, the MAGIC that DefaultsRecord::Present looks
// for.
std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Stores the two's complement pattern, so -1 becomes FF FF FF FF and GetInt reads it back as -1.
void PutLe32(std::uint8_t* p, std::int32_t v) { PutLe32(p, static_cast<std::uint32_t>(v)); }
std::int32_t GetInt(const std::uint8_t* p) { return static_cast<std::int32_t>(GetLe32(p)); }

constexpr char kLegacyTag[4] = {'P', 'M', 'V', 'L'};

// Bits 0-1 a6, 7-10 a10, 11-31 of a11: the part both packed words share.
std::uint32_t PackCommon(const DefaultsValues& v) {
  // Bits 2 to 6 stay clear for the Pack functions. Example: a6 = 5 keeps 1, and a10 = 0x13 keeps
  // 3, which lands at bits 7 to 10 as 0x180.
  return (static_cast<std::uint32_t>(v.a6) & 3u) | (static_cast<std::uint32_t>(v.a10) & 0xFu) << 7 |
         (static_cast<std::uint32_t>(v.a11) & 0xFFFFF800u);
}

void UnpackCommon(std::uint32_t word, DefaultsValues& v) {
  v.a5 = static_cast<std::int32_t>((word >> 3) & 0xFu);
  v.a6 = static_cast<std::int32_t>(word & 3u);
  v.a10 = static_cast<std::int32_t>((word >> 7) & 0xFu);
  // a11 takes the whole word, the low bits of a6, a5 and a10 included; bit 2 is not read into any
  // field.
  v.a11 = static_cast<std::int32_t>(word);
}

// The target is zeroed first, so shorter or null input leaves zeros behind it and longer input is
// cut at size. With fewer than 4 bytes, part of the marker stays zero and Present is false.
void Copy(std::uint8_t* to, std::size_t size, const std::uint8_t* data, std::size_t length) {
  std::memset(to, 0, size);
  if (data != nullptr) std::memcpy(to, data, std::min(size, length));
}

}  // namespace

bool IsPackingGroupMotorType(std::int32_t t) {
  switch (t) {
    case 4: case 5: case 6: case 7: case 8: case 9: case 14: case 15: case 56: case 57: case 58: case 59:
      return true;
    default:
      return false;
  }
}

void PutDefaultsText(std::uint8_t* field, const std::string& text) {
  std::memset(field, 0, DEFAULTS_TEXT_SIZE);
  // 20 characters fill the field; any longer text is cut so that its NUL fits.
  const std::size_t n = text.size() == DEFAULTS_TEXT_SIZE ? DEFAULTS_TEXT_SIZE
                                                          : std::min(text.size(), DEFAULTS_TEXT_SIZE - 1);
  std::memcpy(field, text.data(), n);
}

// Stops at the first NUL or after 20 bytes, so a field filled with exactly 20 characters reads
// back as all 20.
std::string GetDefaultsText(const std::uint8_t* field) {
  std::size_t n = 0;
  while (n < DEFAULTS_TEXT_SIZE && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// ---- DefaultsRecord ----

DefaultsRecord::DefaultsRecord(const std::uint8_t* data, std::size_t length) {
  Copy(bytes.data(), SIZE, data, length);
}

// A record from the default constructor is all zeros and so never present.
bool DefaultsRecord::Present() const { return GetLe32(bytes.data()) == MAGIC; }

std::uint32_t DefaultsRecord::Pack(const DefaultsValues& v) {
  // For the packing-group types, an a5 of 0 or 1 is stored as 1. Type 56 with a5 = 0 gives field 1
  // and adds 0x8 to the word, while type 3 with a5 = 0 stores 0.
  const std::uint32_t a5 = IsPackingGroupMotorType(v.a1) && (v.a5 == 0 || v.a5 == 1)
                               ? 1u
                               : static_cast<std::uint32_t>(v.a5) & 0xFu;
  return PackCommon(v) | a5 << 3;
}

void DefaultsRecord::Write(const DefaultsValues& v) {
  std::uint8_t* p = bytes.data();
  PutLe32(p + 0, MAGIC);
  PutLe32(p + 4, 0u);
  PutLe32(p + 8, v.a2);
  // Bit 28 is set on top of the type. MotorTypeOf reads only the low 16 bits, so type 56 is stored
  // as 0x10000038 and reads back as 56.
  PutLe32(p + 12, static_cast<std::uint32_t>(v.a1) | 0x10000000u);
  PutLe32(p + 16, v.a3);
  PutLe32(p + 20, v.a4);
  PutLe32(p + 24, v.a7);
  PutLe32(p + 28, v.a8);
  PutLe32(p + 32, v.a9);
  PutLe32(p + 36, Pack(v));
  PutDefaultsText(p + 40, v.s13);
  PutDefaultsText(p + 60, v.s14);
  // Bytes 80 to 83 lie past the first 80 bytes that are read for the motor type.
  PutLe32(p + 80, v.a12);
}

DefaultsValues DefaultsRecord::Read() const {
  const std::uint8_t* p = bytes.data();
  DefaultsValues v;
  v.a2 = GetInt(p + 8);
  v.a1 = MotorTypeOf(p);
  v.a3 = GetInt(p + 16);
  v.a4 = GetInt(p + 20);
  v.a7 = GetInt(p + 24);
  v.a8 = GetInt(p + 28);
  v.a9 = GetInt(p + 32);
  UnpackCommon(GetLe32(p + 36), v);
  v.s13 = GetDefaultsText(p + 40);
  v.s14 = GetDefaultsText(p + 60);
  v.a12 = GetInt(p + 80);
  return v;
}

int DefaultsRecord::MotorTypeOf(const std::uint8_t* first80) {
  return first80[MOTOR_TYPE_OFFSET] | first80[MOTOR_TYPE_OFFSET + 1] << 8;
}

// ---- LegacyDefaultsRecord ----

LegacyDefaultsRecord::LegacyDefaultsRecord(const std::uint8_t* data, std::size_t length) {
  Copy(bytes.data(), SIZE, data, length);
}

// Types 42 to 49 go to 0x8000, the same address as DefaultsRecord::ADDRESS; every other type goes
// to READ_ADDRESS.
std::uint32_t LegacyDefaultsRecord::WriteAddress(std::int32_t motorType) {
  return motorType >= 42 && motorType <= 49 ? 0x8000u : READ_ADDRESS;
}

bool LegacyDefaultsRecord::Present() const { return std::memcmp(bytes.data(), kLegacyTag, 4) == 0; }

std::uint32_t LegacyDefaultsRecord::LayoutVersion() const { return GetLe32(bytes.data() + 4); }

std::uint32_t LegacyDefaultsRecord::Pack(const DefaultsValues& v) {
  const bool group = IsPackingGroupMotorType(v.a1);
  const std::uint32_t bit2 = !group && v.a5 == 1 ? 1u : 0u;
  // For example, type 3 with a5 = 1 sets bit 2 and stores field 1, giving 0xC; type 4 with a5 = 2
  // stores 0 and leaves bit 2 clear.
  const std::uint32_t a5 = group && v.a5 == 2 ? 0u : static_cast<std::uint32_t>(v.a5) & 0xFu;
  return PackCommon(v) | bit2 << 2 | a5 << 3;
}

void LegacyDefaultsRecord::Write(const DefaultsValues& v) {
  std::uint8_t* p = bytes.data();
  // A record without the tag gets the tag and version 9, an older version is raised to 9, and a
  // newer version is left as it is.
  if (!Present()) {
    std::memcpy(p, kLegacyTag, 4);
    PutLe32(p + 4, LAYOUT_VERSION);
  } else if (LayoutVersion() < LAYOUT_VERSION) {
    PutLe32(p + 4, LAYOUT_VERSION);
  }
  PutLe32(p + 8, v.a2);
  PutLe32(p + 12, v.a1);
  PutLe32(p + 16, v.a3);
  PutLe32(p + 20, v.a4);
  PutLe32(p + 24, v.a7);
  PutLe32(p + 28, v.a8);
  PutLe32(p + 32, v.a9);
  PutLe32(p + 36, Pack(v));
  PutDefaultsText(p + 40, v.s13);
  PutDefaultsText(p + 60, v.s14);
  PutLe32(p + 116, v.a12);
}

void LegacyDefaultsRecord::Read(DefaultsValues& v) const {
  const std::uint8_t* p = bytes.data();
  const std::uint32_t layout = LayoutVersion();
  v.a2 = GetInt(p + 8);
  v.a1 = GetInt(p + 12);
  v.a3 = GetInt(p + 16);
  v.a4 = GetInt(p + 20);
  v.a7 = GetInt(p + 24);
  v.a8 = GetInt(p + 28);
  v.s13 = GetDefaultsText(p + 40);
  v.s14 = GetDefaultsText(p + 60);
  // Below layout 8, a9 keeps the caller's value.
  if (layout >= 8) v.a9 = GetInt(p + 32);
  if (layout >= 9) {
    UnpackCommon(GetLe32(p + 36), v);
    v.a12 = GetInt(p + 116);
  } else {
    v.a5 = 0;
    v.a10 = 0;
  }
}

int LegacyDefaultsRecord::MotorTypeOf(const std::uint8_t* record) {
  // Reads the full 32-bit word, not only its low 16 bits as DefaultsRecord::MotorTypeOf does.
  return static_cast<int>(GetLe32(record + MOTOR_TYPE_OFFSET));
}
