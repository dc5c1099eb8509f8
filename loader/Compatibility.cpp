// The checks of ST_START: the package must suit the motor type kept in the
// motor's defaults record (booter type 2) or the hardware the bootloader
// reports (booter types 1 and 3), before anything is erased.
#include "loader/Compatibility.h"

#include <string>

#include "loader/Tvexload.h"
#include "loader/shared/Defaultsrecord.h"

const char* const kWrongFirmwareText = "Error! Wrong firmware selected for the current motortype";
const char* const kIncompatibleHardwareText = "Incompatible hardware!";
const char* const kFlashDefectiveText = "Flash memory defective!\nplease contact Torvane Motion A/S";

namespace {

constexpr unsigned kKnownKind = 2;

bool Plain(FirmwareId id, unsigned code) { return id.Kind() == kKnownKind && id.TypeCode() == code; }
bool Variant(FirmwareId id, unsigned code) { return Plain(id, code) && id.VariantFlag(); }

// Booters from this version on keep the DefaultsRecord.
constexpr int kDefaultsRecordVersion = 50;
constexpr int kReadFailedMotorType = 666;
// Booter type 1 from this version on reports its hardware and takes the header fix.
constexpr int kHardwareReportVersion = 21;

}  // namespace

bool IsKnownFirmware(FirmwareId id) { return id.Kind() == 2 || id.Kind() == 3; }

bool IsFirmwarePlain1(FirmwareId id) { return Plain(id, 1); }
bool IsFirmwarePlain3(FirmwareId id) { return Plain(id, 3); }
bool IsFirmwarePlain5(FirmwareId id) { return Plain(id, 5); }
bool IsFirmwarePlain7(FirmwareId id) { return Plain(id, 7); }
bool IsFirmwarePlain9(FirmwareId id) { return Plain(id, 9); }
bool IsFirmwarePlain11(FirmwareId id) { return Plain(id, 11); }
bool IsFirmwarePlain13(FirmwareId id) { return Plain(id, 13); }
bool IsFirmwarePlain15(FirmwareId id) { return Plain(id, 15); }
bool IsFirmwarePlain19(FirmwareId id) { return Plain(id, 19); }
bool IsFirmwareVariant1047(FirmwareId id) { return Variant(id, 23); }
bool IsFirmwareVariant1049(FirmwareId id) { return Variant(id, 25); }
bool IsFirmwareVariant1051(FirmwareId id) { return Variant(id, 27); }

namespace {
constexpr std::array<FirmwarePattern, 3> Only(FirmwarePattern p) { return {p, nullptr, nullptr}; }
constexpr std::array<FirmwarePattern, 3> kVariants = {IsFirmwareVariant1051, IsFirmwareVariant1049,
                                                      IsFirmwareVariant1047};
}  // namespace

const std::array<MotorTypeEntry, 27> MotorTypeFirmwareTable = {{
    {12, Only(IsFirmwarePlain3)},  {13, Only(IsFirmwarePlain3)},  {14, Only(IsFirmwarePlain1)},
    {15, Only(IsFirmwarePlain1)},  {16, Only(IsFirmwarePlain11)}, {17, Only(IsFirmwarePlain11)},
    {18, Only(IsFirmwarePlain5)},  {22, Only(IsFirmwarePlain5)},  {24, Only(IsFirmwarePlain9)},
    {25, Only(IsFirmwarePlain9)},  {32, Only(IsFirmwarePlain13)}, {33, Only(IsFirmwarePlain13)},
    {34, Only(IsFirmwarePlain19)}, {35, Only(IsFirmwarePlain19)}, {56, Only(IsFirmwarePlain7)},
    {57, Only(IsFirmwarePlain7)},  {58, Only(IsFirmwarePlain15)}, {59, Only(IsFirmwarePlain15)},
    {38, kVariants},               {39, kVariants},               {44, kVariants},
    {45, kVariants},               {46, kVariants},               {47, kVariants},
    {48, kVariants},               {49, kVariants},               {63, kVariants},
}};

MotorTypeVerdict CheckMotorType(int motorType, FirmwareId id) {
  for (const MotorTypeEntry& e : MotorTypeFirmwareTable) {
    if (e.motorType != motorType) continue;
    for (FirmwarePattern p : e.accepted) {
      if (p != nullptr && p(id)) return MotorTypeVerdict::Accepted;
    }
    return MotorTypeVerdict::WrongFirmware;
  }
  return MotorTypeVerdict::Unlisted;
}

int TVexLoad::ReadMotorType() {
  HasDefaultsRecord = false;
  int motorType = 0;
  try {
    booterVersion = ReadBooterVersion();
    if (booterVersion >= kDefaultsRecordVersion) {
      std::fill(std::begin(defaultsRecordBuffer), std::end(defaultsRecordBuffer), 0);
      ReadBlock(DefaultsRecord::ADDRESS, defaultsRecordBuffer, static_cast<int>(sizeof defaultsRecordBuffer));
      if (DefaultsRecord(defaultsRecordBuffer, sizeof defaultsRecordBuffer).Present()) {
        motorType = DefaultsRecord::MotorTypeOf(defaultsRecordBuffer);
        HasDefaultsRecord = true;
      }
    } else {
      std::fill(std::begin(legacyRecordBuffer), std::end(legacyRecordBuffer), 0);
      ReadBlock(LegacyDefaultsRecord::READ_ADDRESS, legacyRecordBuffer, static_cast<int>(sizeof legacyRecordBuffer));
      // The legacy record's tag is not looked at: its motor type word counts as it is.
      motorType = LegacyDefaultsRecord::MotorTypeOf(legacyRecordBuffer);
    }
  } catch (const TSerErr&) {
    // A caught bootloader whose answer did not come within its window may
    // still answer late: that is one failed attempt, as anywhere on the
    // road, not an unreadable record that ends the run for good.
    if (lateRepliesAwaited) throw;
    motorType = kReadFailedMotorType;
  } catch (...) {
    motorType = kReadFailedMotorType;
  }
  return motorType;
}

void TVexLoad::RunCompatibilityChecks() {
  const FirmwareId id(firmwareId);
  if (bootloaderType == 2 && IsKnownFirmware(id)) {
    const int motorType = ReadMotorType();
    if (HasDefaultsRecord && rm4BlockCount == 0) throw TErr(0, kWrongFirmwareText);
    switch (CheckMotorType(motorType, id)) {
      case MotorTypeVerdict::Accepted: break;
      case MotorTypeVerdict::WrongFirmware: throw TErr(0, kWrongFirmwareText);
      case MotorTypeVerdict::Unlisted: throw TErr(0, kFlashDefectiveText);
    }
  }

  LoaderInfo(ReadBooterVersionWord());

  if (bootloaderType == 1) {
    if (ReadBooterVersion() < kHardwareReportVersion && hardwareType == 4) throw TErr(0, kIncompatibleHardwareText);
    if (ReadBooterVersion() >= kHardwareReportVersion) {
      // Hardware type 4 runs the bootloader of hardware 1.
      const int expected = hardwareType == 4 ? 1 : hardwareType;
      if (ReadBooterHardware() != expected) throw TErr(0, kIncompatibleHardwareText);
      ApplyHeaderFix = true;
    }
  }
  if (bootloaderType == 3 && ReadBooterHardware() != hardwareType) throw TErr(0, kIncompatibleHardwareText);

  RefuseUnwritablePackage();
}
