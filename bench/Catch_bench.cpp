// Time from the start of a classic run to "caught" for booter types 0, 2 and
// 5 against the motorsim program, with the serial line's wire time on its
// pseudo-terminal, printed against the time the catch's own steps need: the
// wire time of every byte they send and read (the catch pattern above all,
// bytes x 10 / rate) and the pauses and read time-outs they wait through.
// Goal: within 10 % of that. Each type runs a few times against a fresh
// motorsim; the median counts.
//
//   bench_catch [runs per type (3)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/PortNames.h"
#include "platform/Process.h"
#include "tools/Packagebuilder.h"

namespace {

constexpr int kPort = 61;
constexpr double kGoal = 1.10;

// Milliseconds a run of bytes takes on the wire: 10 bits each.
double Wire(double bytes, double rate) { return bytes * 10.0 * 1000.0 / rate; }

struct Step {
  const char* what;
  double ms;
  bool pattern;  // catch pattern on the wire
};

// What the catch goes through against motorsim's default motor (running
// firmware at 19200 baud; a bootloader that answers the pattern once and then
// waits for the greeting), with the catch mode on as the front end sets it.
// Open and Close each pause 10 ms; a greeting that gets no answer waits
// 200 ms for a first byte and then the read time-out (3 x 1 + 200 ms); a
// drain on a silent line waits its read's time-out (100 x 1 + 200 ms); every
// reply read is followed by 50 ms.
std::vector<Step> CatchSteps(int type) {
  const double running = 19200;
  std::vector<Step> s = {
      {"serial number read and reply", Wire(9 + 19, running) + 1, false},
  };
  const double catchRate = type == 0 ? 57600 : 19200;
  // The first look: a greeting at the catch rate, which the firmware does not answer.
  s.push_back({"reopen at the catch rate", 20, false});
  s.push_back({"zero preamble and greeting", Wire(13, catchRate), false});
  s.push_back({"greeting unanswered", 200 + 203, false});
  s.push_back({"reopen at the running rate", 20, false});
  s.push_back({"knock", Wire(7, running), false});
  s.push_back({"pause after the knock", 100, false});
  switch (type) {
    case 0:
      for (int attempt = 1; attempt <= 2; ++attempt) {
        // The first try's greeting is read behind the enter command's
        // acknowledge; the second try's is answered.
        s.push_back({"enter step: reopen at 19200", 20, false});
        s.push_back({"enter step: drain a silent line", 300, false});
        s.push_back({"enter step: enter command", Wire(7, running), false});
        s.push_back({"enter step: pause", 300, false});
        s.push_back({"enter step: pattern twice", Wire(2 * 2048, catchRate), true});
        s.push_back({"enter step: greeting", Wire(3, catchRate), false});
        if (attempt == 2) s.push_back({"enter step: reply and pause", Wire(3, catchRate) + 50, false});
      }
      // Caught already, the bootloader leaves the pattern unanswered: the
      // catch mode's greeting catches it.
      s.push_back({"catch step: pattern four times", Wire(4 * 2048, catchRate), true});
      s.push_back({"catch mode: reopen", 20, false});
      s.push_back({"catch mode: greeting, reply and pause", Wire(6, catchRate) + 50, false});
      break;
    case 2:
      s.push_back({"catch step: enter command", Wire(7, running), false});
      s.push_back({"catch step: pattern four times", Wire(4 * 2048, catchRate), true});
      s.push_back({"confirm: baud change, reply and pause", Wire(4 + 3, catchRate) + 50, false});
      s.push_back({"confirm: greeting at 57600, reply and pause", Wire(6, 57600) + 50, false});
      s.push_back({"confirm: greeting, reply and pause", Wire(6, 57600) + 50, false});
      break;
    case 5:
      s.push_back({"enter step: two pauses", 20 + 20, false});
      s.push_back({"catch step: enter command", Wire(7, running), false});
      s.push_back({"catch step: pattern once", Wire(2048, catchRate), true});
      break;
    default:
      break;
  }
  s.push_back({"reopen at the end", 20, false});
  return s;
}

class BenchLoad : public TVexLoad {
 public:
  using TVexLoad::TVexLoad;
  ~BenchLoad() override { StopThread(); }
};

// One run: returns the milliseconds from Start to "caught", or -1.
double TimeToCaught(int type, const std::filesystem::path& dir) {
  const std::string package = (dir / ("type" + std::to_string(type) + ".zpk")).string();
  fwtools::PackageBuilder builder;
  builder.AddInfo(type, 1, 0x0100 + static_cast<std::uint32_t>(type), "V1.00");
  if (!builder.WriteFile(package)) return -1;

  const std::string link = (dir / ("motor" + std::to_string(type))).string();
  platform::ProcessResult sim;
  std::thread runner([&] {
    sim = platform::RunProcess(std::string(FW_BIN_DIR) + "/motorsim",
                               {"--boot", std::to_string(type), "--link", link, "--seconds", "8"}, {}, "", 60000);
  });
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = platform::FileExists(link);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double ms = -1;
  if (ready) {
    platform::MapPortToDevice(kPort, link);
    // As the front end builds it: 9600 baud, then the port number, 19200 baud, open.
    TSerCom port(kPort, 9600, 8192);
    try {
      port.SetPort(kPort);
      port.SetBaudRate(19200);
      port.Open();
      BenchLoad loader(0, &port, [](int, unsigned, int, std::intptr_t) {});
      loader.LoadPackage(package);
      const std::uint64_t start = platform::GetTickCountMicro();
      loader.Start();
      loader.SetCatchMode();
      while (!loader.IsRunning() && platform::GetTickCountMicro() - start < 30000000u) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (loader.IsRunning()) ms = static_cast<double>(platform::GetTickCountMicro() - start) / 1000.0;
      loader.Terminate();
      loader.WaitFor(20000);
    } catch (const TSerErr& e) {
      std::fprintf(stderr, "booter type %d: %s\n", type, e.Message());
    } catch (const TErr& e) {
      std::fprintf(stderr, "booter type %d: %s\n", type, e.Message());
    }
  }
  runner.join();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_catch [runs per type]\n");
    return 2;
  }
  const std::string scratch = platform::MakeTempDir("fw_bench_catch_");
  if (scratch.empty()) {
    std::fprintf(stderr, "cannot make a scratch folder\n");
    return 1;
  }
  const std::filesystem::path dir(scratch);
  std::printf("Catch: start of a run to \"caught\", against motorsim (default motor, catch mode on), median of %d\n",
              runs);
  std::printf("%-6s %10s %10s %10s %8s  %s\n", "type", "measured", "floor", "pattern", "ratio", "goal <= 1.10");
  bool allMet = true;
  for (int type : {0, 2, 5}) {
    double floor = 0;
    double pattern = 0;
    for (const Step& step : CatchSteps(type)) {
      floor += step.ms;
      if (step.pattern) pattern += step.ms;
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) times.push_back(TimeToCaught(type, dir));
    std::sort(times.begin(), times.end());
    const double measured = times.front() < 0 ? -1 : times[times.size() / 2];
    if (measured < 0) {
      std::printf("%-6d %10s %8.0f ms %8.0f ms %8s  not caught\n", type, "-", floor, pattern, "-");
      allMet = false;
      continue;
    }
    const double ratio = measured / floor;
    const bool met = ratio <= kGoal;
    allMet = allMet && met;
    std::printf("%-6d %7.0f ms %7.0f ms %7.0f ms %8.3f  %s\n", type, measured, floor, pattern, ratio,
                met ? "met" : "missed");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("%s\n", allMet ? "goal met" : "goal missed");
  return allMet ? 0 : 1;
}
