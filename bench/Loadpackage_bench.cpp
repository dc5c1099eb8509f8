// Package load time and peak memory of the "-V" road: a loader without a port
// reads a large package once. Prints the figures and whether the goals
// (under 0.5 s, peak resident memory under 2.5 x the file size) are met.
// Payload bytes 0 make the hostile package: records with empty payloads,
// where any cost per record outweighs the file itself.
//
//   bench_loadpackage                      every package of the set below, each in a process of its own
//   bench_loadpackage SIZE_MIB BLOCK_BYTES one package
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "loader/Tvexload.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "tools/Packagebuilder.h"

namespace {

double PeakRssMiB() { return static_cast<double>(platform::PeakMemoryBytes()) / (1024.0 * 1024.0); }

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
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fw_bench_loadpackage_" + std::to_string(sizeMib) + "_" + std::to_string(blockSize) + "_" +
                                                        std::to_string(std::random_device{}()) + ".zpk");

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
    info.payload = fwtools::InfoPayload(2, 0x04010204, "V2.04");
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
  const double fileMiB = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  const double baseline = PeakRssMiB();

  double seconds = 0;
  int blocks = 0;
  {
    TVexLoad loader(0, nullptr, LoaderStatusSink());
    const auto start = std::chrono::steady_clock::now();
    try {
      loader.LoadPackage(path.string());
    } catch (const TErr& e) {
      std::fprintf(stderr, "load failed: %s\n", e.Message());
      std::filesystem::remove(path);
      return 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    blocks = loader.BlockCount();
  }
  const double peak = PeakRssMiB();
  std::filesystem::remove(path);

  const bool timeOk = seconds < 0.5;
  const bool memoryOk = peak < 2.5 * fileMiB;
  std::printf("package:        %.1f MiB, %llu records (data blocks of %llu bytes), %d blocks loaded\n", fileMiB,
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(blockSize), blocks);
  std::printf("load time:      %.3f s  (%.0f MiB/s)\n", seconds, fileMiB / seconds);
  std::printf("peak memory:    %.1f MiB resident (%.1f MiB before the load)\n", peak, baseline);
  std::printf("peak / file:    %.2f x  (load alone: %.2f x)\n", peak / fileMiB, (peak - baseline) / fileMiB);
  std::printf("goal time < 0.5 s: %s; goal peak < 2.5 x file: %s\n", timeOk ? "met" : "MISSED",
              memoryOk ? "met" : "MISSED");
  return 0;
}
