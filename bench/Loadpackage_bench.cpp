// Package load time and peak memory of the "-V" road, against `cksum`, which
// reads the same file once and computes a CRC over it: the floor of reading
// and checking a file on this machine.
//
// Two measurements of one package:
//  - whole processes: `Flashwright -V` and `cksum` on the same file, in turn
//    (A B A B ...) after one run of each that is not counted, so that both
//    see the file in the page cache and a drift of the machine's speed hits
//    both; the ratio is taken pair by pair and its median printed;
//  - in this process: a loader without a port reads the package once.
// Goals: `-V` within 3 x the time of `cksum`, its peak resident memory under
// 1.1 x the file. Payload bytes 0 make the hostile package: records with
// empty payloads, where any cost per record outweighs the file itself; its
// goal is the peak memory only (under 2.5 x the file).
//
//   bench_loadpackage                      every package of the set below, each in a process of its own
//   bench_loadpackage SIZE_MIB BLOCK_BYTES one package
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "tools/Packagebuilder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 9;
constexpr double kTimeGoal = 3.0;       // -V against cksum
constexpr double kMemoryGoal = 1.1;     // peak against the file
constexpr double kHostileMemoryGoal = 2.5;
constexpr std::uint32_t kVersionId = 0x04010204;  // its low byte is what -V prints and returns

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first program of that name on the search path; empty when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t to = std::min(list.find(':', from), list.size());
    const fs::path candidate = fs::path(list.substr(from, to - from)) / name;
    std::error_code ec;
    if (to > from && fs::is_regular_file(candidate, ec)) return candidate.string();
    from = to + 1;
  }
  return std::string();
}

struct Timed {
  double wall = 0;
  platform::ProcessResult result;
};

Timed TimeProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir) {
  Timed t;
  const auto start = std::chrono::steady_clock::now();
  t.result = platform::RunProcess(program, args, {}, workDir, 600000);
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

struct Comparison {
  bool ran = false;
  double versionWall = 0;
  double cksumWall = 0;
  double ratio = 0;  // median of the pairs' ratios
  double ratioMin = 0;
  double ratioMax = 0;
  std::uint64_t versionPeak = 0;  // the largest of the counted runs
  std::uint64_t cksumPeak = 0;
};

// Runs before this process has read the package: the peak of a child counts
// the pages it shared with this process before it started its program.
Comparison CompareWithCksum(const fs::path& package) {
  Comparison c;
  const std::string program = std::string(FW_BIN_DIR) + "/Flashwright";
  const std::string cksum = FindOnPath("cksum");
  if (cksum.empty()) {
    std::printf("cksum not found on the search path: no comparison\n");
    return c;
  }
  const std::string workDir = package.parent_path().string();
  const std::vector<std::string> versionArgs = {"-V", package.string()};
  const std::vector<std::string> cksumArgs = {package.string()};

  const Timed warmVersion = TimeProcess(program, versionArgs, workDir);
  const std::string expected = "Version: " + std::to_string(kVersionId & 0xFFu) + "\n";
  if (!warmVersion.result.started || warmVersion.result.exitCode != static_cast<int>(kVersionId & 0xFFu) ||
      warmVersion.result.output.find(expected) == std::string::npos) {
    std::printf("Flashwright -V did not read the package (exit code %d): no comparison\n",
                warmVersion.result.exitCode);
    return c;
  }
  (void)TimeProcess(cksum, cksumArgs, workDir);

  std::vector<double> versionWalls, cksumWalls, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const Timed a = TimeProcess(program, versionArgs, workDir);
    const Timed b = TimeProcess(cksum, cksumArgs, workDir);
    if (a.result.exitCode != static_cast<int>(kVersionId & 0xFFu) || b.result.exitCode != 0) {
      std::printf("a run failed (Flashwright %d, cksum %d): no comparison\n", a.result.exitCode, b.result.exitCode);
      return c;
    }
    versionWalls.push_back(a.wall);
    cksumWalls.push_back(b.wall);
    ratios.push_back(a.wall / b.wall);
    c.versionPeak = std::max(c.versionPeak, a.result.peakMemoryBytes);
    c.cksumPeak = std::max(c.cksumPeak, b.result.peakMemoryBytes);
  }
  c.ran = true;
  c.versionWall = Median(versionWalls);
  c.cksumWall = Median(cksumWalls);
  c.ratio = Median(ratios);
  c.ratioMin = *std::min_element(ratios.begin(), ratios.end());
  c.ratioMax = *std::max_element(ratios.begin(), ratios.end());
  return c;
}

// Peak memory is per process, so each package is measured in a fresh one.
int RunSet() {
  struct Case {
    const char* what;
    const char* sizeMib;
    const char* blockBytes;
  } cases[] = {
      {"data blocks of 4096 bytes", "64", "4096"},
      {"data blocks of 256 bytes", "64", "256"},
      {"hostile: empty data records", "8", "0"},
      {"hostile: empty data records", "64", "0"},
  };
  int rc = 0;
  for (const Case& c : cases) {
    std::printf("== %s MiB, %s\n", c.sizeMib, c.what);
    std::fflush(stdout);
    const platform::ProcessResult r =
        platform::RunProcess(platform::ProgramPath(), {c.sizeMib, c.blockBytes}, {}, "", 600000);
    std::fputs(r.output.c_str(), stdout);
    if (!r.started || r.exitCode != 0) rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return RunSet();
  const std::uint64_t sizeMib = std::strtoull(argv[1], nullptr, 0);
  const std::uint64_t blockSize = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 4096;
  if (sizeMib == 0 || blockSize > 0xFFFFFFFFu) {
    std::fprintf(stderr, "usage: bench_loadpackage [size MiB] [payload bytes per data block]\n");
    return 2;
  }
  const std::string dir = platform::MakeTempDir("fw_bench_loadpackage_");
  if (dir.empty()) {
    std::fprintf(stderr, "cannot make a scratch folder\n");
    return 1;
  }
  const fs::path path = fs::path(dir) / "package.zpk";
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  // Streamed record by record, so that writing adds nothing to the peak
  // measured for the load.
  std::uint64_t records = 0;
  {
    fwtools::PackageFileWriter writer(path.string());
    if (!writer.IsOpen()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    fwtools::PackageRecord info;
    info.type = TYPE_INFO;
    info.word1 = 2;
    info.word2 = 1;
    info.payload = fwtools::InfoPayload(2, kVersionId, "V2.04");
    writer.Write(info);
    ++records;
    fwtools::PackageRecord data;
    data.type = TYPE_DATA;
    std::uint32_t address = 0;
    data.payload = fwtools::PatternPayload(0, static_cast<std::size_t>(blockSize));
    while (writer.BytesWritten() < sizeMib * 1024 * 1024) {
      data.word1 = static_cast<std::uint16_t>(address & 0xFFFFu);
      data.word2 = static_cast<std::uint16_t>(address >> 16);
      if (!data.payload.empty()) data.payload[0] = static_cast<std::uint8_t>(records);
      writer.Write(data);
      address += static_cast<std::uint32_t>(blockSize);
      ++records;
    }
    if (!writer.Close()) {
      std::fprintf(stderr, "writing %s failed\n", path.c_str());
      return 1;
    }
  }
  const std::uint64_t fileBytes = fs::file_size(path);
  const double fileMiB = MiB(fileBytes);

  const Comparison cmp = CompareWithCksum(path);

  const double baseline = MiB(platform::PeakMemoryBytes());
  double seconds = 0;
  int blocks = 0;
  {
    TVexLoad loader(0, nullptr, LoaderStatusSink());
    const auto start = std::chrono::steady_clock::now();
    try {
      loader.LoadPackage(path.string());
    } catch (const TErr& e) {
      std::fprintf(stderr, "load failed: %s\n", e.Message());
      return 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    blocks = loader.BlockCount();
  }
  const double peak = MiB(platform::PeakMemoryBytes());

  std::printf("package:        %.1f MiB, %llu records (data blocks of %llu bytes), %d blocks loaded\n", fileMiB,
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(blockSize), blocks);
  if (cmp.ran) {
    std::printf("whole process:  Flashwright -V %.3f s, cksum %.3f s (medians of %d runs each, in turn)\n",
                cmp.versionWall, cmp.cksumWall, kRounds);
    std::printf("-V / cksum:     %.2f x  (pairs from %.2f to %.2f)\n", cmp.ratio, cmp.ratioMin, cmp.ratioMax);
    std::printf("peak memory:    Flashwright -V %.1f MiB = %.2f x file; cksum %.1f MiB\n", MiB(cmp.versionPeak),
                MiB(cmp.versionPeak) / fileMiB, MiB(cmp.cksumPeak));
  }
  std::printf("in process:     load %.3f s (%.0f MiB/s); peak %.1f MiB resident (%.1f MiB before the load)\n", seconds,
              fileMiB / seconds, peak, baseline);
  std::printf("peak / file:    %.2f x  (load alone: %.2f x)\n", peak / fileMiB, (peak - baseline) / fileMiB);

  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  if (blockSize == 0) {
    std::printf("goal peak < %.1f x file: %s\n", kHostileMemoryGoal, verdict(peak < kHostileMemoryGoal * fileMiB));
  } else if (cmp.ran) {
    std::printf("goal -V within %.0f x cksum: %s; goal peak < %.1f x file: %s\n", kTimeGoal,
                verdict(cmp.ratio <= kTimeGoal), kMemoryGoal,
                verdict(MiB(cmp.versionPeak) < kMemoryGoal * fileMiB));
  } else {
    std::printf("goal peak < %.1f x file: %s; no comparison with cksum\n", kMemoryGoal,
                verdict(peak < kMemoryGoal * fileMiB));
  }
  return 0;
}
