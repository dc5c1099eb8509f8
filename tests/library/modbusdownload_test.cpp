// Downloads end to end: the Modbus manager against the simulated motor's
// Modbus slave over a pseudo-terminal, with the motor's stored files held
// against the package, and one fault switch for each way a download fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loader/shared/Checksums.h"
#include "tests/library/ModbusBench.h"

namespace {

using modbustest::Bench;
using modbustest::Bytes;
using modbustest::Payload;
using ModbusNB::FirmwareFileSpec;
using ModbusNB::TModbusProtocolManager;
namespace mi = modbusif;

constexpr double kSpeedUp = 10.0;
// For the downloads that read the motor many times: each read's window (700
// clock ms) keeps a reply that a loaded machine delays; at ten times the
// clock it would be 70 real ms, which a busy scheduler outlasts now and then
// and the download breaks off.
constexpr double kManyReads = 4.0;

std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
std::uint16_t Be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// A netX90 package: motor image in two blocks (the second one not on a chunk
// boundary), module applications of two fieldbuses, default settings.
struct NetxPackage {
  Bytes info = Payload(40, 1);
  Bytes rm4a = Payload(2500, 2);
  Bytes rm4b = Payload(100, 3);
  Bytes ec = Payload(1500, 4);
  Bytes ei = Payload(700, 5);
  Bytes min = Payload(300, 6);
  Bytes max = Payload(300, 7);
  Bytes defEc = Payload(200, 8);
  Bytes defEi = Payload(50, 9);

  fwtools::PackageBuilder Builder() const {
    fwtools::PackageBuilder b;
    b.Add(TYPE_INFO, 10, 1, info);
    b.AddErase(3);
    b.AddErase(5);
    b.AddData(0x08004000u, rm4a, TYPE_RM4);
    b.AddData(0x08004000u + 2500u, rm4b, TYPE_RM4);
    b.Add(BT_EI, 0, 0, ei);
    b.Add(BT_EC, 0, 0, ec);
    b.Add(BT_DEFAULT_MIN, 0, 0, min);
    b.Add(BT_DEFAULT_MAX, 0, 0, max);
    b.Add(BT_DEFAULT_EI, 0, 0, defEi);
    b.Add(BT_DEFAULT_EC, 0, 0, defEc);
    return b;
  }
};

class ModbusDownload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(netx.Builder().WriteFile(path)); }

  FirmwareFileSpec Spec() const { return FirmwareFileSpec{modbustest::Widen(path)}; }

  modbustest::ClockScale scale{kSpeedUp};
  modbustest::ScratchDir dir;
  std::string path = dir.File("netx.zpk");
  NetxPackage netx;
};

TEST_F(ModbusDownload, NetX90AllFileTypesStoresTheSelectedBlocksAndLocksAndEndsEachPass) {
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  const std::size_t codesBefore = UpdateResults.size();

  EXPECT_TRUE(bench.Manager().DoFirmware(Spec(), 0, true, false, ALL_FILE_TYPES));
  EXPECT_TRUE(UpdateResults.CodesSince(codesBefore).empty());

  // Module application, then its defaults, then the motor image; the motor
  // image without its information and erase blocks.
  const auto flashed = bench.Flashed();
  ASSERT_EQ(flashed.size(), 3u);
  EXPECT_EQ(flashed[0].fileType, APP_COM_FIRMWARE);
  EXPECT_EQ(flashed[0].file, netx.ec);
  EXPECT_EQ(flashed[1].fileType, MIN_MAX_FACTORY_SETTINGS);
  // Without a module type the defaults are the minimum and maximum blocks alone.
  EXPECT_EQ(flashed[1].file, modbustest::Concat({netx.min, netx.max}));
  EXPECT_EQ(flashed[1].chunkLengths, (std::vector<std::uint16_t>{300, 300}));
  EXPECT_EQ(flashed[2].fileType, MOTOR_FIRMWARE);
  EXPECT_EQ(flashed[2].file, modbustest::Concat({netx.rm4a, netx.rm4b}));
  // A chunk never spans two blocks; the announced count is the size's all the same.
  EXPECT_EQ(flashed[2].chunkLengths, (std::vector<std::uint16_t>{1024, 1024, 452, 100}));
  EXPECT_EQ(flashed[2].announcedChunks, 3);
  EXPECT_EQ(flashed[2].announcedSize, 2600u);

  // Start-flashing values of the motor image.
  const Bytes& start = flashed[2].startRequest;
  ASSERT_EQ(start.size(), 29u + 2u);
  EXPECT_EQ(Be32(start, 0), 2600u);        // file size
  EXPECT_EQ(Be32(start, 4), 0u);           // EPP bytes: none
  EXPECT_EQ(Be32(start, 8), 40u);          // information bytes
  EXPECT_EQ(Be32(start, 18), 0x08004000u); // image address: the first motor block's
  EXPECT_EQ(Be16(start, 22), 2500);        // booter type 10: the whole first block
  EXPECT_EQ(start[24], 4);                 // format of booter type 10
  EXPECT_EQ(Be16(start, 25), Crc16Modbus(netx.ec.data(), netx.ec.size()));  // image CRC: the EtherCAT image
  EXPECT_EQ(start[27], 2);
  EXPECT_EQ(start[28], 3);
  EXPECT_EQ(start[29], 5);
  EXPECT_EQ(start[30], 0);

  // Each pass locks the motor; only the motor image's ends with the end code.
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)),
            (std::vector<std::uint32_t>{mi::DOWNLOAD_LOCK_CODE, mi::DOWNLOAD_LOCK_CODE, mi::DOWNLOAD_LOCK_CODE,
                                        mi::DOWNLOAD_END_CODE}));
  EXPECT_EQ(bench.Manager().LastProgress.load(), 100);
  EXPECT_TRUE(bench.Manager().Chunks.empty());
  EXPECT_TRUE(bench.Manager().MissedChunks.empty());
}

TEST_F(ModbusDownload, ThirdGenerationMotorImageAndFpgaImage) {
  // Booter type 2, an image block that ends on a chunk boundary, and the
  // image pair of this motor type.
  const Bytes rm4 = Payload(1024, 11), lattice = Payload(2048, 12), armLattice = Payload(100, 13);
  fwtools::PackageBuilder b;
  b.Add(TYPE_INFO, 2, 1, Payload(30, 10));
  b.AddData(0x00010000u, rm4, TYPE_RM4);
  b.Add(TYPE_ARMLATTICE, 0, 0, armLattice);
  b.Add(TYPE_LATTICE, 0, 0, lattice);
  ASSERT_TRUE(b.WriteFile(path));

  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_ALT));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_ALT));
  EXPECT_TRUE(bench.Manager().DoFirmware(Spec(), 0, true, true, MOTOR_FIRMWARE));
  EXPECT_TRUE(bench.Manager().DoFirmware(Spec(), 0, true, true, FPGA_IMAGE));

  const auto flashed = bench.Flashed();
  ASSERT_EQ(flashed.size(), 2u);
  EXPECT_EQ(flashed[0].file, rm4);
  EXPECT_EQ(flashed[0].chunkLengths, (std::vector<std::uint16_t>{1024}));
  const Bytes& start = flashed[0].startRequest;
  EXPECT_EQ(Be16(start, 22), 1022);  // length less the format byte 2
  EXPECT_EQ(start[24], 2);
  std::uint16_t pairCrc = 0xFFFF;
  for (std::uint8_t x : modbustest::Concat({armLattice, lattice})) pairCrc = Crc16ModbusStep(x, pairCrc);
  EXPECT_EQ(Be16(start, 25), pairCrc);
  EXPECT_EQ(flashed[1].fileType, FPGA_IMAGE);
  EXPECT_EQ(flashed[1].file, lattice);
  // This motor type's command register; the end code after the motor image only.
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_ALT)),
            (std::vector<std::uint32_t>{mi::DOWNLOAD_LOCK_CODE, mi::DOWNLOAD_END_CODE, mi::DOWNLOAD_LOCK_CODE}));
}

TEST_F(ModbusDownload, AllFileTypesOfTheAlternativeMotorAreFourPasses) {
  // Only an FPGA image: the other three passes find no blocks. There is no
  // fifth pass (of "no file type") that would add a fifth failure.
  fwtools::PackageBuilder b;
  b.Add(TYPE_INFO, 2, 1, Payload(30, 20));
  b.Add(TYPE_LATTICE, 0, 0, Payload(700, 21));
  ASSERT_TRUE(b.WriteFile(path));
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_ALT));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_ALT));
  const std::size_t codesBefore = UpdateResults.size();
  EXPECT_FALSE(bench.Manager().DoFirmware(Spec(), 0, true, true, ALL_FILE_TYPES));
  // File types 29, 27 (twice, as that pass does) and 28 lack their blocks.
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{17, 17, 17, 17}));
  const auto flashed = bench.Flashed();
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].fileType, FPGA_IMAGE);
}

TEST_F(ModbusDownload, DroppedChunkIsResentAloneInTheMissedOnlyRound) {
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(sim::Fault::ModbusDropChunk, 1, 2);
  EXPECT_TRUE(bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE));

  std::vector<int> wires;
  for (const auto& r : bench.Requests(mi::FC_TRANSFER_DATA)) wires.push_back(Be16(r.frame, 4));
  EXPECT_EQ(wires, (std::vector<int>{0, 1, 2, 3, 2}));
  EXPECT_EQ(bench.Requests(mi::FC_GET_FILE_STATUS).size(), 2u);
  const auto flashed = bench.Flashed();
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].file, modbustest::Concat({netx.rm4a, netx.rm4b}));
}

struct FaultCase {
  const char* name;
  sim::Fault fault;
  int count;
  int skip;
  std::vector<int> codes;  // appended to the result list, in order
  bool throws;             // the download ends with an exception
  bool startsFlashing;     // a start-flashing request went out
  std::vector<std::uint32_t> commandWrites;
  double speedUp = kSpeedUp;  // of the clock, for a row that needs another
  std::uint8_t faultRequest = 0;  // the function code whose replies a Modbus reply fault counts (0: all)
};
void PrintTo(const FaultCase& r, std::ostream* os) { *os << r.name; }

class ModbusDownloadFault : public ModbusDownload, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ModbusDownloadFault, EndsWithItsResultCode) {
  const FaultCase& c = GetParam();
  modbustest::ClockScale clock{c.speedUp};
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.modbusFaultRequest = c.faultRequest;
  Bench bench(sc);
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(c.fault, c.count, c.skip);
  const std::size_t codesBefore = UpdateResults.size();

  bool result = true;
  bool threw = false;
  try {
    result = bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE);
  } catch (const TSerErr& e) {
    threw = true;
    EXPECT_EQ(e.code, 3);
    EXPECT_STREQ(e.Message(), "Error receiving data");
  }
  EXPECT_EQ(threw, c.throws);
  if (!c.throws) {
    EXPECT_FALSE(result);
  }
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), c.codes);
  EXPECT_EQ(!bench.Requests(mi::FC_START_FLASHING).empty(), c.startsFlashing);
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), c.commandWrites);
  if (c.throws) {
    EXPECT_EQ(bench.Manager().LastProgress.load(), 100);
  }
}

constexpr std::uint32_t kLock = mi::DOWNLOAD_LOCK_CODE, kEnd = mi::DOWNLOAD_END_CODE, kFailed = mi::DOWNLOAD_FAILED_CODE;

INSTANTIATE_TEST_SUITE_P(
    Faults, ModbusDownloadFault,
    ::testing::Values(
        // The device refuses the lock: nothing else goes out.
        FaultCase{"DeviceLocked", sim::Fault::ModbusDeviceLocked, -1, 0, {49}, false, false, {}},
        // The lock's echo never comes: written three times, then the lock the
        // device may hold is given back.
        FaultCase{"LockEchoNeverComes", sim::Fault::ModbusReplyLost, 3, 0, {49}, false, false,
                  {kLock, kLock, kLock, kFailed}, kSpeedUp, mi::FC_WRITE_MULTIPLE_REGISTERS},
        // Refused announcement: the file is sent, the device has not taken it;
        // the refusal stays the last code.
        FaultCase{"RefusedInitiate", sim::Fault::ModbusRefuseInitiate, -1, 0, {37}, false, false, {kLock, kEnd}},
        FaultCase{"BadFileStatus", sim::Fault::ModbusBadFileStatus, -1, 0, {38}, false, false, {kLock, kEnd}},
        // Every status reply damaged: asked three times, then the pass fails;
        // a device without a sound reply has not refused the file.
        FaultCase{"FileStatusAlwaysDamaged", sim::Fault::ModbusFileStatusBadCrc, -1, 0, {49}, false, false, {kLock, kEnd}},
        FaultCase{"RefusedFlashing", sim::Fault::ModbusRefuseFlashing, -1, 0, {20}, false, true, {kLock, kFailed}},
        // An exception reply is the device's refusal: the code of what it
        // refused, nothing more of the file, no exception for a caller that
        // would run the download again.
        FaultCase{"ExceptionToTheStartOfFlashing", sim::Fault::ModbusFlashingException, -1, 0, {20}, false, true,
                  {kLock, kFailed}},
        // The status request is the fourth request (lock, status read, announcement).
        FaultCase{"ExceptionToTheFileStatus", sim::Fault::ModbusException, 1, 3, {38}, false, false, {kLock, kEnd}},
        // The lock is taken, the status read behind it fails three times: the
        // lock is given back.
        FaultCase{"StatusReadAfterTheLockFailsThreeTimes", sim::Fault::ModbusBadCrc, 3, 1, {49}, false, false,
                  {kLock, kFailed}},
        // The motor restarts at 300 per mille and comes back without the image.
        FaultCase{"RestartWhileFlashing", sim::Fault::ModbusRestartWhileFlashing, -1, 0, {20}, false, true, {kLock, kFailed},
                  kManyReads},
        // A status request unanswered three times in a row breaks the download
        // off: its caller runs it again.
        FaultCase{"FileStatusUnansweredThreeTimes", sim::Fault::ModbusFileStatusSilent, 3, 0, {49}, true, false,
                  {kLock, kFailed}},
        // Twenty seconds of progress reads, some two hundred, each of which
        // must be answered within its window (700 clock milliseconds): a
        // slower clock keeps the windows open on a loaded machine.
        FaultCase{"StalledFlashing", sim::Fault::ModbusStalledFlashing, -1, 0, {47}, false, true, {kLock}, 4.0},
        // A chunk that never arrives: three resend rounds, then the pass fails.
        FaultCase{"ChunkNeverArrives", sim::Fault::ModbusDropChunk, -1, 3, {21}, false, false, {kLock, kEnd}},
        // The announcement (third request) answered with an exception frame:
        // refused, and nothing of the file goes.
        FaultCase{"ExceptionReply", sim::Fault::ModbusException, 1, 2, {37}, false, false, {kLock, kEnd}},
        FaultCase{"SilentMotor", sim::Fault::Silent, -1, 0, {49}, false, false, {}}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(ModbusDownload, AbortLatchRefusesEveryLaterDownloadWithoutSendingAnything) {
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(sim::Fault::ModbusStalledFlashing, 1);
  EXPECT_FALSE(bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE));
  ASSERT_TRUE(bench.Manager().AbortFlag.load());
  const std::size_t heard = bench.Motor().ModbusRequests().size();
  const std::size_t codes = UpdateResults.size();
  EXPECT_FALSE(bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE));
  platform::Sleep(50);
  EXPECT_EQ(bench.Motor().ModbusRequests().size(), heard);
  EXPECT_EQ(UpdateResults.size(), codes);
}

// One bad reply that the download gets over: the file is flashed whole, with
// no code, no failure code and no second download.
struct RecoveryCase {
  const char* name;
  int fileType;
  std::vector<sim::FaultSwitch> faults;
  std::function<void(sim::Scenario&)> scenario;
  std::size_t statusRequests;   // file-status requests the motor heard
  std::vector<int> dataWires;   // wire numbers of the data frames, in order (empty: not looked at)
  std::vector<std::uint32_t> commandWrites = {};  // empty: the lock, and the end code of the motor image
  std::size_t announcements = 1;
};
void PrintTo(const RecoveryCase& r, std::ostream* os) { *os << r.name; }

class ModbusDownloadRecovers : public ModbusDownload, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(ModbusDownloadRecovers, FlashesTheFileWholeOnce) {
  const RecoveryCase& c = GetParam();
  modbustest::ClockScale clock{kManyReads};
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  if (c.scenario) c.scenario(sc);
  Bench bench(sc);
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  for (const sim::FaultSwitch& f : c.faults) bench.Motor().SetFault(f.fault, f.count, f.skip);
  const std::size_t codesBefore = UpdateResults.size();

  bool done = false;
  EXPECT_NO_THROW(done = bench.Manager().DoFirmware(Spec(), 0, true, false, c.fileType));
  EXPECT_TRUE(done);
  EXPECT_TRUE(UpdateResults.CodesSince(codesBefore).empty()) << ::testing::PrintToString(UpdateResults.CodesSince(codesBefore));
  EXPECT_EQ(bench.Requests(mi::FC_INITIATE_FILE_TRANSFER).size(), c.announcements);
  EXPECT_EQ(bench.Requests(mi::FC_GET_FILE_STATUS).size(), c.statusRequests);
  if (!c.dataWires.empty()) {
    std::vector<int> wires;
    for (const auto& r : bench.Requests(mi::FC_TRANSFER_DATA)) wires.push_back(Be16(r.frame, 4));
    EXPECT_EQ(wires, c.dataWires);
  }
  const auto files = bench.Motor().ModbusFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file, c.fileType == MOTOR_FIRMWARE ? modbustest::Concat({netx.rm4a, netx.rm4b}) : netx.ec);
  EXPECT_EQ(files[0].end, sim::FlashEnd::Done);
  EXPECT_TRUE(files[0].watchedToEnd);
  std::vector<std::uint32_t> expectedWrites =
      c.fileType == MOTOR_FIRMWARE ? std::vector<std::uint32_t>{mi::DOWNLOAD_LOCK_CODE, mi::DOWNLOAD_END_CODE}
                                   : std::vector<std::uint32_t>{mi::DOWNLOAD_LOCK_CODE};
  if (!c.commandWrites.empty()) expectedWrites = c.commandWrites;
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), expectedWrites);
}

// The module's flash takes long enough that the reading after a lost one
// (its read window and the pause behind it) still finds it flashing.
void LongModuleFlash(sim::Scenario& sc) { sc.flashTimeMs = 6000; }

INSTANTIATE_TEST_SUITE_P(
    OneBadReply, ModbusDownloadRecovers,
    ::testing::Values(
        // A damaged status reply is asked again.
        RecoveryCase{"FileStatusWithABadCrc", MOTOR_FIRMWARE, {{sim::Fault::ModbusFileStatusBadCrc, 1, 0}}, nullptr, 2,
                     {0, 1, 2, 3}},
        // Its entries count all the same: the chunk it lists goes out again
        // before the status is asked again, which then finds the file whole.
        RecoveryCase{"FileStatusWithABadCrcListingAMissingChunk", MOTOR_FIRMWARE,
                     {{sim::Fault::ModbusDropChunk, 1, 1}, {sim::Fault::ModbusFileStatusBadCrc, 1, 0}}, nullptr, 2,
                     {0, 1, 2, 3, 1}},
        // A round that brings chunks in does not count against the rounds
        // allowed: one missing chunk listed per reply, four chunks lost.
        RecoveryCase{"EveryChunkLostAndOneListedAtATime", MOTOR_FIRMWARE, {{sim::Fault::ModbusDropChunk, 4, 0}},
                     [](sim::Scenario& sc) { sc.modbusMissingPerReply = 1; }, 5, {0, 1, 2, 3, 0, 1, 2, 3}},
        // One reading of the motor's flash progress late or damaged.
        RecoveryCase{"MotorProgressReplyLate", MOTOR_FIRMWARE, {{sim::Fault::ModbusProgressLate, 1, 0}}, nullptr, 1, {}},
        RecoveryCase{"MotorProgressReplyWithABadCrc", MOTOR_FIRMWARE, {{sim::Fault::ModbusProgressBadCrc, 1, 0}}, nullptr, 1,
                     {}},
        // The same in the module's wait: it ends at the module's restart, not
        // at the reading after the bad one.
        RecoveryCase{"ModuleProgressReplyLate", APP_COM_FIRMWARE, {{sim::Fault::ModbusProgressLate, 1, 0}}, LongModuleFlash,
                     1, {}},
        RecoveryCase{"ModuleProgressReplyWithABadCrc", APP_COM_FIRMWARE, {{sim::Fault::ModbusProgressBadCrc, 1, 0}},
                     LongModuleFlash, 1, {}},
        RecoveryCase{"ModuleProgressRepliesLateTwiceInARow", APP_COM_FIRMWARE, {{sim::Fault::ModbusProgressLate, 2, 0}},
                     [](sim::Scenario& sc) { sc.flashTimeMs = 9000; }, 1, {}},
        // The lock's echo from another slave is not the device's: the lock is
        // written again.
        RecoveryCase{"LockEchoFromAnotherSlave", MOTOR_FIRMWARE, {{sim::Fault::ModbusWrongEcho, 1, 0}}, nullptr, 1, {},
                     {mi::DOWNLOAD_LOCK_CODE, mi::DOWNLOAD_LOCK_CODE, mi::DOWNLOAD_END_CODE}},
        // A lock answered "busy" is written again once the device is no
        // longer busy; the refused one was never taken.
        RecoveryCase{"LockAnsweredBusyOnce", MOTOR_FIRMWARE, {{sim::Fault::ModbusDeviceLocked, 1, 0}}, nullptr, 1, {}},
        // Reads and requests that change nothing in the device are asked again.
        RecoveryCase{"StatusReadAfterTheLockLost", MOTOR_FIRMWARE, {{sim::Fault::ModbusReplyLost, 1, 0}},
                     [](sim::Scenario& sc) { sc.modbusFaultRequest = mi::FC_READ_HOLDING_REGISTERS; }, 1, {}},
        RecoveryCase{"StatusReadAfterTheLockWithABadCrc", MOTOR_FIRMWARE, {{sim::Fault::ModbusBadCrc, 1, 0}},
                     [](sim::Scenario& sc) { sc.modbusFaultRequest = mi::FC_READ_HOLDING_REGISTERS; }, 1, {}},
        RecoveryCase{"AnnouncementReplyLost", MOTOR_FIRMWARE, {{sim::Fault::ModbusReplyLost, 1, 0}},
                     [](sim::Scenario& sc) { sc.modbusFaultRequest = mi::FC_INITIATE_FILE_TRANSFER; }, 1, {}, {}, 2},
        RecoveryCase{"FileStatusUnansweredOnce", MOTOR_FIRMWARE, {{sim::Fault::ModbusFileStatusSilent, 1, 0}}, nullptr, 2,
                     {0, 1, 2, 3}}),
    [](const ::testing::TestParamInfo<RecoveryCase>& p) { return std::string(p.param.name); });

TEST_F(ModbusDownload, AnAnnouncementRefusedByAnExceptionSendsNothingOfTheFile) {
  modbustest::ClockScale clock{kManyReads};
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  // The third request: after the lock and the status read.
  bench.Motor().SetFault(sim::Fault::ModbusException, 1, 2);
  const std::size_t codesBefore = UpdateResults.size();
  EXPECT_FALSE(bench.Manager().DoFirmware(Spec(), 0, true, false, ALL_FILE_TYPES));
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{37}));
  EXPECT_TRUE(bench.Requests(mi::FC_TRANSFER_DATA).empty());
  EXPECT_TRUE(bench.Requests(mi::FC_GET_FILE_STATUS).empty());
  // Nor does any file after it.
  EXPECT_EQ(bench.Requests(mi::FC_INITIATE_FILE_TRANSFER).size(), 1u);
}

// A lock answered "busy" is asked again a second later, for ten seconds;
// a device still busy then gets nothing more: no other request, and no
// later file of the update.
TEST_F(ModbusDownload, ADeviceThatStaysBusyIsAskedOnceASecondForTenSeconds) {
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(sim::Fault::ModbusDeviceLocked);
  const std::size_t codesBefore = UpdateResults.size();
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_FALSE(bench.Manager().DoFirmware(Spec(), 0, true, false, ALL_FILE_TYPES));
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{49}));
  const std::size_t locks = bench.Requests(mi::FC_WRITE_MULTIPLE_REGISTERS).size();
  EXPECT_EQ(bench.Motor().ModbusRequests().size(), locks) << "only locks";
  EXPECT_GE(locks, 9u);
  EXPECT_LE(locks, 12u);
  EXPECT_GE(took, 10000u);
  EXPECT_LT(took, 13000u);
  EXPECT_TRUE(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)).empty());
}

TEST_F(ModbusDownload, AModuleThatRestartsInTheMiddleOfFlashingStopsTheUpdate) {
  modbustest::ClockScale clock{kManyReads};
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(sim::Fault::ModbusRestartWhileFlashing, 1);
  const std::size_t codesBefore = UpdateResults.size();
  bool done = true;
  EXPECT_NO_THROW(done = bench.Manager().DoFirmware(Spec(), 0, true, false, ALL_FILE_TYPES));
  EXPECT_FALSE(done);
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{20}));
  // The module's file alone: neither its defaults nor the motor image follow.
  const auto files = bench.Motor().ModbusFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileType, APP_COM_FIRMWARE);
  EXPECT_EQ(files[0].end, sim::FlashEnd::Restarted);
  EXPECT_EQ(bench.Requests(mi::FC_INITIATE_FILE_TRANSFER).size(), 1u);
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), (std::vector<std::uint32_t>{kLock, kFailed}));
}

TEST_F(ModbusDownload, AnAbortBeforeTheStartOfFlashingGivesTheLockBack) {
  modbustest::ClockScale clock{kManyReads};
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  const std::size_t codesBefore = UpdateResults.size();
  // Aborted (as a library that is unloaded aborts it) once the first data frame is in.
  std::thread aborter([&] {
    bench.Motor().WaitFor([](const sim::SimMotor& m) {
      for (const auto& r : m.ModbusRequests()) {
        if (r.function == mi::FC_TRANSFER_DATA) return true;
      }
      return false;
    }, 20000);
    bench.Manager().AbortFlag.store(true);
  });
  EXPECT_FALSE(bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE));
  aborter.join();
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{47}));
  EXPECT_TRUE(bench.Requests(mi::FC_START_FLASHING).empty());
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), (std::vector<std::uint32_t>{kLock, kFailed}));
}

// A caller who gives up asks the download to stop. Before the start of
// flashing it stops before anything new goes (the lock given back); once
// the start went out the device decides, and the stop is refused.
TEST_F(ModbusDownload, AStopEndsTheDownloadBeforeTheStartOfFlashingOnly) {
  for (const std::uint8_t stopAt : {mi::FC_TRANSFER_DATA, mi::FC_START_FLASHING}) {
    const bool beforeTheStart = stopAt == mi::FC_TRANSFER_DATA;
    SCOPED_TRACE(beforeTheStart ? "asked during the transfer" : "asked as the device flashes");
    modbustest::ClockScale clock{kManyReads};
    Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
    ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
    const std::size_t codesBefore = UpdateResults.size();
    std::atomic<bool> stopped{true};
    std::thread caller([&] {
      bench.Motor().WaitFor([stopAt](const sim::SimMotor& m) {
        for (const auto& r : m.ModbusRequests()) {
          if (r.function == stopAt) return true;
        }
        return false;
      }, 20000);
      stopped.store(bench.Manager().RequestStop());
    });
    bool done = false;
    EXPECT_NO_THROW(done = bench.Manager().DoFirmware(Spec(), 0, true, false, ALL_FILE_TYPES));
    caller.join();
    EXPECT_EQ(stopped.load(), beforeTheStart);
    EXPECT_EQ(done, !beforeTheStart);
    if (beforeTheStart) {
      // The module's application was being sent: none of it is flashed, no file follows.
      EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{47}));
      EXPECT_TRUE(bench.Requests(mi::FC_START_FLASHING).empty());
      EXPECT_EQ(bench.Requests(mi::FC_INITIATE_FILE_TRANSFER).size(), 1u);
      EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), (std::vector<std::uint32_t>{kLock, kFailed}));
    } else {
      // Every file flashed whole.
      EXPECT_TRUE(UpdateResults.CodesSince(codesBefore).empty());
      EXPECT_EQ(bench.Flashed().size(), 3u);
      for (const auto& f : bench.Flashed()) EXPECT_EQ(f.end, sim::FlashEnd::Done);
    }
  }
}

TEST_F(ModbusDownload, ModuleThatNeverComesBackEndsInTheResetTimeout) {
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(sim::Fault::ModbusNeverBack);
  const std::size_t codesBefore = UpdateResults.size();
  try {
    bench.Manager().DoFirmware(Spec(), 0, true, false, APP_COM_FIRMWARE);
    ADD_FAILURE() << "no exception";
  } catch (const std::wstring& text) {
    EXPECT_EQ(text, L"Timeout waiting for netX90 to reset");
  }
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{49}));
  EXPECT_EQ(bench.Manager().LastProgress.load(), 100);
}

TEST_F(ModbusDownload, FlashWaitsHaveAnOverallBound) {
  // A module that flashes without ever showing progress would otherwise be
  // polled for ever.
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(sim::Fault::ModbusStalledFlashing);
  bench.Manager().FlashWaitLimitMs.store(3000);
  const std::size_t codesBefore = UpdateResults.size();
  EXPECT_THROW(bench.Manager().DoFirmware(Spec(), 0, true, false, APP_COM_FIRMWARE), std::wstring);
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{49}));
}

TEST_F(ModbusDownload, NoStoredChunkOfTheFileTypeAppends22AndWritesTheEndCode) {
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  TModbusProtocolManager& m = bench.Manager();
  ASSERT_TRUE(m.PrepareBlocks(Spec(), 0, APP_COM_FIRMWARE));
  const std::size_t codesBefore = UpdateResults.size();
  // The store holds the module application; the motor image is asked for.
  EXPECT_FALSE(m.WriteOrderedFirmwareBlocks(true, true, MOTOR_FIRMWARE));
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{22}));
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), (std::vector<std::uint32_t>{kLock, kEnd}));
  EXPECT_TRUE(bench.Requests(mi::FC_INITIATE_FILE_TRANSFER).empty());
}

TEST_F(ModbusDownload, UnreadablePackageFailsWithThePackageError) {
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(netx.Builder().BreakCrc(3).WriteFile(path));
  std::size_t codesBefore = UpdateResults.size();
  EXPECT_FALSE(bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE));
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{16}));
  codesBefore = UpdateResults.size();
  EXPECT_FALSE(bench.Manager().DoFirmware(FirmwareFileSpec{L""}, 0, true, false, MOTOR_FIRMWARE));
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{16}));
  EXPECT_TRUE(bench.Motor().ModbusRequests().empty());
}

TEST_F(ModbusDownload, ModuleThatSendsAStrayByteAsItComesBackCompletes) {
  // The byte comes ahead of the module's first answer after its restart:
  // that reply is refused, and the byte it leaves behind must not spoil the
  // next. Slower than the others, so that the byte is not lost by chance: a
  // read that runs out between two bytes (a reply late on a loaded machine)
  // drops what it took, the stray byte with it.
  modbustest::ClockScale slower{4};
  Bench bench(modbustest::ModbusScenario(mi::MOTOR_TYPE_STD));
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Motor().SetFault(sim::Fault::ModbusStrayByte);
  const std::size_t codesBefore = UpdateResults.size();
  const std::size_t logBefore = ModbusNB::MessageLog.Count();
  bool done = false;
  EXPECT_NO_THROW(done = bench.Manager().DoFirmware(Spec(), 0, true, false, APP_COM_FIRMWARE));
  EXPECT_TRUE(done);
  EXPECT_TRUE(UpdateResults.CodesSince(codesBefore).empty());
  const std::vector<std::wstring> log = ModbusNB::MessageLog.Lines();
  std::size_t refused = 0;
  for (std::size_t i = logBefore; i < log.size(); ++i) {
    refused += log[i].rfind(L"DoSerialReadRegisters failed with invalid response", 0) == 0 ? 1u : 0u;
  }
  EXPECT_EQ(refused, 1u);
  ASSERT_EQ(bench.Flashed().size(), 1u);
  EXPECT_EQ(bench.Flashed()[0].file, netx.ec);
}

// A module whose flash-progress register shows no job counters at all ends
// its wait at its restart after 951 per mille, as one that counts its jobs
// does after its done reading; the motor's done test keeps its counters.
TEST_F(ModbusDownload, AModuleThatCountsNoJobsIsDoneAtItsRestartAfterTheDoneValue) {
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashCountsJobs = false;
  Bench bench(sc);
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  const std::size_t codesBefore = UpdateResults.size();
  bool done = false;
  EXPECT_NO_THROW(done = bench.Manager().DoFirmware(Spec(), 0, true, false, APP_COM_FIRMWARE));
  EXPECT_TRUE(done);
  EXPECT_TRUE(UpdateResults.CodesSince(codesBefore).empty());
  ASSERT_EQ(bench.Flashed().size(), 1u);
  EXPECT_EQ(bench.Flashed()[0].file, netx.ec);
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), (std::vector<std::uint32_t>{kLock}));
}

// ---- The waits after the start of flashing ----

std::uint32_t FlashValue(unsigned perMille, unsigned finished, unsigned taken) {
  return mi::FlashProgressValue(perMille, finished, taken);
}

// Requests of the download that read a register, by its number.
std::size_t ReadsOf(const Bench& bench, int reg) {
  std::size_t n = 0;
  for (const auto& r : bench.Requests(mi::FC_READ_HOLDING_REGISTERS)) n += Be16(r.frame, 2) == 2 * reg ? 1u : 0u;
  return n;
}

// The same, after the last start of flashing.
std::size_t ReadsAfterTheStart(const Bench& bench, int reg) {
  std::size_t n = 0;
  for (const auto& r : bench.Motor().ModbusRequests()) {
    if (r.function == mi::FC_START_FLASHING) n = 0;
    if (r.function == mi::FC_READ_HOLDING_REGISTERS && Be16(r.frame, 2) == 2 * reg) ++n;
  }
  return n;
}

struct FlashEndRow {
  const char* name;
  int fileType;  // the module's application waits for its restart, every other file for the done test
  std::vector<std::uint32_t> reads;  // the flash-progress register after the start, the last one repeated
  std::size_t readsUntilDone;
  std::int64_t lastProgress;
  std::uint32_t jobsBefore = 0;  // flash jobs the register counts before the start
};
void PrintTo(const FlashEndRow& row, std::ostream* os) { *os << row.name; }

class ModbusDownloadFlashEnd : public ModbusDownload, public ::testing::WithParamInterface<FlashEndRow> {};

TEST_P(ModbusDownloadFlashEnd, EndsAtTheReadingThatShowsTheEnd) {
  const FlashEndRow& row = GetParam();
  modbustest::ClockScale clock{kManyReads};
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashProgressReads = row.reads;
  sc.flashJobsDone = row.jobsBefore;
  Bench bench(sc);
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  const std::size_t codesBefore = UpdateResults.size();
  EXPECT_TRUE(bench.Manager().DoFirmware(Spec(), 0, true, false, row.fileType));
  EXPECT_TRUE(UpdateResults.CodesSince(codesBefore).empty());
  EXPECT_EQ(ReadsAfterTheStart(bench, mi::FLASH_PROGRESS_REGISTER_RM4), row.readsUntilDone);
  EXPECT_EQ(bench.Manager().LastProgress.load(), row.lastProgress);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ModbusDownloadFlashEnd,
    ::testing::Values(
        // Done: at least 951 per mille, and as many jobs finished as taken, not none.
        FlashEndRow{"MotorImageDoneAt951PerMille", MOTOR_FIRMWARE, {FlashValue(951, 3, 3)}, 1, 95},
        FlashEndRow{"MotorImageNotDoneAt950PerMille", MOTOR_FIRMWARE,
                    {FlashValue(950, 3, 3), FlashValue(950, 3, 3), FlashValue(1000, 3, 3)}, 3, 100},
        // The four bits below the per mille are no part of it.
        FlashEndRow{"MotorImageLowBitsAreNoPerMille", MOTOR_FIRMWARE,
                    {FlashValue(950, 3, 3) | 0xFu, FlashValue(950, 3, 3) | 0xFu, FlashValue(1000, 3, 3)}, 3, 100},
        FlashEndRow{"MotorImageJobNotFinished", MOTOR_FIRMWARE,
                    {FlashValue(1000, 2, 3), FlashValue(1000, 2, 3), FlashValue(1000, 3, 3)}, 3, 100},
        FlashEndRow{"MotorImageNoJobCounted", MOTOR_FIRMWARE,
                    {FlashValue(1000, 0, 0), FlashValue(1000, 0, 0), FlashValue(1000, 1, 1)}, 3, 100},
        // A reading that still shows the job count of before the start is the
        // last job's, whose done says nothing of this one.
        FlashEndRow{"MotorImageLastJobsReadingIsNotDone", MOTOR_FIRMWARE,
                    {FlashValue(1000, 3, 3), FlashValue(400, 3, 4), FlashValue(1000, 4, 4)}, 3, 100, 3},
        // A single lower reading may be an older reply: it is read again, and
        // the flash goes on when the next one is not lower.
        FlashEndRow{"MotorImageSingleLowerReadingIsReadAgain", MOTOR_FIRMWARE,
                    {FlashValue(960, 0, 1), FlashValue(955, 0, 1), FlashValue(970, 0, 1), FlashValue(1000, 1, 1)}, 4,
                    100},
        // The module's wait ends when its progress falls (it restarted) after
        // a reading that met the done test, and the next reading confirms the fall.
        FlashEndRow{"ModuleEndsWhenTheValueFalls", APP_COM_FIRMWARE,
                    {FlashValue(400, 0, 1), FlashValue(700, 0, 1), FlashValue(1000, 1, 1), FlashValue(1000, 1, 1),
                     FlashValue(12, 0, 0)},
                    6, 1},
        FlashEndRow{"ModuleFallsFromTheDoneValue", APP_COM_FIRMWARE,
                    {FlashValue(300, 0, 1), FlashValue(951, 1, 1), FlashValue(951, 1, 1), FlashValue(200, 1, 1)}, 5, 20},
        // One per mille is a fall, also within the same percent; the reading
        // after it confirms it.
        FlashEndRow{"ModuleFallOfOnePerMilleConfirmed", APP_COM_FIRMWARE,
                    {FlashValue(981, 1, 1), FlashValue(981, 1, 1), FlashValue(980, 1, 1), FlashValue(10, 1, 1)}, 4, 1},
        // A module that counts no jobs: its done is the per mille alone.
        FlashEndRow{"ModuleWithoutCountersFallsFromTheDoneValue", APP_COM_FIRMWARE,
                    {FlashValue(0, 0, 0), FlashValue(400, 0, 0), FlashValue(960, 0, 0), FlashValue(20, 0, 0)}, 5, 2},
        FlashEndRow{"ModuleSingleLowerReadingIsReadAgain", APP_COM_FIRMWARE,
                    {FlashValue(500, 0, 1), FlashValue(990, 1, 1), FlashValue(970, 1, 1), FlashValue(1000, 1, 1),
                     FlashValue(5, 0, 0)},
                    6, 0}),
    [](const ::testing::TestParamInfo<FlashEndRow>& p) { return std::string(p.param.name); });

// A fall below the done value is a restart in the middle of flashing: the
// flash broke off.
struct BrokenOffRow {
  const char* name;
  int fileType;
  std::vector<std::uint32_t> reads;
  std::size_t reads_;  // readings until the wait ends
  // Written once the last reading shows no job under way; the device is told
  // nothing while it does.
  bool failureCode = true;
};
void PrintTo(const BrokenOffRow& row, std::ostream* os) { *os << row.name; }

class ModbusDownloadFlashBrokenOff : public ModbusDownload, public ::testing::WithParamInterface<BrokenOffRow> {};

TEST_P(ModbusDownloadFlashBrokenOff, FailsWith20AndTheFailureCode) {
  const BrokenOffRow& row = GetParam();
  modbustest::ClockScale clock{kManyReads};
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.flashProgressReads = row.reads;
  Bench bench(sc);
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  const std::size_t codesBefore = UpdateResults.size();
  bool done = true;
  EXPECT_NO_THROW(done = bench.Manager().DoFirmware(Spec(), 0, true, false, row.fileType));
  EXPECT_FALSE(done);
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{20}));
  EXPECT_EQ(ReadsAfterTheStart(bench, mi::FLASH_PROGRESS_REGISTER_RM4), row.reads_);
  const std::vector<std::uint32_t> writes =
      row.failureCode ? std::vector<std::uint32_t>{kLock, kFailed} : std::vector<std::uint32_t>{kLock};
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), writes);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ModbusDownloadFlashBrokenOff,
    ::testing::Values(
        BrokenOffRow{"ModuleFallsBelowAThousand", APP_COM_FIRMWARE,
                     {FlashValue(300, 1, 1), FlashValue(500, 1, 1), FlashValue(500, 1, 1), FlashValue(200, 1, 1)}, 5},
        BrokenOffRow{"ModuleFallsFromJustBelowTheDoneValue", APP_COM_FIRMWARE,
                     {FlashValue(950, 1, 1), FlashValue(950, 1, 1), FlashValue(10, 1, 1)}, 4},
        // A thousand per mille is not done while the job is not finished.
        BrokenOffRow{"ModuleFallsFromAThousandOfAJobNotFinished", APP_COM_FIRMWARE,
                     {FlashValue(1000, 0, 1), FlashValue(1000, 0, 1), FlashValue(3, 0, 0)}, 4},
        BrokenOffRow{"ModuleWithoutCountersFallsFromJustBelowTheDoneValue", APP_COM_FIRMWARE,
                     {FlashValue(300, 0, 0), FlashValue(950, 0, 0), FlashValue(10, 0, 0)}, 4},
        BrokenOffRow{"MotorImageFallsBelowTheDoneValue", MOTOR_FIRMWARE,
                     {FlashValue(400, 0, 1), FlashValue(950, 0, 1), FlashValue(0, 0, 0)}, 4},
        BrokenOffRow{"MotorImageFallsFromAReadingNotDone", MOTOR_FIRMWARE, {FlashValue(960, 0, 1), FlashValue(0, 0, 0)}, 3},
        // Fallen back, and the job still taken and not finished.
        BrokenOffRow{"ModuleFallsWithItsJobStillUnderWay", APP_COM_FIRMWARE,
                     {FlashValue(500, 0, 1), FlashValue(600, 0, 1), FlashValue(200, 0, 1)}, 4, false}),
    [](const ::testing::TestParamInfo<BrokenOffRow>& p) { return std::string(p.param.name); });

// A start of flashing whose reply is lost: the device shows whether it took
// the job. Shown none, it refused: the failure code goes, and the download
// is not run again. Silent, it may be flashing: it is told nothing.
TEST_F(ModbusDownload, AStartWhoseReplyIsLostIsDecidedByTheDevice) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent from the start of flashing on" : "the job refused");
    // A minute of silence goes by faster.
    modbustest::ClockScale clock{silent ? 2 * kSpeedUp : kSpeedUp};
    sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
    sc.modbusFaultRequest = mi::FC_START_FLASHING;
    sc.flashRestartAtPerMille = 0;
    sc.flashRestartAwayMs = 62000;
    Bench bench(sc);
    ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
    bench.Motor().SetFault(sim::Fault::ModbusReplyLost, 1);
    bench.Motor().SetFault(silent ? sim::Fault::ModbusSilentWhileFlashing : sim::Fault::ModbusRefuseFlashing, 1);
    const std::size_t codesBefore = UpdateResults.size();
    bool done = true;
    EXPECT_NO_THROW(done = bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE));
    EXPECT_FALSE(done);
    EXPECT_FALSE(bench.Manager().AbortFlag.load());
    EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{silent ? 49 : 20}));
    EXPECT_EQ(bench.Requests(mi::FC_START_FLASHING).size(), 1u);
    // Read twice at least before a refusal counts.
    EXPECT_GE(ReadsAfterTheStart(bench, mi::FLASH_PROGRESS_REGISTER_RM4), 2u);
    const std::vector<std::uint32_t> writes =
        silent ? std::vector<std::uint32_t>{kLock} : std::vector<std::uint32_t>{kLock, kFailed};
    EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), writes);
    EXPECT_TRUE(bench.Manager().StartOfFlashingSent());
  }
}

TEST_F(ModbusDownload, MotorImageFlashWaitEndsAfterSixHundredSecondsOfTheClock) {
  // Ten minutes of the clock in seconds. The motor answers in real time,
  // thousands of times here, so the port's read time-outs are raised to its
  // pending wait (and the motor's pause that ends a frame with them): at
  // this speed that leaves an answer three times the real time the usual
  // ones have at the usual speed.
  modbustest::ClockScale fast{50};
  sim::Scenario sc = modbustest::ModbusScenario(mi::MOTOR_TYPE_STD);
  sc.modbusGapMs = 10000;
  Bench bench(sc);
  ASSERT_TRUE(bench.Start(mi::MOTOR_TYPE_STD));
  bench.Port().SetFixedTimeouts(10000);
  // Flashing stops half way: readings that are neither done nor without progress.
  bench.Motor().SetFault(sim::Fault::ModbusFlashingHangs);
  const std::size_t codesBefore = UpdateResults.size();

  std::atomic<bool> finished{false};
  std::wstring thrown;
  bool result = true;
  std::uint32_t endMs = 0;
  std::thread download([&] {
    try {
      result = bench.Manager().DoFirmware(Spec(), 0, true, false, MOTOR_FIRMWARE);
    } catch (const std::wstring& text) {
      thrown = text;
    } catch (const TSerErr& e) {
      thrown = L"TSerErr " + ModbusNB::TModbusProtocolManager::ToWide(e.Message());
    } catch (...) {
      thrown = L"another exception";
    }
    endMs = platform::GetTickCount();
    finished.store(true);
  });
  // A wait without its bound is ended by the abort latch (real time).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!finished.load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool ended = finished.load();
  bench.Manager().AbortFlag.store(true);
  download.join();
  ASSERT_TRUE(ended) << "the wait did not end";

  // A motor that may still be flashing is not told anything, nor broken
  // off with an exception that its caller would answer with a new download.
  EXPECT_EQ(thrown, L"");
  EXPECT_FALSE(result);
  EXPECT_EQ(UpdateResults.CodesSince(codesBefore), (std::vector<int>{47}));
  EXPECT_EQ(bench.WritesTo(mi::CommandRegister(mi::MOTOR_TYPE_STD)), (std::vector<std::uint32_t>{kLock}));
  std::uint32_t firstRead = 0;
  bool read = false;
  bool started = false;
  for (const auto& r : bench.Motor().ModbusRequests()) {
    started = started || r.function == mi::FC_START_FLASHING;
    if (started && !read && r.function == mi::FC_READ_HOLDING_REGISTERS && Be16(r.frame, 2) == 2 * mi::FLASH_PROGRESS_REGISTER_RM4) {
      firstRead = r.timeMs;
      read = true;
    }
  }
  ASSERT_TRUE(read);
  // Counted from the entry into the wait, right before its first reading;
  // the end adds one reading and the download's way out.
  const std::uint32_t waited = endMs - firstRead;
  EXPECT_GE(waited, 599000u);
  EXPECT_LT(waited, 630000u);
}

// What the progress value was, each time it changed, from a watcher that
// looks every real millisecond.
class ProgressWatch {
 public:
  explicit ProgressWatch(const std::atomic<std::int64_t>& progress) : progress_(progress) {
    seen_.push_back(progress_.load());
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Look();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ProgressWatch() { Stop(); }
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;
  std::vector<std::int64_t> Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    Look();
    return seen_;
  }

 private:
  void Look() {
    const std::int64_t now = progress_.load();
    if (now != seen_.back()) seen_.push_back(now);
  }

  const std::atomic<std::int64_t>& progress_;
  std::vector<std::int64_t> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct FlashWaitRow {
  const char* name;
  int motorType;
  int items;               // the length of the flash list
  std::uint16_t position;  // in the flash list
  bool startsAtZero;       // reports 0 before its first step
  // One a second while ten seconds have not passed: ten steps, an eleventh
  // when the tenth ends right on the bound, fewer when the sleeps run late.
  std::vector<std::int64_t> steps;
  std::int64_t last;   // the closing report: the share of one file
  std::size_t reads;   // of the flash-progress register
  bool waits;          // about ten seconds
};
void PrintTo(const FlashWaitRow& row, std::ostream* os) { *os << row.name; }

class ModbusDownloadFlashWait : public ModbusDownload, public ::testing::WithParamInterface<FlashWaitRow> {};

TEST_P(ModbusDownloadFlashWait, ReadsOnceAndReportsEachSecond) {
  const FlashWaitRow& row = GetParam();
  Bench bench(modbustest::ModbusScenario(row.motorType));
  ASSERT_TRUE(bench.Start(row.motorType));
  TModbusProtocolManager& m = bench.Manager();
  m.FlashItemCount.store(row.items);
  m.LastProgress.store(77);

  ProgressWatch watch(m.LastProgress);
  const std::uint32_t start = platform::GetTickCount();
  m.WaitFlashProgress(row.position);
  const std::uint32_t took = platform::GetTickCount() - start;
  const std::vector<std::int64_t> seen = watch.Stop();

  // From the 77 it starts at: 0 where it begins so, then the steps in
  // turn, then the closing report. The step right before it may be gone
  // before a look, and one equal to it shows as one value.
  std::vector<std::int64_t> body(seen.begin() + 1, seen.end());
  ASSERT_EQ(seen.front(), 77);
  if (!row.waits) {
    EXPECT_TRUE(body.empty()) << ::testing::PrintToString(seen);
  } else {
    if (row.startsAtZero) {
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(body.front(), 0) << ::testing::PrintToString(seen);
      body.erase(body.begin());
    }
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), row.last) << ::testing::PrintToString(seen);
    body.pop_back();
    ASSERT_LE(body.size(), row.steps.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), row.steps.begin())) << ::testing::PrintToString(seen);
    EXPECT_GE(body.size(), 5u) << ::testing::PrintToString(seen);
  }
  EXPECT_EQ(ReadsOf(bench, mi::FlashProgressRegister(mi::MOTOR_TYPE_ALT)), row.reads);
  if (row.waits) {
    // Steps of a second until more than ten seconds have passed.
    EXPECT_GE(took, 10000u);
    EXPECT_LT(took, 13000u);
  } else {
    EXPECT_LT(took, 500u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    MotorTypes, ModbusDownloadFlashWait,
    ::testing::Values(
        FlashWaitRow{"OneFileOfTheAlternativeMotor", mi::MOTOR_TYPE_ALT, 1, 0, true,
                     {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100}, 100, 1, true},
        // The budget is the whole list's; a later place does not begin with 0.
        FlashWaitRow{"SecondFileOfTwo", mi::MOTOR_TYPE_ALT, 2, 1, false, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}, 50,
                     1, true},
        FlashWaitRow{"OtherMotorTypeReturnsAtOnce", mi::MOTOR_TYPE_STD, 1, 0, false, {}, 0, 0, false}),
    [](const ::testing::TestParamInfo<FlashWaitRow>& p) { return std::string(p.param.name); });

}  // namespace
