#pragma once
// Test equipment of the library's Modbus tests: a simulated third-generation
// or netX90 motor whose running firmware answers Modbus RTU, the library's
// port on its slave side, and a manager attached to both; plus package
// builders for the Modbus road.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "serial/Tutil_library.h"
#include "modbus/Modbusprotocolmanager.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

namespace modbustest {

using Bytes = std::vector<std::uint8_t>;

constexpr int kPort = 43;
constexpr int kModbusBaud = 115200;

// Sped-up clock for one test; real time again afterwards.
struct ClockScale {
  explicit ClockScale(double wanted) { platform::SetClockScale(fwtest::ClockSpeedUp(wanted)); }
  ~ClockScale() { platform::SetClockScale(1.0); }
  ClockScale(const ClockScale&) = delete;
  ClockScale& operator=(const ClockScale&) = delete;
};

// A scratch folder of its own, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      const auto p = std::filesystem::temp_directory_path() / ("fw_modbus_" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::wstring Widen(const std::string& s) {
  std::wstring out;
  for (char c : s) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// Reproducible payload bytes that differ from block to block.
inline Bytes Payload(std::size_t n, unsigned seed) {
  Bytes out(n);
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The scenario of a motor on the Modbus road, quick to flash and restart
// (though not before the host, which reads the start-flashing answer only
// after 500 ms, has begun to watch).
inline sim::Scenario ModbusScenario(int motorType) {
  sim::Scenario sc;
  sc.runningBaud = kModbusBaud;
  sc.modbusMotorType = motorType;
  sc.flashTimeMs = 1200;
  sc.moduleResetMs = 300;
  // The tests run the clock sped up, so the motor's pause that ends a frame
  // shrinks with it; a loaded machine that stalls the writer for a few
  // milliseconds would cut a frame and drop a request the test counts.
  sc.modbusGapMs = 200;
  return sc;
}

// A motor, the library's port on its line, and a manager on that port.
class Bench {
 public:
  explicit Bench(const sim::Scenario& scenario) : motor_(scenario) {}
  ~Bench() {
    manager_.reset();
    port_.reset();
    motor_.Stop();
    platform::UnmapPort(kPort);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Starts the motor, opens the port at the Modbus rate, attaches the manager.
  bool Start(int motorType) {
    if (!motor_.Start() || !platform::MapPortToDevice(kPort, motor_.SlavePath())) return false;
    port_ = std::make_unique<vault::TSerCom>(kPort, 19200, 64000);
    port_->SetBaudRate(kModbusBaud);
    port_->Open();
    manager_ = std::make_unique<ModbusNB::TModbusProtocolManager>();
    manager_->SetPort(port_.get());
    manager_->SetMotorType(motorType);
    return true;
  }

  sim::SimMotor& Motor() { return motor_; }
  const sim::SimMotor& Motor() const { return motor_; }
  vault::TSerCom& Port() { return *port_; }
  ModbusNB::TModbusProtocolManager& Manager() { return *manager_; }

  // The files the motor was told to flash, in order.
  std::vector<sim::ModbusFileRecord> Flashed() const {
    std::vector<sim::ModbusFileRecord> out;
    for (const sim::ModbusFileRecord& f : motor_.ModbusFiles()) {
      if (f.accepted) out.push_back(f);
    }
    return out;
  }
  // Values written to a register, in order.
  std::vector<std::uint32_t> WritesTo(int reg) const {
    std::vector<std::uint32_t> out;
    for (const sim::ModbusWriteRecord& w : motor_.ModbusWrites()) {
      if (w.reg == reg) out.push_back(w.value);
    }
    return out;
  }
  // Requests of one function code the motor heard, in order.
  std::vector<sim::ModbusRequestRecord> Requests(std::uint8_t function) const {
    std::vector<sim::ModbusRequestRecord> out;
    for (const sim::ModbusRequestRecord& r : motor_.ModbusRequests()) {
      if (r.function == function) out.push_back(r);
    }
    return out;
  }

 private:
  sim::SimMotor motor_;
  std::unique_ptr<vault::TSerCom> port_;
  std::unique_ptr<ModbusNB::TModbusProtocolManager> manager_;
};

}  // namespace modbustest
