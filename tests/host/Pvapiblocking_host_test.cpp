// A host program's blocking Modbus update against a healthy but slow motor:
// its flash holds at 300 per mille for 45 s while it answers every reading. The call returns only once the update writes no more, with the
// update's own result.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "modbus/Common_defines.h"
#include "platform/Clock.h"
#include "sim/Simmotor.h"
#include "tests/host/HostBench.h"
#include "tools/Packagebuilder.h"

namespace {

using hosttest::Bytes;
using hosttest::ClockScale;
using hosttest::Library;
using hosttest::Payload;
using hosttest::Scratch;
namespace mi = modbusif;

constexpr int kPort = 57;
using Motor = hosttest::MotorOn<kPort>;

// The motor image and, for EtherCAT, the module's application and defaults.
struct Package {
  Scratch dir;
  std::string path = dir.File("motor.zpk");
  bool Write() const {
    fwtools::PackageBuilder b;
    b.Add(TYPE_INFO, 10, 1, Payload(40, 1));
    b.AddErase(3);
    b.AddData(0x08004000u, Payload(2000, 2), TYPE_RM4);
    b.Add(BT_EC, 0, 0, Payload(900, 3));
    b.Add(BT_DEFAULT_MIN, 0, 0, Payload(150, 4));
    b.Add(BT_DEFAULT_MAX, 0, 0, Payload(150, 5));
    b.Add(BT_DEFAULT_EC, 0, 0, Payload(100, 6));
    return b.WriteFile(path);
  }
};

struct SlowFlashRow {
  const char* name;
  int moduleType;
  int fileType;
  std::vector<int> jobs;  // the file types flashed, in order; the first one holds
};
void PrintTo(const SlowFlashRow& r, std::ostream* os) { *os << r.name; }

class LibraryBlocking : public ::testing::TestWithParam<SlowFlashRow> {};

TEST_P(LibraryBlocking, ASlowFlashIsWaitedForAndNothingReachesTheMotorAfterTheReturn) {
  const SlowFlashRow& row = GetParam();
  ClockScale clock(10);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = hosttest::G3Motor();
  // Longer than the call's 20 s without a change of the progress value and
  // the 20 s it would then wait for a cut.
  sc.flashHoldAtPerMille = 300;
  sc.flashHoldMs = 45000;
  sc.faults.push_back({sim::Fault::ModbusFlashHolds, 1, 0});
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);

  const std::uint32_t start = platform::GetTickCount();
  const int result = lib->UpdateFirmwareBlocking(pkg.path, row.moduleType, row.fileType);
  const std::uint32_t took = platform::GetTickCount() - start;
  const std::size_t heard = motor->BytesHeard();
  const std::size_t writes = motor->ModbusWrites().size();

  EXPECT_EQ(result, 0) << "after " << took << " ms";
  EXPECT_GE(took, sc.flashHoldMs);
  std::vector<int> jobs;
  for (const sim::ModbusFileRecord& f : motor->ModbusFiles()) {
    if (!f.accepted) continue;
    jobs.push_back(f.fileType);
    EXPECT_EQ(f.end, sim::FlashEnd::Done) << f.fileType;
  }
  EXPECT_EQ(jobs, row.jobs);
  for (const sim::ModbusWriteRecord& w : motor->ModbusWrites()) {
    EXPECT_FALSE(w.whileFlashing) << "written into a flashing motor: " << std::hex << w.value;
  }
  // The update was done when the call returned: nothing reaches the motor
  // afterwards, neither the end code nor a lock, announcement or file.
  platform::Sleep(25000);
  EXPECT_EQ(motor->BytesHeard(), heard);
  EXPECT_EQ(motor->ModbusWrites().size(), writes);
  EXPECT_EQ(lib->GetUpdateResult(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SlowFlash, LibraryBlocking,
    ::testing::Values(SlowFlashRow{"MotorImage", -1, MOTOR_FIRMWARE, {MOTOR_FIRMWARE}},
                      // The module's application holds; its defaults and the motor image follow.
                      SlowFlashRow{"EverythingEtherCAT", MODULE_ETHERCAT, ALL_FILE_TYPES,
                                   {APP_COM_FIRMWARE, MIN_MAX_FACTORY_SETTINGS, MOTOR_FIRMWARE}}),
    [](const ::testing::TestParamInfo<SlowFlashRow>& p) { return std::string(p.param.name); });

// The flash wait's own rule, kept as the library's interface defines it: a
// motor whose progress still reads 0 twenty seconds into the wait ends the
// update with 47 while it may be flashing, and is told nothing. Every later
// download of the process is then refused, and nothing of it reaches the motor.
TEST(LibraryBlockingNoProgress, EndsWith47AndEveryLaterDownloadIsRefused) {
  // Some two hundred progress reads, each answered within its window: a
  // slower clock keeps the windows open on a loaded machine.
  ClockScale clock(4);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = hosttest::G3Motor();
  sc.faults.push_back({sim::Fault::ModbusStalledFlashing, 1, 0});
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);

  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE), 47);
  const auto files = motor->ModbusFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].end, sim::FlashEnd::Flashing) << "as far as the motor knows, it flashes on";
  for (const sim::ModbusWriteRecord& w : motor->ModbusWrites()) {
    EXPECT_FALSE(w.whileFlashing) << "written into a flashing motor: " << std::hex << w.value;
  }

  const std::size_t requests = motor->ModbusRequests().size();
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, MOTOR_FIRMWARE), 47);
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_LT(took, 3000u);
  EXPECT_EQ(motor->ModbusRequests().size(), requests) << "a lock, announcement or file";
  EXPECT_EQ(motor->ModbusFiles().size(), 1u);
}

}  // namespace
