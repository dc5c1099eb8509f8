// The compatibility checks of ST_START against the simulated motor's
// bootloader and defaults records: one table of package id, booter type and
// motor against acceptance or the exact refusal.
#include <gtest/gtest.h>

#include <string>

#include "loader/Compatibility.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "tests/FlashBench.h"
#include "tests/TestClock.h"

using fwtest::FlashBench;
using fwtools::PackageBuilder;

namespace {

// Port number handed to every FlashBench in this file; the tests only pass it through and never
// check it.
constexpr int kPort = 44;
// Applied by the fixture's SetUp and reset to 1.0 in TearDown, so the bench's simulated timing
// runs at this scale only while a Compatibility test is active.
constexpr double kClockScale = fwtest::ClockSpeedUp(4.0);

// The three refusal texts are compared exactly against TErr::Message(); the table test also uses
// kWrong and kDefective to tell motor-type refusals apart from hardware refusals.
const std::string kWrong = "Error! Wrong firmware selected for the current motortype";
const std::string kHardware = "Incompatible hardware!";
const std::string kDefective = "Flash memory defective!\nplease contact Torvane Motion A/S";

// Kind 2 (bits 14-15), type code in bits 16-25, variant flag bit 26.
constexpr std::uint32_t Id(unsigned kind, unsigned code, bool variant = false) {
  // The low 0x07 fills the version byte. Example: Id(2, 3) = 0x8000 | 0x30000 | 0x07 = 0x38007,
  // and Id(2, 23, true) adds 0x4000000 to give 0x4178007. Kind must stay below 4 and code below
  // 1024, or the fields overlap.
  return kind << 14 | code << 16 | (variant ? 1u << 26 : 0u) | 0x07u;
}

TEST(FirmwareIdFields, BitsOfTheWord) {
  // 0xC0A5 puts 3 in bits 14-15. 0x07FF in the high half gives 0x3FF in bits 16-25 and sets bit
  // 26, so every accessor returns its largest value here.
  const FirmwareId id(0x07FFC0A5u);
  EXPECT_EQ(id.VersionByte(), 0xA5);
  EXPECT_EQ(id.Kind(), 3u);
  EXPECT_EQ(id.TypeCode(), 0x3FFu);
  EXPECT_TRUE(id.VariantFlag());
  EXPECT_FALSE(FirmwareId(0x03FF0000u).VariantFlag());
  // Only kinds 2 and 3 count as known firmware. Kinds 0 and 1 are expected to be rejected even
  // when the type code is valid.
  for (unsigned kind = 0; kind < 4; ++kind) EXPECT_EQ(IsKnownFirmware(FirmwareId(Id(kind, 3))), kind >= 2) << kind;
}

TEST(FirmwarePatterns, EachNeedsKind2ItsCodeAndForVariantsBit26) {
  struct Row {
    FirmwarePattern test;
    unsigned code;
    bool variant;
    unsigned value;  // bits 16 to 26 of a matching id read as one number
  } rows[] = {
      {IsFirmwarePlain1, 1, false, 1},           {IsFirmwarePlain3, 3, false, 3},
      {IsFirmwarePlain5, 5, false, 5},           {IsFirmwarePlain7, 7, false, 7},
      {IsFirmwarePlain9, 9, false, 9},           {IsFirmwarePlain11, 11, false, 11},
      {IsFirmwarePlain13, 13, false, 13},        {IsFirmwarePlain15, 15, false, 15},
      {IsFirmwarePlain19, 19, false, 19},        {IsFirmwareVariant1047, 23, true, 1047},
      {IsFirmwareVariant1049, 25, true, 1049},   {IsFirmwareVariant1051, 27, true, 1051},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // Bit 26 set is accepted by every pattern, plain ones included, so a plain pattern ignores the
    // flag rather than requiring it to be clear.
    EXPECT_TRUE(row.test(FirmwareId(Id(2, row.code, true))));
    EXPECT_EQ(row.test(FirmwareId(Id(2, row.code, false))), !row.variant) << "bit 26 matters to variants only";
    // Kind 3 passes IsKnownFirmware yet matches no pattern; that is why the table test expects a
    // kind-3 package to get the wrong-firmware refusal.
    EXPECT_FALSE(row.test(FirmwareId(Id(3, row.code, true)))) << "kind 3 matches no pattern";
    EXPECT_FALSE(row.test(FirmwareId(Id(1, row.code, true))));
    // Each listed code is odd, so code + 1 is a neighbouring code that belongs to no pattern and
    // must be refused.
    EXPECT_FALSE(row.test(FirmwareId(Id(2, row.code + 1, true))));
    // An id of kind 2 whose bits 16 to 26 hold the pattern's value matches
    // it; with bit 26 cleared a variant pattern does not.
    EXPECT_TRUE(row.test(FirmwareId(row.value << 16 | 2u << 14)));
    // Masking with 0x3FF removes bit 10 of the value, which is bit 26 once shifted. For 1047 that
    // leaves 23, so variants now fail while plain rows are unchanged.
    EXPECT_EQ(row.test(FirmwareId((row.value & 0x3FFu) << 16 | 2u << 14)), !row.variant);
  }
}

TEST(MotorTypeTable, AcceptedPatternsAndUnlistedTypes) {
  struct Row {
    int motorType;
    std::uint32_t id;
    MotorTypeVerdict verdict;
  } rows[] = {
      {12, Id(2, 3), MotorTypeVerdict::Accepted},        {13, Id(2, 3, true), MotorTypeVerdict::Accepted},
      {14, Id(2, 1), MotorTypeVerdict::Accepted},        {15, Id(2, 3), MotorTypeVerdict::WrongFirmware},
      {16, Id(2, 11), MotorTypeVerdict::Accepted},       {18, Id(2, 5), MotorTypeVerdict::Accepted},
      {22, Id(2, 5), MotorTypeVerdict::Accepted},        {24, Id(2, 9), MotorTypeVerdict::Accepted},
      {33, Id(2, 13), MotorTypeVerdict::Accepted},       {35, Id(2, 19), MotorTypeVerdict::Accepted},
      {56, Id(2, 7), MotorTypeVerdict::Accepted},        {59, Id(2, 15), MotorTypeVerdict::Accepted},
      {38, Id(2, 23, true), MotorTypeVerdict::Accepted}, {38, Id(2, 23), MotorTypeVerdict::WrongFirmware},
      {44, Id(2, 25, true), MotorTypeVerdict::Accepted}, {63, Id(2, 27, true), MotorTypeVerdict::Accepted},
      {49, Id(2, 3), MotorTypeVerdict::WrongFirmware},   {19, Id(2, 3), MotorTypeVerdict::Unlisted},
      {62, Id(2, 15), MotorTypeVerdict::Unlisted},       {11, Id(2, 3), MotorTypeVerdict::Unlisted},
      {64, Id(2, 3), MotorTypeVerdict::Unlisted},        {0, Id(2, 3), MotorTypeVerdict::Unlisted},
      {666, Id(2, 3), MotorTypeVerdict::Unlisted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.motorType);
    // WrongFirmware means the motor type is listed but the id misses its pattern (type 15 with
    // code 3). Unlisted covers types absent from the table, including 0, 11, 19, 62, 64 and 666.
    EXPECT_EQ(CheckMotorType(row.motorType, FirmwareId(row.id)), row.verdict);
  }
  // Every listed type is listed once; 27 in all.
  for (const MotorTypeEntry& e : MotorTypeFirmwareTable) {
    int n = 0;
    // The count includes e itself, so any value above 1 means another entry repeats e's motor
    // type.
    for (const MotorTypeEntry& f : MotorTypeFirmwareTable) n += e.motorType == f.motorType;
    EXPECT_EQ(n, 1) << e.motorType;
  }
}

class Compatibility : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockScale(kClockScale); }
  void TearDown() override { platform::SetClockScale(1.0); }
};

TEST_F(Compatibility, PackageAgainstMotorTable) {
  struct Row {
    const char* what;
    int type;
    std::uint32_t id;
    const char* version;  // a leading M makes booter type 2's id 16 bits
    int packageHardware;
    bool rm4;             // the package carries TYPE_RM4 blocks
    int booterVersion;
    int reportedHardware;
    sim::DefaultsRecordKind record;
    int motorType;
    bool unreadableRecord;
    std::string refusal;  // "" accepted
    bool hasDefaultsRecord;
    bool headerFix;
    // Type 1 and type 3 rows expect 0 here even though the motor reports a booter version. Type 2
    // rows of kind 2 keep the reported version, and the kind-1 row leaves it at 0.
    int booterVersionAfter;  // as the loader holds it afterwards
  } rows[] = {
      {"type 2, kind 1: no motor type read", 2, Id(1, 3), "V1", 1, false, 50, 1, sim::DefaultsRecordKind::None, 0,
       false, "", false, false, 0},
      {"type 2, defaults record, RM4 blocks, listed", 2, Id(2, 3), "V1", 1, true, 50, 1,
       sim::DefaultsRecordKind::Current, 12, false, "", true, false, 50},
      {"type 2, defaults record but no RM4 blocks", 2, Id(2, 3), "V1", 1, false, 50, 1,
       sim::DefaultsRecordKind::Current, 12, false, kWrong, true, false, 50},
      {"type 2, defaults record, no RM4 blocks, unlisted type: RM4 check first", 2, Id(2, 3), "V1", 1, false, 50, 1,
       sim::DefaultsRecordKind::Current, 20, false, kWrong, true, false, 50},
      {"type 2, version 50 without a record: motor type 0", 2, Id(2, 3), "V1", 1, true, 50, 1,
       sim::DefaultsRecordKind::None, 0, false, kDefective, false, false, 50},
      {"type 2, legacy record, matching", 2, Id(2, 1), "V1", 1, false, 30, 1, sim::DefaultsRecordKind::Legacy, 14,
       false, "", false, false, 30},
      {"type 2, legacy record, other firmware", 2, Id(2, 3), "V1", 1, false, 30, 1, sim::DefaultsRecordKind::Legacy,
       14, false, kWrong, false, false, 30},
      {"type 2, variant type without bit 26", 2, Id(2, 23), "V1", 1, false, 30, 1, sim::DefaultsRecordKind::Legacy,
       38, false, kWrong, false, false, 30},
      {"type 2, variant type with bit 26", 2, Id(2, 23, true), "V1", 1, false, 30, 1,
       sim::DefaultsRecordKind::Legacy, 38, false, "", false, false, 30},
      {"type 2, 16-bit id of kind 2 matches no pattern", 2, 0x8007, "M1", 1, false, 30, 1,
       sim::DefaultsRecordKind::Legacy, 12, false, kWrong, false, false, 30},
      {"type 2, kind 3 is known but matches no pattern", 2, Id(3, 3), "V1", 1, false, 30, 1,
       sim::DefaultsRecordKind::Legacy, 12, false, kWrong, false, false, 30},
      {"type 2, record unreadable: motor type 666", 2, Id(2, 1), "V1", 1, false, 30, 1,
       sim::DefaultsRecordKind::Legacy, 14, true, kDefective, false, false, 30},
      {"type 1, version 20 on hardware 4", 1, 0x11, "V1", 4, false, 20, 1, sim::DefaultsRecordKind::None, 0, false,
       kHardware, false, false, 0},
      {"type 1, version 20 on hardware 2: no comparison, no fix", 1, 0x11, "V1", 2, false, 20, 7,
       sim::DefaultsRecordKind::None, 0, false, "", false, false, 0},
      {"type 1, version 21, hardware 4 counts as 1", 1, 0x11, "V1", 4, false, 21, 1, sim::DefaultsRecordKind::None,
       0, false, "", false, true, 0},
      {"type 1, version 21, other hardware", 1, 0x11, "V1", 2, false, 21, 3, sim::DefaultsRecordKind::None, 0,
       false, kHardware, false, false, 0},
      {"type 3, same hardware", 3, 0x33, "V1", 5, false, 30, 5, sim::DefaultsRecordKind::None, 0, false, "", false,
       false, 0},
      {"type 3, other hardware", 3, 0x33, "V1", 5, false, 30, 6, sim::DefaultsRecordKind::None, 0, false, kHardware,
       false, false, 0},
      {"type 0: no checks", 0, 0x42, "V1", 9, false, 30, 1, sim::DefaultsRecordKind::None, 0, false, "", false,
       false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Scenario sc;
    sc.bootloaderType = row.type;
    sc.startInBootloader = true;
    sc.booterVersion = row.booterVersion;
    sc.hardwareId = row.reportedHardware;
    sc.defaultsRecord = row.record;
    sc.motorType = row.motorType;
    // This corrupts the record's check word, which the table expects to surface as the motor type
    // 666 and the kDefective refusal.
    if (row.unreadableRecord) sc.faults.push_back({sim::Fault::CorruptCheckWord, -1, 0});
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    PackageBuilder package;
    package.AddInfo(row.type, row.packageHardware, row.id, row.version);
    package.AddData(0x10000, fwtools::PatternPayload(0x10000, 256), row.rm4 ? TYPE_RM4 : TYPE_DATA);
    bench.Load(package);
    // The checks are called directly, without a catch step, so the port is set by hand to the rate
    // the simulated motor is listening at.
    bench.port.SetBaudRate(bench.motor.ListenBaud());

    std::string refusal;
    try {
      // An accepted row must not throw. A refusal arrives as TErr with code 0, and its message
      // becomes the text compared below.
      bench.loader.RunCompatibilityChecks();
    } catch (const TErr& e) {
      refusal = e.Message();
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(refusal, row.refusal);
    // These three getters expose state the loader keeps for later steps. Only the version-21
    // type-1 row on package hardware 4 sets the header fix.
    EXPECT_EQ(bench.loader.GetHasDefaultsRecord(), row.hasDefaultsRecord);
    EXPECT_EQ(bench.loader.GetApplyHeaderFix(), row.headerFix);
    EXPECT_EQ(bench.loader.GetBooterVersion(), row.booterVersionAfter);
    // The version word goes to the front end before the hardware checks, so
    // only a motor-type refusal comes without it.
    const bool motorTypeRefusal = row.refusal == kWrong || row.refusal == kDefective;
    // Hardware refusals and acceptances both log exactly one info entry, because the version word
    // is reported before the hardware comparison. A motor-type refusal stops first and logs none.
    ASSERT_EQ(bench.log.Infos().size(), motorTypeRefusal ? 0u : 1u);
    if (!motorTypeRefusal) {
      // Info code 0x0102 carries the package's version string, which is "V1" in every row that
      // reaches it, including the M-prefixed row's counterparts.
      EXPECT_EQ(bench.log.Infos()[0], (std::pair<int, std::string>{0x0102, "V1"}));
    }
    // The checks only read: nothing is erased or written.
    EXPECT_TRUE(bench.motor.Erases().empty());
    EXPECT_TRUE(bench.motor.Writes().empty());
  }
}

TEST_F(Compatibility, LegacyRecordIsReadAt0x3000AndTheCurrentOneAt0x8000) {
  // Booter version 50 reads an 80-byte record at 0x8000, and version 49 reads 120 bytes at 0x3000.
  // The two versions sit on either side of the switch between record layouts.
  for (auto [version, address, length] : {std::tuple{50, 0x008000u, 80u}, std::tuple{49, 0x003000u, 120u}}) {
    SCOPED_TRACE(version);
    sim::Scenario sc;
    sc.bootloaderType = 2;
    sc.startInBootloader = true;
    sc.booterVersion = version;
    FlashBench bench(sc, kPort);
    ASSERT_TRUE(bench.started);
    bench.port.SetBaudRate(bench.motor.ListenBaud());
    bench.loader.ReadMotorType();
    bool read = false;
    for (const sim::FrameRecord& f : bench.motor.Frames()) {
      // Only read-block frames are checked; greeting and other frames sent during ReadMotorType
      // are skipped.
      if (f.first != motor::BL_FRAME_BASE + motor::BL_READ_BLOCK) continue;
      read = true;
      // The payload holds three big-endian address bytes, a zero byte, then the length. For 0x8000
      // and 80 that is {0x00, 0x80, 0x00, 0, 80}.
      EXPECT_EQ(f.data, (sim::Bytes{static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address), 0, static_cast<std::uint8_t>(length)}));
    }
    // Without this, a run that sent no read-block frame at all would pass the loop vacuously.
    EXPECT_TRUE(read);
  }
}

// A port failure in the hardware query must not let the next attempt skip the
// check and erase: the checks run again until they pass.
TEST_F(Compatibility, RetriedAttemptRunsTheHardwareChecksAgain) {
  sim::Scenario sc;
  sc.bootloaderType = 3;
  sc.startInBootloader = true;
  sc.hardwareId = 6;  // the package is for hardware 5
  FlashBench bench(sc, kPort);
  ASSERT_TRUE(bench.started);
  PackageBuilder package;
  package.AddInfo(3, 5, 0x33, "V1").AddErase(1).AddData(0x10000, fwtools::PatternPayload(0x10000, 256));
  bench.Load(package);
  // Catch (greeting, baud change, greeting at the new rate, greeting), then
  // the checks: greeting and info for the version word, info for the hardware.
  bench.motor.SetFault(sim::Fault::DropFrame, 1, 6);
  // Run returns true even though the load ends in failure; the outcome is read from the status log
  // instead.
  ASSERT_TRUE(bench.Run());
  EXPECT_EQ(bench.log.Statuses().back(), (std::pair<int, std::intptr_t>{LS_FAILED, 3}));
  // The dropped frame costs one retry. The second attempt reaches the hardware comparison and is
  // refused, which ends the run without further retries.
  EXPECT_EQ(bench.loader.GetRetry(), 1) << "one port failure, then the refusal";
  // One info entry per attempt shows the version word was sent, and so the checks ran, on each of
  // the two attempts.
  EXPECT_EQ(bench.log.Infos().size(), 2u) << "the checks ran twice";
  EXPECT_TRUE(bench.motor.Erases().empty());
  EXPECT_TRUE(bench.motor.Writes().empty());
}

}  // namespace
