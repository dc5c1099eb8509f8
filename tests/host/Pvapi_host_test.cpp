// A host program of the update library: it loads libParamvault.so by its
// path with the platform's module loader, as a calling program would, and
// drives the exports against the simulated motor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "modbus/Common_defines.h"
#include "platform/Clock.h"
#include "platform/Module.h"
#include "platform/PortNames.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"
#include "tests/TestClock.h"
#include "tests/host/HostBench.h"
#include "tools/Packagebuilder.h"

namespace {

using hosttest::Bytes;
// Port number shared by the simulated motor and every Configure call, so both sides of the line
// always meet on the same port.
constexpr int kPort = 47;

using hosttest::ClockScale;
using hosttest::ConnectToBootloader;
using hosttest::Flashed;
using hosttest::G3Motor;
using hosttest::Library;
using hosttest::Scratch;
using hosttest::WaitConnected;

// Path of the built library; the tests use it in failure messages and hand it to nm for the
// symbol-table check.
std::string LibraryPath() { return hosttest::BuiltLibraryPath(); }

// The simulated motor on COM<kPort>.
using Motor = hosttest::MotorOn<kPort>;

// A classic bootloader waiting at 19200 whose firmware answers its status there too.
sim::Scenario BootloaderMotor() {
  // The connect test expects this booter version to read back as "V1.14" with version word 0x1E.
  sim::Scenario sc = hosttest::BooterWithFirmware(0x1E);
  // The connect test expects GetBooterHWRev to report this revision as "V1.1 (BOM V2)".
  sc.hardwareRevision = 0x0102;
  return sc;
}

using hosttest::Payload;

// A download package written into its own scratch directory, whose payloads stay in members so
// tests can compare them with what the motor flashed.
struct Package {
  // Must stay declared before path, because path's initializer calls dir.File and members are
  // built in declaration order.
  Scratch dir;
  std::string path = dir.File("motor.zpk");
  Bytes rm4 = Payload(3000, 5);
  Bytes ec = Payload(1100, 6);
  Bytes min = Payload(200, 7);
  Bytes max = Payload(200, 8);
  // Writes an info block, an erase entry, the motor image at 0x08004000, and the EC, default-min
  // and default-max blocks. A blocking update with file type 1 flashes only rm4, while the NX90
  // update flashes ec, the min/max settings and rm4, in that order.
  bool Write() const {
    fwtools::PackageBuilder b;
    b.Add(TYPE_INFO, 10, 1, Payload(40, 1));
    b.AddErase(3);
    b.AddData(0x08004000u, rm4, TYPE_RM4);
    b.Add(BT_EC, 0, 0, ec);
    b.Add(BT_DEFAULT_MIN, 0, 0, min);
    b.Add(BT_DEFAULT_MAX, 0, 0, max);
    return b.WriteFile(path);
  }
};

// ---------------------------------------------------------------------------

TEST(LibraryHost, ExportsItsInterfaceUnderPlainNamesAndNothingElse) {
  // Loads the library through the platform module loader; Bound tells whether loading and binding
  // the exports worked.
  Library lib;
  ASSERT_TRUE(lib.Bound()) << LibraryPath();
  // Names of the library's own insides are not to be found from outside.
  for (const char* inside : {"DllEntryPoint", "UpdateResults", "_ZN10TVaultCore13StartFirmwareEv",
                             "_ZN5vault7TSerCom4OpenEv", "Crc16Xmodem"}) {
    SCOPED_TRACE(inside);
    // Each internal name, including the mangled C++ ones, must fail to resolve, so only the
    // exported interface is reachable by name.
    EXPECT_EQ(platform::ModuleSymbol(lib.Module(), inside), nullptr);
  }
}

// The dynamic symbol table holds the 31 exports and nothing of the library's own.
TEST(LibraryHost, DynamicSymbolTableHoldsExactlyTheExports) {
  std::string nm;
  // Tries both locations; if both exist, the later one wins, which is harmless because either
  // binary serves.
  for (const char* candidate : {"/usr/bin/nm", "/bin/nm"}) {
    if (std::filesystem::exists(candidate)) nm = candidate;
  }
  ASSERT_FALSE(nm.empty()) << "nm (binutils) is missing";
  const platform::ProcessResult r = platform::RunProcess(nm, {"-D", "--defined-only", LibraryPath()}, {}, "", 60000);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> defined;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line of nm -D output reads "address type name". Lines with fewer than three fields are
    // skipped, and only type and name are kept so the addresses don't matter.
    if (fields >> address >> type >> name) defined.push_back(type + " " + name);
  }
  std::vector<std::string> expected;
  // Every export is expected as a "T" entry, a defined symbol in the text section; anything else
  // defined dynamically makes the vectors differ.
  for (const char* name : hosttest::kExportNames) expected.push_back(std::string("T ") + name);
  // Both lists are sorted so order is ignored. A duplicate or an extra symbol on either side still
  // fails the comparison.
  std::sort(defined.begin(), defined.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(defined, expected);
}

// The version text is available without Configure, so it needs no worker.
TEST(LibraryHost, VersionTextBeforeConfigure) {
  Library lib;
  ASSERT_TRUE(lib.Bound());
  std::string text = "old";
  // Returns 1 and overwrites the caller's text.
  EXPECT_EQ(lib->GetDLLVersion(&text), 1);
  EXPECT_EQ(text, "V1.09.01.01");
  // A null output gives 0 instead of a crash.
  EXPECT_EQ(lib->GetDLLVersion(nullptr), 0);
}

// Without Configure there is no worker, and each export must return its fixed no-worker value
// without touching its outputs.
TEST(LibraryHost, EveryExportWithoutAWorker) {
  Library lib;
  ASSERT_TRUE(lib.Bound());
  Scratch dir;
  const std::string file = dir.File("any.zpk");
  std::string text = "unchanged";
  std::uint32_t word = 77;
  std::int8_t comparison = 9;
  int a[12] = {};
  std::string s13 = "x", s14 = "y";
  char b13[32] = "x", b14[32] = "y";
  int start = 0, length = 512, done = 0;
  const std::uint8_t data[2] = {1, 2};
  const std::uint32_t packed = 0x0101, full = 0;
  // One row per export: a label for SCOPED_TRACE, the call wrapped in a lambda, and the value it
  // must return. Void exports return 0 from the lambda so they fit the table.
  struct Row {
    const char* name;
    std::function<int()> call;
    int expected;
  } rows[] = {
      {"GetLastErrorCode", [&] { return lib->GetLastErrorCode(); }, -1},
      {"GetBooterVersion", [&] { return lib->GetBooterVersion(&text, &word); }, 0},
      {"GetBooterHWRev", [&] { return lib->GetBooterHWRev(&text); }, 0},
      {"GetExtFirmwareVer", [&] { return lib->GetExtFirmwareVer(file, &word); }, -1},
      {"GetExtFirmwareVerStr", [&] { return lib->GetExtFirmwareVerStr(file, &text); }, -1},
      {"CompareVer", [&] { return lib->CompareVer(file, &packed, &full, &comparison); }, -1},
      {"GetConnected", [&] { return lib->GetConnected() ? 1 : 0; }, 0},
      {"SetLongCatchSeq", [&] { lib->SetLongCatchSeq(1); return 0; }, 0},
      {"ClosePort", [&] { return lib->ClosePort(); }, 0},
      {"OpenPort", [&] { return lib->OpenPort(); }, 0},
      {"StartFmw", [&] { return lib->StartFmw(); }, -1},
      {"WriteDefaultsString",
       [&] { return lib->WriteDefaultsString(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "a", "b"); }, -1111},
      {"WriteDefaults", [&] { return lib->WriteDefaults(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "a", "b"); }, -1111},
      {"GetDefaultsString",
       [&] {
         return lib->GetDefaultsString(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                                       &a[11], &s13, &s14);
       },
       -1111},
      {"GetDefaults",
       [&] {
         return lib->GetDefaults(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                 b13, b14);
       },
       -1111},
      {"GetDefaults, first text buffer missing",
       [&] {
         // The null-buffer rows expect -99913 and -99914 rather than the no-worker -1111, so
         // GetDefaults checks its text buffers before it looks for a worker.
         return lib->GetDefaults(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                 nullptr, b14);
       },
       -99913},
      {"GetDefaults, second text buffer missing",
       [&] {
         return lib->GetDefaults(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                 b13, nullptr);
       },
       -99914},
      {"UpdateFirmwareChar", [&] { return lib->UpdateFirmwareChar(file.c_str()); }, -1},
      {"UpdateFirmware", [&] { return lib->UpdateFirmware(file); }, -1},
      {"UpdateFirmwareExtended", [&] { return lib->UpdateFirmwareExtended(file, 1); }, -1},
      {"UpdateFirmwareNX90", [&] { return lib->UpdateFirmwareNX90(file, 52); }, -1},
      {"UpdateFirmwareBlocking", [&] { return lib->UpdateFirmwareBlocking(file, -1, 1); }, -1},
      {"GetUpdateResult", [&] { return lib->GetUpdateResult(); }, 0},
      {"UpdateBooter", [&] { return lib->UpdateBooter(file); }, -1},
      {"GetUpdateProgress", [&] { return lib->GetUpdateProgress(); }, -1},
      {"GetUpdateProgressFPGALoad", [&] { return lib->GetUpdateProgressFPGALoad(); }, -1},
      {"SetUpdateBaudrate", [&] { lib->SetUpdateBaudrate(9); return 0; }, 0},
      {"SendCustomCommand", [&] { return lib->SendCustomCommand(0xA0, data, 2); }, 0},
      {"GetFlashData", [&] { return lib->GetFlashData(file, &start, &length, &done); }, -1},
      {"SetMotorAddress", [&] { lib->SetMotorAddress(3); return 0; }, 0},
      {"SetG3SearchFlag", [&] { lib->SetG3SearchFlag(1); return 0; }, 0},
      {"GetDLLVersion", [&] { return lib->GetDLLVersion(&s13); }, 1},
  };
  // SCOPED_TRACE adds the row name to any failure, so a wrong return names the export that caused
  // it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.expected);
  }
  // After the whole table, the outputs still hold their starting values, showing no export without
  // a worker wrote through its pointers.
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(word, 77u);
  EXPECT_EQ(comparison, 9);
  EXPECT_STREQ(b13, "x");
  EXPECT_EQ(done, 0);
  // Still no worker after all of them.
  EXPECT_EQ(lib->GetUpdateProgress(), -1);
}

// With a worker, a missing output or input pointer gives the export's failure
// value, writes nothing and leaves the worker as it was.
TEST(LibraryHost, NullPointersGiveTheFailureValueWithAWorker) {
  // Covers the null-pointer rows again, but with a worker present.
  Library lib;
  ASSERT_TRUE(lib.Bound());
  // Configure returns 1 even though no simulated motor sits on this port in this test; creating
  // the worker does not depend on the motor answering.
  ASSERT_EQ(lib->Configure(kPort), 1);
  Scratch dir;
  const std::string file = dir.File("any.zpk");
  std::string text = "unchanged";
  std::uint32_t word = 77;
  std::int8_t comparison = 9;
  const std::uint32_t packed = 0x0101, full = 0;
  int a[12] = {};
  std::string s13 = "x", s14 = "y";
  char b13[32] = "x", b14[32] = "y";
  int start = 0, length = 512, done = 0;
  struct Row {
    const char* name;
    std::function<int()> call;
    int expected;
  } rows[] = {
      {"GetDLLVersion", [&] { return lib->GetDLLVersion(nullptr); }, 0},
      {"GetBooterVersion, no text", [&] { return lib->GetBooterVersion(nullptr, &word); }, 0},
      {"GetBooterVersion, no number", [&] { return lib->GetBooterVersion(&text, nullptr); }, 0},
      {"GetBooterHWRev", [&] { return lib->GetBooterHWRev(nullptr); }, 0},
      {"GetExtFirmwareVer", [&] { return lib->GetExtFirmwareVer(file, nullptr); }, -1},
      {"GetExtFirmwareVerStr", [&] { return lib->GetExtFirmwareVerStr(file, nullptr); }, -1},
      {"CompareVer, no packed version", [&] { return lib->CompareVer(file, nullptr, &full, &comparison); }, -1},
      {"CompareVer, no full version", [&] { return lib->CompareVer(file, &packed, nullptr, &comparison); }, -1},
      {"CompareVer, no comparison", [&] { return lib->CompareVer(file, &packed, &full, nullptr); }, -1},
      {"GetDefaultsString, no first value",
       [&] {
         // With a worker, a null integer or string output gives -2, where the same call without a
         // worker gave -1111.
         return lib->GetDefaultsString(nullptr, &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                                       &a[11], &s13, &s14);
       },
       -2},
      {"GetDefaultsString, no second text",
       [&] {
         return lib->GetDefaultsString(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                                       &a[11], &s13, nullptr);
       },
       -2},
      {"GetDefaults, no last value",
       [&] {
         return lib->GetDefaults(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], nullptr,
                                 b13, b14);
       },
       -2},
      {"GetDefaults, no first text buffer",
       [&] {
         // The first-buffer check still gives -99913 with a worker, just as it did without one.
         return lib->GetDefaults(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                                 nullptr, b14);
       },
       -99913},
      {"WriteDefaults, no second text",
       [&] { return lib->WriteDefaults(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "a", nullptr); }, -2222},
      {"UpdateFirmwareChar", [&] { return lib->UpdateFirmwareChar(nullptr); }, -1},
      {"SendCustomCommand, data missing", [&] { return lib->SendCustomCommand(0xA0, nullptr, 2); }, 0},
      {"SendCustomCommand, negative length", [&] { return lib->SendCustomCommand(0xA0, nullptr, -1); }, 0},
      {"GetFlashData, no start", [&] { return lib->GetFlashData(file, nullptr, &length, &done); }, -1},
      {"GetFlashData, no length", [&] { return lib->GetFlashData(file, &start, nullptr, &done); }, -1},
      {"GetFlashData, no done count", [&] { return lib->GetFlashData(file, &start, &length, nullptr); }, -1},
  };
  // Same table walk as before: each row is traced by name and compared with its expected value.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.expected);
  }
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(word, 77u);
  EXPECT_EQ(comparison, 9);
  EXPECT_EQ(s13, "x");
  EXPECT_STREQ(b13, "x");
  EXPECT_STREQ(b14, "y");
  // start and done keep their values even though the GetFlashData rows passed them alongside a
  // null.
  EXPECT_EQ(start, 0);
  EXPECT_EQ(done, 0);
  // Nothing was started: the worker still waits with nothing loaded.
  EXPECT_EQ(lib->GetUpdateProgress(), 1000);
  EXPECT_FALSE(lib->GetConnected());
}

// The full path for a connection: configure, open the port, wait for the greeting, read the booter
// data, start the firmware and close.
TEST(LibraryHost, ConfigureOpenConnectStartTheFirmwareAndClose) {
  // ClockScale is held for the test's scope; the waits below are written against
  // platform::GetTickCount.
  ClockScale clock(4);
  Motor motor(BootloaderMotor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  EXPECT_EQ(lib->Configure(kPort), 1);
  // 1000 with no package loaded is the worker's idle value; -1 would mean there is no worker at
  // all.
  EXPECT_EQ(lib->GetUpdateProgress(), 1000) << "no package loaded, waiting";
  EXPECT_EQ(lib->GetConnected(), false);
  EXPECT_EQ(lib->OpenPort(), 1);
  const std::uint32_t start = platform::GetTickCount();
  while (!lib->GetConnected() && platform::GetTickCount() - start < 10000) platform::Sleep(10);
  ASSERT_TRUE(lib->GetConnected());
  std::string text;
  std::uint32_t version = 0;
  EXPECT_EQ(lib->GetBooterVersion(&text, &version), 1);
  EXPECT_EQ(text, "V1.14");
  EXPECT_EQ(version, 0x1Eu);
  EXPECT_EQ(lib->GetBooterHWRev(&text), 1);
  EXPECT_EQ(text, "V1.1 (BOM V2)");
  EXPECT_EQ(lib->GetLastErrorCode(), 0);

  // Starting the firmware switches the simulated motor out of its bootloader. The library then
  // reports itself disconnected and shows the end value 99999.
  EXPECT_EQ(lib->StartFmw(), 1);
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
  EXPECT_EQ(lib->GetConnected(), false);
  EXPECT_EQ(lib->GetUpdateProgress(), 99999);
  EXPECT_EQ(lib->ClosePort(), 1);
}

// A blocking Modbus download against a G3 motor, with its refusals checked first.
TEST(LibraryHost, ModbusDownloadBlocking) {
  ClockScale clock(4);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  // File type 2 is refused with -4, and the missing file with 16. Neither of these calls flashes
  // anything, since only one flashed entry is found afterwards.
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 2), -4);
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path + ".missing", -1, 1), 16);
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 1), 0);
  // Only the rm4 image is flashed for file type 1; ec and the default blocks are not sent.
  const auto flashed = Flashed(*motor);
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].file, pkg.rm4);
  EXPECT_EQ(lib->GetUpdateResult(), 0);
}

TEST(LibraryHost, ModbusDownloadBlockingReturnsItsOwnFailure) {
  ClockScale clock(4);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = G3Motor();
  // The fault makes the motor stay silent until ClearFault removes it below.
  sc.faults.push_back({sim::Fault::Silent, -1, 0});
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  // The blocking call returns the update's own failure code, and GetUpdateResult reports the same
  // code.
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 1), 0x31);
  EXPECT_EQ(lib->GetUpdateResult(), 0x31);
  EXPECT_TRUE(Flashed(*motor).empty());

  // The motor answers again. The worker still shows how the last update
  // ended; this update waits for its own end, which is a success, while the
  // process's last code stays.
  motor->ClearFault(sim::Fault::Silent);
  EXPECT_EQ(lib->GetUpdateProgress(), 99999);
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 1), 0);
  EXPECT_EQ(Flashed(*motor).size(), 1u);
  EXPECT_EQ(lib->GetUpdateResult(), 0x31);
}

// A download that stalls on the search returns 47 from the blocking call, not a hang.
TEST(LibraryHost, ModbusDownloadBlockingThatStallsReturns47) {
  // A larger ClockScale than the other tests.
  ClockScale clock(10);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  // The helper leaves the library configured on kPort in the state the test name calls stalled; a
  // fatal failure inside it stops the test here.
  ASSERT_NO_FATAL_FAILURE(hosttest::ParkOnTheSearchRoad(*motor, lib, kPort));
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 1), 47);
}

TEST(LibraryHost, ModbusDownloadWithPolling) {
  ClockScale clock(4);
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  // Set before Configure.
  lib->SetG3SearchFlag(1);
  ASSERT_EQ(lib->Configure(kPort), 1);
  lib->SetUpdateBaudrate(5);
  // Refused module types: nothing is started.
  EXPECT_EQ(lib->UpdateFirmwareNX90(pkg.path, 56), -2);
  EXPECT_EQ(lib->UpdateFirmwareNX90(pkg.path, 57), -2);
  // The pause gives a started worker time to leave its idle value; still seeing 1000 shows the
  // refusals started nothing.
  platform::Sleep(400);
  EXPECT_EQ(lib->GetUpdateProgress(), 1000);

  ASSERT_EQ(lib->UpdateFirmwareNX90(pkg.path, 53), 1);
  std::vector<int> seen;
  const std::uint32_t start = platform::GetTickCount();
  // Samples every 200 ms for up to 60 s and records each change once. If time runs out, the last
  // value is not 99999 and the ASSERT below fails.
  for (;;) {
    platform::Sleep(200);
    const int p = lib->GetUpdateProgress();
    if (seen.empty() || seen.back() != p) seen.push_back(p);
    if (p == 99999 || platform::GetTickCount() - start > 60000) break;
  }
  ASSERT_EQ(seen.back(), 99999);
  EXPECT_EQ(lib->GetUpdateResult(), 0);
  // Per mille of the download on the way.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 1000; }));
  // Module application, default settings, motor image.
  const auto flashed = Flashed(*motor);
  // Three flashes in this order: the EC payload as module application, the min/max blocks as
  // factory settings, and rm4 as motor firmware.
  ASSERT_EQ(flashed.size(), 3u);
  EXPECT_EQ(flashed[0].fileType, APP_COM_FIRMWARE);
  EXPECT_EQ(flashed[0].file, pkg.ec);
  EXPECT_EQ(flashed[1].fileType, MIN_MAX_FACTORY_SETTINGS);
  EXPECT_EQ(flashed[2].fileType, MOTOR_FIRMWARE);
  EXPECT_EQ(flashed[2].file, pkg.rm4);
}

// Refusals made by the exports themselves (null path, null text, GetFlashData on this path) are
// decided before any byte reaches the line.
TEST(LibraryHost, RefusalsOfTheExportsThemselvesNeverReachTheMotor) {
  Motor motor(BootloaderMotor());
  ASSERT_TRUE(motor.Ok());
  Package pkg;
  ASSERT_TRUE(pkg.Write());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  int start = 0, length = 0, done = 0;
  EXPECT_EQ(lib->UpdateFirmwareChar(nullptr), -1);
  EXPECT_EQ(lib->WriteDefaults(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, nullptr, "b"), -2222);
  EXPECT_EQ(lib->GetFlashData(pkg.path + ".out", &start, &length, &done), -1);
  // Frames lists what the motor received; it stays empty, so none of the three calls spoke to it.
  EXPECT_TRUE(motor->Frames().empty()) << "none of them spoke to the motor";
  EXPECT_EQ(lib->GetUpdateProgress(), 1000);
}

// A classic package for a bootloader below version 50: two erase areas,
// four data blocks and two EPP blocks.
struct ClassicPackage {
  // Declared before path, which is initialized from it.
  Scratch dir;
  std::string path = dir.File("classic.zpk");
  // Four data blocks at their load addresses. Their sizes differ so that a block written at the
  // wrong address or with the wrong length shows up in InMotor.
  std::vector<std::pair<std::uint32_t, Bytes>> data = {
      {0x000400, Payload(2500, 31)}, {0x003000, Payload(1800, 32)},
      {0x010000, Payload(3000, 33)}, {0x018000, Payload(700, 34)}};
  std::vector<std::pair<std::uint32_t, Bytes>> epp = {{0x0100, Payload(128, 35)}, {0x0400, Payload(96, 36)}};
  bool Write() const {
    fwtools::PackageBuilder b;
    // Booter type 2, packed firmware id 0x004C, version text "M1.12".
    b.AddInfo(2, 1, 0x004C, "M1.12");
    b.AddErase(0);
    b.AddErase(1);
    for (const auto& [address, bytes] : data) b.AddData(address, bytes);
    for (const auto& [address, bytes] : epp) b.AddData(address, bytes, TYPE_EPPDATA);
    return b.WriteFile(path);
  }
  // Reads back each data block from motor memory and each EPP block from EPP storage, and returns
  // false at the first mismatch.
  bool InMotor(sim::SimMotor& m) const {
    for (const auto& [address, bytes] : data) {
      if (m.ReadMemory(address, static_cast<std::uint32_t>(bytes.size())) != bytes) return false;
    }
    for (const auto& [address, bytes] : epp) {
      if (m.ReadEpp(address, static_cast<std::uint32_t>(bytes.size())) != bytes) return false;
    }
    return true;
  }
};

// GetUpdateProgress polled until it reports the end (bounded), each change once.
std::vector<int> ProgressUntilEnd(const Library& lib) {
  std::vector<int> seen;
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    const int p = lib->GetUpdateProgress();
    if (seen.empty() || seen.back() != p) seen.push_back(p);
    // The end check comes before the sleep, so the loop returns as soon as 99999 appears.
    if (p == 99999 || platform::GetTickCount() - start > 120000) return seen;
    platform::Sleep(20);
  }
}

TEST(LibraryHost, ClassicUpdateThroughUpdateFirmware) {
  ClockScale clock(4);
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(BootloaderMotor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  // Set after connecting, before the update starts.
  lib->SetUpdateBaudrate(5);
  ASSERT_EQ(lib->UpdateFirmware(pkg.path), 1);
  const std::vector<int> seen = ProgressUntilEnd(lib);
  ASSERT_EQ(seen.back(), 99999);
  // Six blocks: the per mille climbs in steps of a sixth up to 1000 (a poll
  // may miss a step). Then the start of the application shows its FPGA
  // report (0 for this bootloader), the closing of the port 1000 again, and
  // the end.
  std::size_t drop = 1;
  while (drop < seen.size() && seen[drop] >= seen[drop - 1] && seen[drop] != 99999) ++drop;
  // Six blocks truncate 1000*k/6 to these values: 166.67 becomes 166, 333.33 becomes 333, 666.67
  // becomes 666 and 833.33 becomes 833.
  const std::vector<int> steps = {0, 166, 333, 500, 666, 833, 1000};
  for (std::size_t i = 0; i < drop; ++i) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), seen[i]), steps.end()) << seen[i];
  }
  EXPECT_GE(std::count_if(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(drop),
                          [](int p) { return p > 0 && p < 1000; }),
            3);
  for (std::size_t i = drop; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i] == 0 || seen[i] == 1000) << seen[i];
  EXPECT_EQ(lib->GetUpdateResult(), 0);
  EXPECT_EQ(lib->GetLastErrorCode(), 0);
  EXPECT_TRUE(pkg.InMotor(*motor));
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
  // Even after an update at the rate set with SetUpdateBaudrate(5), the started firmware listens
  // at 19200.
  EXPECT_EQ(motor->ListenBaud(), 19200);
}

TEST(LibraryHost, ClassicUpdateBlocking) {
  ClockScale clock(4);
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  Motor motor(BootloaderMotor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  // File type 4351: the classic update, which ends with its last block.
  EXPECT_EQ(lib->UpdateFirmwareBlocking(pkg.path, -1, 4351), 0);
  EXPECT_TRUE(pkg.InMotor(*motor));
  Scratch dir;
  const std::string eppOnly = dir.File("epp.zpk");
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddData(0x10, Payload(64, 1), TYPE_EPPDATA).WriteFile(eppOnly));
  // A package with only EPP data and no data blocks is refused with -112 before anything is sent.
  EXPECT_EQ(lib->UpdateFirmwareBlocking(eppOnly, -1, 4351), -112);
}

TEST(LibraryHost, ClassicUpdateFailureLeavesItsCodeAndTheNextUpdateRuns) {
  ClockScale clock(4);
  ClassicPackage pkg;
  ASSERT_TRUE(pkg.Write());
  sim::Scenario sc = BootloaderMotor();
  // The third data block reaches the motor damaged.
  sc.faults.push_back({sim::Fault::TransferError, 1, 2});
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
  // At the greeting's rate, so that the bootloader is found again afterwards.
  lib->SetUpdateBaudrate(2);
  ASSERT_EQ(lib->UpdateFirmwareChar(pkg.path.c_str()), 1);
  EXPECT_EQ(ProgressUntilEnd(lib).back(), 99999);
  // The worker's result is 0x22 while GetLastErrorCode gives -116; the two exports report
  // different codes for the same failure.
  EXPECT_EQ(lib->GetUpdateResult(), 0x22);
  EXPECT_EQ(lib->GetLastErrorCode(), -116);
  EXPECT_FALSE(pkg.InMotor(*motor));
  // The motor stays in its bootloader after the failed update.
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Bootloader);

  // The failed update leaves the port closed, so it is opened and the greeting awaited again. The
  // same worker then runs a second update to a good end.
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, 20000));
  ASSERT_EQ(lib->UpdateFirmware(pkg.path), 1);
  EXPECT_EQ(ProgressUntilEnd(lib).back(), 99999);
  EXPECT_TRUE(pkg.InMotor(*motor));
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Firmware);
}

TEST(LibraryHost, UnloadingEndsAClassicUpdateBetweenTwoBlocks) {
  ClockScale clock(4);
  Scratch dir;
  const std::string path = dir.File("many.zpk");
  fwtools::PackageBuilder b;
  b.AddInfo(2, 1, 0x004C, "M1.12");
  // Forty 1 KiB blocks at 0x400, 0x800 and so on; each one is a separate write.
  for (std::uint32_t i = 0; i < 40; ++i) b.AddData(0x400 + i * 0x400, Payload(1024, i));
  ASSERT_TRUE(b.WriteFile(path));
  sim::Scenario sc = BootloaderMotor();
  // 40 writes at 300 ms each make about 12 s, which leaves a wide window to unload mid-update.
  sc.flashWriteMs = 300;  // some 12 s for the whole package
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  {
    Library lib;
    ASSERT_NO_FATAL_FAILURE(ConnectToBootloader(lib, kPort, 20000));
    ASSERT_EQ(lib->UpdateFirmware(path), 1);
    const std::uint32_t wait = platform::GetTickCount();
    // Waits for at least 100 per mille, about four of the forty blocks, so the update is surely
    // running.
    while (lib->GetUpdateProgress() < 100) {
      ASSERT_LT(platform::GetTickCount() - wait, 20000u);
      platform::Sleep(5);
    }
    const std::uint32_t start = platform::GetTickCount();
    // Unload must return within 3 s even though about 10 s of writes remain.
    lib.Unload();
    EXPECT_LT(platform::GetTickCount() - start, 3000u);
  }
  const std::size_t heard = motor->BytesHeard();
  platform::Sleep(1000);
  // BytesHeard stays unchanged for a second after unloading, and fewer than 40 writes were made,
  // so the update stopped partway.
  EXPECT_EQ(motor->BytesHeard(), heard) << "nothing speaks on the line once the library is gone";
  EXPECT_LT(motor->Writes().size(), 40u);
}

TEST(LibraryHost, UnusablePackagesAreNotStarted) {
  Motor motor(BootloaderMotor());
  ASSERT_TRUE(motor.Ok());
  Scratch dir;
  const std::string eppOnly = dir.File("epp.zpk");
  const std::string broken = dir.File("broken.zpk");
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddData(0x10, Payload(64, 1), TYPE_EPPDATA).WriteFile(eppOnly));
  // The second package holds a valid data block but has a broken CRC.
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").AddData(0x10, Payload(64, 1)).BreakCrc(1).WriteFile(broken));
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  // The EPP-only package and the CRC-broken package both give -112, and a missing file gives -1.
  // UpdateFirmwareChar refuses the same way as UpdateFirmware.
  EXPECT_EQ(lib->UpdateFirmware(eppOnly), -112);
  EXPECT_EQ(lib->UpdateFirmware(broken), -112);
  EXPECT_EQ(lib->UpdateFirmware(dir.File("missing.zpk")), -1);
  EXPECT_EQ(lib->UpdateFirmwareChar(broken.c_str()), -112);
  EXPECT_EQ(lib->GetUpdateProgress(), 1000);
  EXPECT_TRUE(motor->Frames().empty());
}

// Version words and texts are read from packages built for each booter type, all without the
// motor.
TEST(LibraryHost, VersionExportsOnPackagesOfEachBooterType) {
  Motor motor(BootloaderMotor());
  ASSERT_TRUE(motor.Ok());
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  // One package per row. extVersion becomes a TYPE_EXTVER block when it is non-empty; word and
  // text are what the two version exports must report.
  struct Row {
    int booterType;
    std::uint32_t firmwareId;
    const char* versionText;
    Bytes extVersion;  // TYPE_EXTVER payload, none when empty
    std::uint32_t word;
    const char* text;
  } rows[] = {
      {2, 0x004C, "M1.12", {}, 0x010C0000u, "V1.12.0.0"},
      {2, 0x7FFF0185u, "VEX 6.5", {}, 0x06050000u, "V6.5.0.0"},
      {2, 0x004C, "M1.12", {4, 3, 2, 1}, 0x01020304u, "V1.2.3.4"},
      {0, 0x004C, "1.12", {}, 0u, "V0.0.0.0"},
      {1, 0x004C, "1.12", {}, 0u, "V0.0.0.0"},
      {3, 0x004C, "1.12", {9, 0, 3, 2}, 0x02030009u, "V2.3.0.9"},
      {4, 0x004C, "1.12", {}, 0u, "V0.0.0.0"},
      {5, 0x004C, "1.12", {}, 0u, "V0.0.0.0"},
      {6, 0x004C, "1.12", {}, 0u, "V0.0.0.0"},
      {7, 0x0000004Cu, "1.12", {}, 0u, "V0.0.0.0"},
      {8, 0x004C, "1.12", {0, 0, 1, 1}, 0x01010000u, "V1.1.0.0"},
  };
  Scratch dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "booter type " << row.booterType << ", " << row.text);
    // Each row writes its own numbered file, so no package is overwritten while the rows run.
    std::string name = std::to_string(n++);
    name += ".zpk";
    const std::string path = dir.File(name);
    fwtools::PackageBuilder b;
    b.AddInfo(row.booterType, 1, row.firmwareId, row.versionText);
    if (!row.extVersion.empty()) b.Add(TYPE_EXTVER, 0, 0, row.extVersion);
    b.AddData(0x400, Payload(64, 3));
    ASSERT_TRUE(b.WriteFile(path));
    std::uint32_t word = 77;
    std::string text;
    EXPECT_EQ(lib->GetExtFirmwareVer(path, &word), 1);
    EXPECT_EQ(word, row.word);
    EXPECT_EQ(lib->GetExtFirmwareVerStr(path, &text), 1);
    EXPECT_EQ(text, row.text);
    // Against full words: equal, one above, one below.
    std::int8_t comparison = 9;
    const std::uint32_t zero = 0;
    for (const auto& [full, expected] : std::vector<std::pair<std::uint32_t, int>>{
             {row.word, 0}, {row.word + 1, -1}, {row.word - 1, row.word == 0 ? -1 : 1}}) {
      // A full word of 0 would make CompareVer use the packed word instead, so that case is
      // skipped.
      if (full == 0) continue;  // a full word of 0 asks for the packed one
      EXPECT_EQ(lib->CompareVer(path, &zero, &full, &comparison), 1);
      EXPECT_EQ(comparison, expected) << std::hex << full;
    }
  }
  // Packed words (version in bits 6 to 12, subversion in bits 0 to 5) against
  // the package's V1.12: 0x004C is equal, 0x0101 is V4.1 (greater).
  const std::string path = dir.File("0.zpk");
  const std::uint32_t noFull = 0;
  std::int8_t comparison = 9;
  for (const auto& [packed, expected] :
       std::vector<std::pair<std::uint32_t, int>>{{0x004C, 0}, {0x004B, 1}, {0x004D, -1}, {0x0101, -1}, {0x0041, 1}}) {
    EXPECT_EQ(lib->CompareVer(path, &packed, &noFull, &comparison), 1);
    EXPECT_EQ(comparison, expected) << std::hex << packed;
  }
  // Missing and unreadable files leave the outputs.
  const std::string broken = dir.File("broken.zpk");
  ASSERT_TRUE(fwtools::PackageBuilder().AddInfo(2, 1, 0x4C, "M1").BreakCrc(0).WriteFile(broken));
  // A missing file returns -9 and an unreadable one returns -8 from all three exports.
  for (const auto& [file, code] : std::vector<std::pair<std::string, int>>{{dir.File("none.zpk"), -9}, {broken, -8}}) {
    SCOPED_TRACE(file);
    std::uint32_t word = 77;
    std::string text = "kept";
    comparison = 9;
    EXPECT_EQ(lib->GetExtFirmwareVer(file, &word), code);
    // GetExtFirmwareVer sets the word to 0 on these failures, while the text and the comparison
    // keep their old values.
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(lib->GetExtFirmwareVerStr(file, &text), code);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(lib->CompareVer(file, &noFull, &noFull, &comparison), code);
    EXPECT_EQ(comparison, 9);
  }
  EXPECT_TRUE(motor->Frames().empty()) << "reading versions does not speak to the motor";
}

// With the Silent fault, the bootloader never answers the worker's greeting, so the worker keeps
// trying until it is unloaded.
TEST(LibraryHost, UnloadingStopsARunningWorker) {
  ClockScale clock(2);
  sim::Scenario sc = BootloaderMotor();
  sc.faults.push_back({sim::Fault::Silent, -1, 0});
  Motor motor(sc);
  ASSERT_TRUE(motor.Ok());
  {
    Library lib;
    ASSERT_TRUE(lib.Bound());
    ASSERT_EQ(lib->Configure(kPort), 1);
    // The worker keeps trying to greet a bootloader that never answers.
    ASSERT_EQ(lib->OpenPort(), 1);
    // 1.5 s of failed greeting attempts; the worker is still running when Unload is called.
    platform::Sleep(1500);
    EXPECT_FALSE(lib->GetConnected());
    const std::uint32_t start = platform::GetTickCount();
    // Unload must stop the worker within 10 s.
    lib.Unload();
    EXPECT_LT(platform::GetTickCount() - start, 10000u);
  }
  const std::size_t heard = motor->BytesHeard();
  platform::Sleep(500);
  // BytesHeard stays the same over half a second, so no thread of the old load is still sending.
  EXPECT_EQ(motor->BytesHeard(), heard) << "nothing speaks on the line once the library is gone";

  // Loaded again: a library without a worker and without results.
  Library again;
  ASSERT_TRUE(again.Bound());
  EXPECT_EQ(again->GetUpdateProgress(), -1);
  EXPECT_EQ(again->GetUpdateResult(), 0);
}

TEST(LibraryHost, UnloadingAbortsADownload) {
  ClockScale clock(4);
  // Only pkg's directory and path are used here; the package itself is written in the block below,
  // with a single 60000-byte image.
  Package pkg;
  Motor motor(G3Motor());
  ASSERT_TRUE(motor.Ok());
  {
    fwtools::PackageBuilder b;
    b.Add(TYPE_INFO, 10, 1, Payload(40, 1));
    b.AddData(0x08004000u, Payload(60000, 2), TYPE_RM4);
    ASSERT_TRUE(b.WriteFile(pkg.path));
  }
  Library lib;
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(kPort), 1);
  ASSERT_EQ(lib->UpdateFirmwareExtended(pkg.path, 1), 1);
  const std::uint32_t wait = platform::GetTickCount();
  // Waits until progress is strictly between 0 and 1000, which means the download is underway.
  // GetUpdateProgress is read twice per check.
  while (lib->GetUpdateProgress() <= 0 || lib->GetUpdateProgress() >= 1000) {
    ASSERT_LT(platform::GetTickCount() - wait, 20000u);
    platform::Sleep(5);
  }
  const std::uint32_t start = platform::GetTickCount();
  // Unloading mid-download must return within 10 s. Nothing gets flashed, so the download was
  // stopped before its image completed.
  lib.Unload();
  EXPECT_LT(platform::GetTickCount() - start, 10000u);
  EXPECT_TRUE(Flashed(*motor).empty());
}

}  // namespace
