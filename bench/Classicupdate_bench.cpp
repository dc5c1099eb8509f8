// Classic update of a 1 MiB package: Flashwright (the built program) against
// the simulated motor, whose bytes take the wire time of a UART both ways
// (the motor paces what it says; the program's line paces what it writes).
// Prints the wall time, the wire limit (bytes on the wire x 10 / baud), the
// protocol's floor (wire time plus the 50 ms pause after every reply read and
// the pauses of the booter type), Flashwright's CPU time, and then the same
// for several updates at once on as many simulated motors.
//
//   bench_classicupdate [booter type 0..5 (2)] [package KiB (1024)] [updates at once (8)]
//
// The motor starts in its bootloader, so the figures are those of the
// transfer; the catch from a running firmware adds the catch's own waits.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"
#include "tools/Packagebuilder.h"

namespace {

constexpr std::size_t kBlockBytes = 4096;
constexpr double kReplyPauseS = 0.050;
constexpr double kType5PauseS = 0.080;

struct Outcome {
  bool ok = false;
  double wallS = 0;
  double cpuS = 0;
  double wireS = 0;
  double floorS = 0;
  std::size_t bytes = 0;
  int linkBaud = 0;  // the highest rate the line ran at
  std::string failure;
};

// Reply frames the motor sent: first byte 0xA0 + command, count in the low
// four bits of the length byte, data, checksum.
std::size_t ReplyFrames(const sim::Bytes& motorBytes) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i + 1 < motorBytes.size()) {
    const std::uint8_t first = motorBytes[i];
    if (first < 0xA0 || first > 0xAF) {
      ++i;
      continue;
    }
    i += 3u + (motorBytes[i + 1] & 0x0Fu);
    ++n;
  }
  return n;
}

fwtools::PackageBuilder Package(int type, std::size_t kib) {
  fwtools::PackageBuilder b;
  // A 16-bit id of kind 0: no motor-type check for booter type 2.
  b.AddInfo(type, type == 3 ? 3 : 1, 0x0042, "M1.00").AddErase(1).AddErase(2).AddErase(3);
  for (std::size_t done = 0; done < kib * 1024; done += kBlockBytes) {
    const std::uint32_t a = 0x10000u + static_cast<std::uint32_t>(done);
    b.AddData(a, fwtools::PatternPayload(a, kBlockBytes));
  }
  return b;
}

bool FlashEqualsPackage(const sim::SimMotor& m, std::size_t kib) {
  for (std::size_t done = 0; done < kib * 1024; done += kBlockBytes) {
    const std::uint32_t a = 0x10000u + static_cast<std::uint32_t>(done);
    if (m.ReadMemory(a, kBlockBytes) != fwtools::PatternPayload(a, kBlockBytes)) return false;
  }
  return true;
}

// Runs `count` updates at once, each on its own simulated motor and COM port.
std::vector<Outcome> RunUpdates(int type, std::size_t kib, int count, const std::string& package,
                                const std::string& folder) {
  std::vector<std::unique_ptr<sim::SimMotor>> motors;
  for (int i = 0; i < count; ++i) {
    sim::Scenario sc;
    sc.bootloaderType = type;
    sc.hardwareType = type == 3 ? 3 : 1;
    sc.startInBootloader = true;
    motors.push_back(std::make_unique<sim::SimMotor>(sc));
    if (!motors.back()->Start()) {
      std::fprintf(stderr, "cannot start a simulated motor\n");
      return {};
    }
  }
  std::vector<Outcome> out(static_cast<std::size_t>(count));
  std::vector<std::thread> runners;
  const std::string program = platform::ProgramPath().substr(0, platform::ProgramPath().rfind('/')) + "/Flashwright";
  for (int i = 0; i < count; ++i) {
    runners.emplace_back([&, i] {
      const int com = 11 + i;
      const auto start = std::chrono::steady_clock::now();
      const platform::ProcessResult r =
          platform::RunProcess(program, {package, std::to_string(com), "0", "0"},
                               {{"COM" + std::to_string(com), motors[static_cast<std::size_t>(i)]->SlavePath()}},
                               folder, 3600000);
      Outcome& o = out[static_cast<std::size_t>(i)];
      o.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      o.cpuS = r.cpuSeconds;
      o.ok = r.exitCode == 1;
      if (!o.ok) o.failure = "exit code " + std::to_string(r.exitCode);
    });
  }
  for (std::thread& t : runners) t.join();
  for (int i = 0; i < count; ++i) {
    sim::SimMotor& m = *motors[static_cast<std::size_t>(i)];
    Outcome& o = out[static_cast<std::size_t>(i)];
    m.Stop();
    if (o.ok && !FlashEqualsPackage(m, kib)) {
      o.ok = false;
      o.failure = "flash differs from the package";
    }
    // Wire time of every byte both ways at the rate it went at.
    for (const sim::ByteRecord& r : m.Log()) {
      o.wireS += 10.0 / static_cast<double>(r.baud > 0 ? r.baud : 9600);
      o.linkBaud = std::max(o.linkBaud, r.baud);
    }
    o.bytes = m.Log().size();
    const std::size_t replies = ReplyFrames(m.MotorBytes());
    const std::size_t blocks = kib * 1024 / kBlockBytes;
    o.floorS = o.wireS + kReplyPauseS * static_cast<double>(replies) +
               (type == 5 ? kType5PauseS * static_cast<double>(blocks) : 0.0);
  }
  return out;
}

void Print(const char* label, const Outcome& o) {
  std::printf("%s: %s  wall %.2f s, wire limit %.2f s (%zu bytes, link up to %d baud), floor %.2f s, wall/floor %.3f, "
              "CPU %.3f s (%.2f %% of wall)\n",
              label, o.ok ? "ok" : ("FAILED: " + o.failure).c_str(), o.wallS, o.wireS, o.bytes, o.linkBaud, o.floorS,
              o.wallS / o.floorS, o.cpuS, 100.0 * o.cpuS / o.wallS);
}

}  // namespace

int main(int argc, char** argv) {
  const int type = argc > 1 ? std::atoi(argv[1]) : 2;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10)) : 1024;
  const int parallel = argc > 3 ? std::atoi(argv[3]) : 8;
  if (type < 0 || type > 5 || kib == 0 || parallel < 1 || parallel > 32) {
    std::fprintf(stderr, "usage: bench_classicupdate [booter type 0..5] [package KiB] [updates at once]\n");
    return 2;
  }
  const std::string folder = platform::MakeTempDir("fw_bench_update_");
  if (folder.empty()) return 1;
  const std::string package = folder + "/bench.zpk";
  if (!Package(type, kib).WriteFile(package)) return 1;
  std::printf("booter type %d, %zu KiB in blocks of %zu bytes\n", type, kib, kBlockBytes);

  const std::vector<Outcome> one = RunUpdates(type, kib, 1, package, folder);
  if (one.empty()) return 1;
  Print("one update", one[0]);
  const bool oneGoal = one[0].ok && one[0].wallS <= 1.10 * one[0].floorS;
  const bool cpuGoal = one[0].cpuS < 0.05 * one[0].wallS;
  std::printf("goal wall within 10 %% of the floor: %s; goal CPU under 5 %% of wall: %s\n", oneGoal ? "met" : "MISSED",
              cpuGoal ? "met" : "MISSED");

  const auto start = std::chrono::steady_clock::now();
  const std::vector<Outcome> many = RunUpdates(type, kib, parallel, package, folder);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool allOk = !many.empty();
  for (std::size_t i = 0; i < many.size(); ++i) {
    Print(("update " + std::to_string(i + 1) + " of " + std::to_string(parallel)).c_str(), many[i]);
    allOk = allOk && many[i].ok;
  }
  std::printf("%d at once: total wall %.2f s against %.2f s for one (%.3f x); all succeeded with the package in "
              "flash: %s\n",
              parallel, total, one[0].wallS, total / one[0].wallS, allOk ? "yes" : "NO");
  std::printf("goal total within 10 %% of one update: %s\n", allOk && total <= 1.10 * one[0].wallS ? "met" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
