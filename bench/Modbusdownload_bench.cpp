// Download of a motor image over Modbus RTU to the simulated motor, which
// hears the program's bytes at wire pace (the serial line gives them their
// wire time on its pseudo-terminal): wall time against the wire limit
// (payload bytes x 10 / baud) and against the protocol's floor (every frame's
// wire time both ways plus the pauses the protocol prescribes), and the host
// CPU time of the downloading thread against the wall time. Goals: within
// 10 % of the floor, host CPU under 5 % of wall time.
//
//   bench_modbusdownload [size KiB (1024)] [baud (115200)]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "serial/Tutil_library.h"
#include "modbus/Modbusprotocolmanager.h"
#include "platform/PortNames.h"
#include "platform/Resources.h"
#include "sim/Simmotor.h"
#include "tools/Packagebuilder.h"

namespace {

constexpr int kPort = 61;
constexpr std::uint32_t kBlock = 64 * 1024;  // payload bytes per motor block

double WireMs(double bytes, double baud) { return bytes * 10.0 * 1000.0 / baud; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t sizeKib = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1024;
  const int baud = argc > 2 ? std::atoi(argv[2]) : 115200;
  if (sizeKib == 0 || sizeKib > 60 * 1024 || baud <= 0) {
    std::fprintf(stderr, "usage: bench_modbusdownload [size KiB, 1..61440] [baud]\n");
    return 2;
  }
  const std::uint64_t size = sizeKib * 1024;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fw_bench_modbus_" + std::to_string(sizeKib) + ".zpk");
  std::uint64_t frames = 0, frameBytes = 0;
  {
    fwtools::PackageFileWriter writer(path.string());
    fwtools::PackageRecord info;
    info.type = TYPE_INFO;
    info.word1 = 10;
    info.word2 = 1;
    info.payload = fwtools::InfoPayload(2, 0x7E0100, "BENCH");
    writer.Write(info);
    for (std::uint64_t at = 0; at < size; at += kBlock) {
      fwtools::PackageRecord block;
      block.type = TYPE_RM4;
      const std::uint32_t address = static_cast<std::uint32_t>(0x08000000u + at);
      block.word1 = static_cast<std::uint16_t>(address & 0xFFFFu);
      block.word2 = static_cast<std::uint16_t>(address >> 16);
      block.payload = fwtools::PatternPayload(address, static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at)));
      writer.Write(block);
      for (std::uint64_t c = 0; c < block.payload.size(); c += 1024) {
        ++frames;
        frameBytes += std::min<std::uint64_t>(1024, block.payload.size() - c) + 8;
      }
    }
    if (!writer.Close()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }

  sim::Scenario sc;
  sc.runningBaud = baud;
  sc.modbusMotorType = modbusif::MOTOR_TYPE_STD;
  sc.flashTimeMs = 0;  // the device's own flashing time is not the protocol's
  sim::SimMotor motor(sc);
  if (!motor.Start() || !platform::MapPortToDevice(kPort, motor.SlavePath())) {
    std::fprintf(stderr, "cannot start the simulated motor\n");
    return 1;
  }
  bool ok = false;
  double wallMs = 0;
  std::uint64_t threadCpu = 0, processCpu = 0;
  {
    vault::TSerCom port(kPort, 19200, 64000);
    port.SetBaudRate(baud);
    port.Open();
    ModbusNB::TModbusProtocolManager manager(&port);
    manager.SetMotorType(modbusif::MOTOR_TYPE_STD);
    std::wstring wide;
    for (char ch : path.string()) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
    const std::uint64_t cpu0 = platform::ThreadCpuMicros(), proc0 = platform::ProcessCpuMicros();
    const auto start = std::chrono::steady_clock::now();
    try {
      ok = manager.DoFirmware(ModbusNB::FirmwareFileSpec{wide}, 0, true, false, MOTOR_FIRMWARE);
    } catch (...) {
      ok = false;
    }
    wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    threadCpu = platform::ThreadCpuMicros() - cpu0;
    processCpu = platform::ProcessCpuMicros() - proc0;
  }
  motor.Stop();
  platform::UnmapPort(kPort);
  std::error_code ec;
  std::filesystem::remove(path, ec);

  bool stored = false;
  for (const auto& f : motor.ModbusFiles()) stored = stored || (f.accepted && f.file.size() == size);

  // The protocol's floor: every frame both ways on the wire, the pauses after
  // each chunk and after the last, the wait before the start-flashing answer,
  // the 10 ms after each register write, one progress poll with its pause,
  // and the quiet-line read (100 ms + 200 ms) that ends the download.
  const double exchanges = 2 * (13 + 8) + (8 + 9) + (13 + 15) + (6 + 9) + (35 + 7) + (8 + 9);
  const double pausesMs = static_cast<double>(frames) * 100.0 + 1000.0 + 500.0 + 2 * 10.0 + 100.0 + 300.0;
  const double floorMs = WireMs(static_cast<double>(frameBytes) + exchanges, baud) + pausesMs;
  const double wireLimitMs = WireMs(static_cast<double>(size), baud);
  const double cpuShare = wallMs > 0 ? 100.0 * static_cast<double>(threadCpu) / 1000.0 / wallMs : 0;

  std::printf("download of %llu bytes (%llu chunks) at %d baud: %s, %s\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(frames), baud, ok ? "succeeded" : "FAILED",
              stored ? "stored in full" : "NOT stored in full");
  std::printf("wall time          %10.0f ms\n", wallMs);
  std::printf("wire limit         %10.0f ms (payload x 10 / baud)\n", wireLimitMs);
  std::printf("protocol floor     %10.0f ms (frames both ways + prescribed pauses)\n", floorMs);
  std::printf("wall / floor       %10.3f (goal: within 10 %%: %s)\n", wallMs / floorMs,
              wallMs <= floorMs * 1.10 && wallMs >= floorMs * 0.90 ? "met" : "not met");
  std::printf("host CPU           %10.0f ms downloading thread, %.0f ms whole process (simulated motor included)\n",
              static_cast<double>(threadCpu) / 1000.0, static_cast<double>(processCpu) / 1000.0);
  std::printf("host CPU / wall    %10.2f %% (goal under 5 %%: %s)\n", cpuShare, cpuShare < 5.0 ? "met" : "not met");
  return ok && stored ? 0 : 1;
}
