#pragma once
// The two records of default settings that a motor keeps in the flash its
// bootloader manages: DefaultsRecord (bootloaders from version 50 on) and the
// older LegacyDefaultsRecord. Both deliverables read and write them; the
// classic loader only reads the motor type from them.
//
// All words are 32 bits, least significant byte first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The values of the defaults functions: a1 is the motor type, the others are
// stored and packed without meaning to this program.
struct DefaultsValues {
  std::int32_t a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0, a8 = 0, a9 = 0, a10 = 0, a11 = 0, a12 = 0;
  std::string s13, s14;
};

// Motor types whose a5 packs differently.
bool IsPackingGroupMotorType(std::int32_t motorType);

// Text field of 20 bytes: up to 19 characters and a NUL with zeros behind it;
// exactly 20 fill the field without a NUL; longer texts keep their first 19.
constexpr std::size_t DEFAULTS_TEXT_SIZE = 20;
void PutDefaultsText(std::uint8_t* field, const std::string& text);
std::string GetDefaultsText(const std::uint8_t* field);

class DefaultsRecord {
 public:
  static constexpr std::size_t SIZE = 84;
  static constexpr std::uint32_t ADDRESS = 0x8000;  // read and written there
  static constexpr std::uint32_t MAGIC = 0x55AA55AA;
  // The motor type lies in the first 80 bytes; that much is read for it.
  static constexpr std::size_t MOTOR_TYPE_READ_SIZE = 80;
  static constexpr std::size_t MOTOR_TYPE_OFFSET = 12;

  DefaultsRecord() { bytes.fill(0); }
  // From the bytes read from the motor (missing bytes count as 0).
  DefaultsRecord(const std::uint8_t* data, std::size_t length);

  bool Present() const;
  // Sets the magic when missing and every field from the values.
  void Write(const DefaultsValues& v);
  // The values as the record holds them (meaningful when Present).
  DefaultsValues Read() const;
  // Motor type from the first 80 bytes of a record: the low 16 bits at byte 12.
  static int MotorTypeOf(const std::uint8_t* first80);
  static std::uint32_t Pack(const DefaultsValues& v);

  std::array<std::uint8_t, SIZE> bytes;
};

class LegacyDefaultsRecord {
 public:
  static constexpr std::size_t SIZE = 120;
  static constexpr std::uint32_t READ_ADDRESS = 0x3000;
  static constexpr std::uint32_t LAYOUT_VERSION = 9;  // after every write of this program
  static constexpr std::size_t MOTOR_TYPE_OFFSET = 12;

  LegacyDefaultsRecord() { bytes.fill(0); }
  LegacyDefaultsRecord(const std::uint8_t* data, std::size_t length);

  // Where a record for that motor type is written.
  static std::uint32_t WriteAddress(std::int32_t motorType);
  bool Present() const;  // the tag "PMVL"
  std::uint32_t LayoutVersion() const;
  // Tag and layout version as the rules say, then every field but bytes
  // 80 to 115, which keep what the record held.
  void Write(const DefaultsValues& v);
  // Fills the fields that the record's layout version holds; a5 and a10 are
  // 0 below version 9; a6, a11, a12 (and a9 below version 8) keep what the
  // caller passed in.
  void Read(DefaultsValues& v) const;
  // Motor type from a record: the whole word at byte 12.
  static int MotorTypeOf(const std::uint8_t* record);
  static std::uint32_t Pack(const DefaultsValues& v);

  std::array<std::uint8_t, SIZE> bytes;
};
