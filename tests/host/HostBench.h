#pragma once
// Test equipment of a host program of the update library: the library loaded
// by its path with its exports bound, a scratch folder, the simulated motor
// on a COM port and the motors the tests set up, the clock speed-up shared
// with the library, and bounded waits for what the exports report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "modbus/Common_defines.h"
#include "platform/Clock.h"
#include "platform/Module.h"
#include "platform/PortNames.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"
#include "tests/SimScenarios.h"
#include "tests/TestClock.h"
#include "tests/Wait.h"
#include "tools/Packagebuilder.h"

namespace hosttest {

using Bytes = std::vector<std::uint8_t>;

// The 31 exports as a host declares them.
struct Paramvault {
  int (*GetDLLVersion)(std::string*);
  int (*Configure)(int);
  int (*GetLastErrorCode)();
  int (*GetBooterVersion)(std::string*, std::uint32_t*);
  int (*GetBooterHWRev)(std::string*);
  int (*GetExtFirmwareVer)(std::string, std::uint32_t*);
  int (*GetExtFirmwareVerStr)(std::string, std::string*);
  int (*CompareVer)(std::string, const std::uint32_t*, const std::uint32_t*, std::int8_t*);
  bool (*GetConnected)();
  void (*SetLongCatchSeq)(std::uint8_t);
  int (*ClosePort)();
  int (*OpenPort)();
  int (*StartFmw)();
  int (*WriteDefaultsString)(int, int, int, int, int, int, int, int, int, int, int, int, std::string, std::string);
  int (*WriteDefaults)(int, int, int, int, int, int, int, int, int, int, int, int, const char*, const char*);
  int (*GetDefaultsString)(int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, std::string*,
                           std::string*);
  int (*GetDefaults)(int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, char*, char*);
  int (*UpdateFirmwareChar)(const char*);
  int (*UpdateFirmware)(std::string);
  int (*UpdateFirmwareExtended)(std::string, int);
  int (*UpdateFirmwareNX90)(std::string, int);
  int (*UpdateFirmwareBlocking)(std::string, int, int);
  int (*GetUpdateResult)();
  int (*UpdateBooter)(std::string);
  int (*GetUpdateProgress)();
  int (*GetUpdateProgressFPGALoad)();
  void (*SetUpdateBaudrate)(unsigned);
  int (*SendCustomCommand)(std::uint8_t, const std::uint8_t*, int);
  int (*GetFlashData)(std::string, int*, int*, int*);
  void (*SetMotorAddress)(std::uint8_t);
  void (*SetG3SearchFlag)(std::uint8_t);
};

inline const char* const kExportNames[] = {
    "GetDLLVersion",       "Configure",          "GetLastErrorCode",       "GetBooterVersion",
    "GetBooterHWRev",      "GetExtFirmwareVer",  "GetExtFirmwareVerStr",   "CompareVer",
    "GetConnected",        "SetLongCatchSeq",    "ClosePort",              "OpenPort",
    "StartFmw",            "WriteDefaultsString", "WriteDefaults",         "GetDefaultsString",
    "GetDefaults",         "UpdateFirmwareChar", "UpdateFirmware",         "UpdateFirmwareExtended",
    "UpdateFirmwareNX90",  "UpdateFirmwareBlocking", "GetUpdateResult",    "UpdateBooter",
    "GetUpdateProgress",   "GetUpdateProgressFPGALoad", "SetUpdateBaudrate", "SendCustomCommand",
    "GetFlashData",        "SetMotorAddress",    "SetG3SearchFlag",
};
static_assert(sizeof(Paramvault) == sizeof(kExportNames) / sizeof(kExportNames[0]) * sizeof(void*));

// The library as the build made it.
inline std::string BuiltLibraryPath() {
  std::string path = FW_BIN_DIR;
  path += '/';
  path += platform::LibraryFileName("Paramvault");
  return path;
}

// A folder of its own, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      auto p = std::filesystem::temp_directory_path() / ("fw_hostjob_" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool Ok() const { return !path_.empty(); }
  std::string Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The library loaded from the path given, its exports bound; unloaded at the end.
class Library {
 public:
  explicit Library(const std::string& path = BuiltLibraryPath()) {
    module_ = platform::LoadModule(path);
    if (!module_) return;
    void** slot = reinterpret_cast<void**>(&api_);
    for (const char* name : kExportNames) {
      *slot = platform::ModuleSymbol(module_, name);
      if (*slot == nullptr) return;
      ++slot;
    }
    bound_ = true;
  }
  ~Library() { Unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Bound() const { return bound_; }
  void Unload() {
    if (module_) platform::FreeModule(module_);
    module_ = nullptr;
    bound_ = false;
  }
  const Paramvault* operator->() const { return &api_; }
  platform::ModuleHandle Module() const { return module_; }

 private:
  platform::ModuleHandle module_ = nullptr;
  Paramvault api_{};
  bool bound_ = false;
};

// The library keeps a clock of its own, which takes its speed-up from the
// environment when it is loaded; the simulated motor follows this program's.
struct ClockScale {
  explicit ClockScale(double wanted) {
    const double scale = fwtest::ClockSpeedUp(wanted);
    platform::SetEnvironment("FLASHWRIGHT_CLOCK_SCALE", std::to_string(scale));
    platform::SetClockScale(scale);
  }
  ~ClockScale() {
    platform::SetEnvironment("FLASHWRIGHT_CLOCK_SCALE", "1");
    platform::SetClockScale(1.0);
  }
  ClockScale(const ClockScale&) = delete;
  ClockScale& operator=(const ClockScale&) = delete;
};

// The simulated motor on COM<port>.
class Motor {
 public:
  Motor(const sim::Scenario& sc, int port) : motor_(sc), port_(port) {
    ok_ = motor_.Start() && platform::MapPortToDevice(port_, motor_.SlavePath());
  }
  ~Motor() {
    motor_.Stop();
    platform::UnmapPort(port_);
  }
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;
  bool Ok() const { return ok_; }
  sim::SimMotor& operator*() { return motor_; }
  sim::SimMotor* operator->() { return &motor_; }

 private:
  sim::SimMotor motor_;
  int port_;
  bool ok_ = false;
};

// The simulated motor on the one port that all tests of a file use.
template <int Port>
class MotorOn : public Motor {
 public:
  explicit MotorOn(const sim::Scenario& sc) : Motor(sc, Port) {}
};

// A type-2 bootloader waiting at 19200 baud; the application it starts
// answers its status there too.
inline sim::Scenario BooterWithFirmware(int version) {
  sim::Scenario sc = fwtest::WaitingBooter(version);
  sc.modbusMotorType = modbusif::MOTOR_TYPE_STD;
  sc.runningBaud = 19200;
  return sc;
}

// A running third-generation firmware that takes the Modbus download.
inline sim::Scenario G3Motor() {
  sim::Scenario sc;
  sc.runningBaud = 115200;
  sc.modbusMotorType = modbusif::MOTOR_TYPE_STD;
  sc.flashTimeMs = 1200;
  return sc;
}

// The files the motor took on the Modbus road and flashed, in order.
inline std::vector<sim::ModbusFileRecord> Flashed(const sim::SimMotor& m) {
  std::vector<sim::ModbusFileRecord> out;
  for (const auto& f : m.ModbusFiles()) {
    if (f.accepted) out.push_back(f);
  }
  return out;
}

// Whether the motor heard a bootloader frame with this first byte.
inline bool Heard(const sim::SimMotor& m, std::uint8_t first) {
  const auto frames = m.Frames();
  return std::any_of(frames.begin(), frames.end(), [&](const sim::FrameRecord& f) { return f.first == first; });
}

// How many downloads were announced to the motor on the Modbus road.
inline std::size_t Initiates(const sim::SimMotor& m) {
  std::size_t n = 0;
  for (const auto& r : m.ModbusRequests()) n += r.function == modbusif::FC_INITIATE_FILE_TRANSFER ? 1 : 0;
  return n;
}

// Waits (library clock) until the condition holds. Each look calls into the
// library or copies a log of the motor's, so a host looks less often than a
// test of the library's parts.
inline bool WaitUntil(const std::function<bool()>& condition, std::uint32_t limitMs) {
  return fwtest::WaitFor(condition, limitMs, 5);
}

inline bool WaitConnected(const Library& lib, std::uint32_t limitMs) {
  return WaitUntil([&] { return lib->GetConnected(); }, limitMs);
}

// The library configured for the motor's port, the port opened, and the
// worker connected to the motor's bootloader within the bound (library clock).
inline void ConnectToBootloader(const Library& lib, int port, std::uint32_t limitMs) {
  ASSERT_TRUE(lib.Bound());
  ASSERT_EQ(lib->Configure(port), 1);
  ASSERT_EQ(lib->OpenPort(), 1);
  ASSERT_TRUE(WaitConnected(lib, limitMs));
}

// A third-generation firmware whose status lacks bit 30, and the library
// configured for its port with the search for such a firmware on: the worker
// parks where no Modbus start is taken, and a blocking update stalls.
inline void ParkOnTheSearchRoad(sim::SimMotor& motor, const Library& lib, int port) {
  motor.SetFault(sim::Fault::StatusNoBootSwitch);
  ASSERT_TRUE(lib.Bound());
  lib->SetG3SearchFlag(1);
  ASSERT_EQ(lib->Configure(port), 1);
  ASSERT_EQ(lib->OpenPort(), 0) << "the worker parks before its catch begins";
}

// Reproducible bytes that differ with the seed.
inline Bytes Payload(std::size_t n, unsigned seed) {
  Bytes out(n);
  std::uint32_t x = 0x13579BDFu ^ seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The progress export's value once an update has ended.
constexpr int kProgressEnded = 99999;

// The motor image (three chunks on the Modbus road); the seed makes images
// that differ.
struct ModbusPackage {
  explicit ModbusPackage(unsigned seed = 5, std::size_t size = 3000) : rm4(Payload(size, seed)) {}
  Scratch dir;
  std::string path = dir.File("motor.zpk");
  Bytes rm4;
  bool Write() const {
    fwtools::PackageBuilder b;
    b.Add(TYPE_INFO, 10, 1, Payload(40, 1));
    b.AddErase(3);
    b.AddData(0x08004000u, rm4, TYPE_RM4);
    return b.WriteFile(path);
  }
};

// Data blocks and one EPP block for a bootloader below version 50; the
// seed makes packages whose blocks differ.
struct ClassicPackage {
  std::string path;
  std::vector<std::pair<std::uint32_t, Bytes>> data;
  Bytes epp;
  // The erase areas, in the order the package names them.
  std::vector<std::uint8_t> areas{0};
  static constexpr std::uint32_t kEppAddress = 0x0100;
  ClassicPackage(const Scratch& dir, int blocks, unsigned seed = 41, const std::string& name = "classic.zpk")
      : path(dir.File(name)), epp(Payload(96, seed - 1)) {
    for (int i = 0; i < blocks; ++i) {
      data.emplace_back(0x400u + static_cast<std::uint32_t>(i) * 0x800u, Payload(1500, seed + static_cast<unsigned>(i)));
    }
  }
  bool Write() const {
    fwtools::PackageBuilder b;
    b.AddInfo(2, 1, 0x004C, "M1.12");
    for (std::uint8_t area : areas) b.AddErase(area);
    for (const auto& [address, bytes] : data) b.AddData(address, bytes);
    b.AddData(kEppAddress, epp, TYPE_EPPDATA);
    return b.WriteFile(path);
  }
  bool InMotor(sim::SimMotor& m) const {
    for (const auto& [address, bytes] : data) {
      if (m.ReadMemory(address, static_cast<std::uint32_t>(bytes.size())) != bytes) return false;
    }
    return m.ReadEpp(kEppAddress, static_cast<std::uint32_t>(epp.size())) == epp;
  }
  // Whether the motor had stored every block of the package by the clock
  // time given (a later store of the same blocks does not count), each into
  // erased flash.
  bool StoredBy(const std::vector<sim::WriteRecord>& writes, std::uint32_t by = UINT32_MAX) const {
    auto stored = [&](bool isEpp, std::uint32_t address, const Bytes& bytes) {
      return std::any_of(writes.begin(), writes.end(), [&](const sim::WriteRecord& w) {
        return w.stored && !w.unerased && w.epp == isEpp && w.address == address && w.data == bytes &&
               w.timeMs <= by;
      });
    };
    for (const auto& [address, bytes] : data) {
      if (!stored(false, address, bytes)) return false;
    }
    return stored(true, kEppAddress, epp);
  }
};

// The end of an update as the progress export shows it, within the limit.
inline bool Ends(const Library& lib, std::uint32_t limitMs) {
  return WaitUntil([&] { return lib->GetUpdateProgress() == kProgressEnded; }, limitMs);
}

// The console's poll: the progress every 200 ms (or every pauseMs) until it
// reads 99999, then the result. `meanwhile` runs after each reading with the
// time since the poll began, as a host does other things between readings.
struct PollEnd {
  bool ended = false;
  std::uint32_t at = 0;  // clock ms when the end was read
  int result = 0;
  std::vector<int> readings;
};

constexpr std::uint32_t kConsolePollMs = 200;

inline PollEnd PollToTheEnd(const Library& lib, std::uint32_t limitMs,
                            const std::function<void(std::uint32_t)>& meanwhile = nullptr,
                            std::uint32_t pauseMs = kConsolePollMs) {
  PollEnd end;
  const std::uint32_t start = platform::GetTickCount();
  while (platform::GetTickCount() - start < limitMs) {
    platform::Sleep(pauseMs);
    const int p = lib->GetUpdateProgress();
    end.readings.push_back(p);
    if (p == kProgressEnded) {
      end.ended = true;
      end.at = platform::GetTickCount();
      end.result = lib->GetUpdateResult();
      return end;
    }
    if (meanwhile) meanwhile(platform::GetTickCount() - start);
  }
  return end;
}

// The motor took exactly one file on the Modbus road, this image, and flashed it.
inline testing::AssertionResult FlashedOnce(const sim::SimMotor& m, const Bytes& image) {
  const auto flashed = Flashed(m);
  if (flashed.size() != 1) return testing::AssertionFailure() << flashed.size() << " files flashed";
  if (flashed[0].file != image) return testing::AssertionFailure() << "another file flashed";
  return testing::AssertionSuccess();
}

}  // namespace hosttest
