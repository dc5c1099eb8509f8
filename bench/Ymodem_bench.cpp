// The YMODEM-1K road of an ARM image to the simulated booter of type 7, which
// hears the program's bytes at wire pace: wall time against the wire limit
// (payload bytes x 10 / baud) and against the protocol's floor (every block
// on the wire plus the pauses the sender prescribes: W after block 0 and after
// the poll that finds its answer, 40 ms after every later block and after the
// poll that finds its answer), and the sending thread's CPU time. Goal:
// within 10 % of the floor.
//
//   bench_ymodem [size KiB (256)] [baud (both 921600 and 115200)]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/PortNames.h"
#include "platform/Resources.h"
#include "sim/Simmotor.h"
#include "tools/Packagebuilder.h"

namespace {

constexpr int kPort = 62;

double WireMs(double bytes, double baud) { return bytes * 10.0 * 1000.0 / baud; }

bool Run(std::uint32_t size, int baud) {
  sim::Scenario sc;
  sc.bootloaderType = 7;
  sc.startInBootloader = true;
  sc.catchBaud = baud;
  sim::SimMotor motor(sc);
  if (!motor.Start() || !platform::MapPortToDevice(kPort, motor.SlavePath())) {
    std::fprintf(stderr, "cannot start the simulated motor\n");
    return false;
  }
  const std::vector<std::uint8_t> image = fwtools::PatternPayload(0x08000000u, size);
  std::int64_t result = -1;
  double wallMs = 0;
  std::uint64_t threadCpu = 0;
  int errorCode = 0;
  {
    TSerCom port(kPort, 19200, 8192);
    port.SetBaudRate(baud);
    TVexLoad loader(0, &port, nullptr);
    try {
      loader.SendFrame(motor::BL_LOAD_ARM, nullptr, 0);
      const std::uint64_t cpu0 = platform::ThreadCpuMicros();
      const auto start = std::chrono::steady_clock::now();
      result = loader.YmodemSend(image.data(), "kd34.bin", size);
      wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      threadCpu = platform::ThreadCpuMicros() - cpu0;
    } catch (...) {
      result = -1;
    }
    errorCode = loader.GetErrorCode();
  }
  motor.Stop();
  platform::UnmapPort(kPort);

  bool stored = false;
  for (const sim::ReceivedImage& i : motor.Images()) stored = stored || (i.complete && i.data == image);

  const std::uint32_t blocks = size / 1024 + 1;
  const double w = static_cast<double>(((size / 2048u) * 180u + 180u) / 100u + 5u);
  const double sentBytes = 133.0 + 1029.0 * blocks + 1.0 + 133.0;
  // Two pauses around every answer: after the send and after the poll that finds the answer.
  const double pausesMs = 2 * w + 2 * 40.0 * (blocks + 2);
  const double floorMs = WireMs(sentBytes, baud) + pausesMs;
  const double wireLimitMs = WireMs(size, baud);

  std::printf("YMODEM-1K of %u bytes (%u data blocks) at %d baud: %s, %s\n", size, blocks, baud,
              result == static_cast<std::int64_t>(size) ? "succeeded" : "FAILED",
              stored ? "stored in full" : "NOT stored in full");
  if (result != static_cast<std::int64_t>(size)) std::printf("error code         %10d\n", errorCode);
  std::printf("wall time          %10.0f ms\n", wallMs);
  std::printf("wire limit         %10.0f ms (payload x 10 / baud)\n", wireLimitMs);
  std::printf("protocol floor     %10.0f ms (blocks on the wire + prescribed pauses, %.0f ms of them)\n", floorMs,
              pausesMs);
  std::printf("wall / floor       %10.3f (goal: within 10 %%: %s)\n", wallMs / floorMs,
              wallMs <= floorMs * 1.10 && wallMs >= floorMs * 0.90 ? "met" : "not met");
  std::printf("host CPU           %10.0f ms sending thread (%.2f %% of wall time)\n\n",
              static_cast<double>(threadCpu) / 1000.0,
              wallMs > 0 ? 100.0 * static_cast<double>(threadCpu) / 1000.0 / wallMs : 0.0);
  return result == static_cast<std::int64_t>(size) && stored;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t sizeKib = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 256;
  const int baud = argc > 2 ? std::atoi(argv[2]) : 0;
  if (sizeKib == 0 || sizeKib > 64 * 1024 || baud < 0) {
    std::fprintf(stderr, "usage: bench_ymodem [size KiB, 1..65536] [baud]\n");
    return 2;
  }
  const auto size = static_cast<std::uint32_t>(sizeKib * 1024);
  bool ok = true;
  if (baud > 0) {
    ok = Run(size, baud);
  } else {
    for (int rate : {921600, 115200}) ok = Run(size, rate) && ok;
  }
  return ok ? 0 : 1;
}
