#pragma once
// Whether a package fits the motor whose bootloader has been caught: the bit
// fields of the firmware id, the firmware-kind patterns and the table of
// motor types with the patterns each accepts.
#include <array>
#include <cstdint>

// The 32-bit firmware id of a package's info block.
struct FirmwareId {
  std::uint32_t word = 0;

  constexpr FirmwareId() = default;
  constexpr explicit FirmwareId(std::uint32_t w) : word(w) {}
  constexpr std::uint8_t VersionByte() const { return static_cast<std::uint8_t>(word & 0xFFu); }
  constexpr unsigned Kind() const { return (word >> 14) & 0x3u; }
  constexpr unsigned TypeCode() const { return (word >> 16) & 0x3FFu; }
  constexpr bool VariantFlag() const { return ((word >> 26) & 0x1u) != 0; }
};

// Kind 2 or 3.
bool IsKnownFirmware(FirmwareId id);

// One test per firmware-kind pattern: kind 2 and the pattern's type code; the
// variant patterns also need the variant flag.
bool IsFirmwarePlain1(FirmwareId id);
bool IsFirmwarePlain3(FirmwareId id);
bool IsFirmwarePlain5(FirmwareId id);
bool IsFirmwarePlain7(FirmwareId id);
bool IsFirmwarePlain9(FirmwareId id);
bool IsFirmwarePlain11(FirmwareId id);
bool IsFirmwarePlain13(FirmwareId id);
bool IsFirmwarePlain15(FirmwareId id);
bool IsFirmwarePlain19(FirmwareId id);
bool IsFirmwareVariant1047(FirmwareId id);
bool IsFirmwareVariant1049(FirmwareId id);
bool IsFirmwareVariant1051(FirmwareId id);

using FirmwarePattern = bool (*)(FirmwareId);

// A listed motor type and the patterns it accepts (unused slots are null).
struct MotorTypeEntry {
  int motorType;
  std::array<FirmwarePattern, 3> accepted;
};
extern const std::array<MotorTypeEntry, 27> MotorTypeFirmwareTable;

enum class MotorTypeVerdict { Accepted, WrongFirmware, Unlisted };
MotorTypeVerdict CheckMotorType(int motorType, FirmwareId id);

// Texts of the refusals.
extern const char* const kWrongFirmwareText;
extern const char* const kIncompatibleHardwareText;
extern const char* const kFlashDefectiveText;
