// Package load time and peak memory of the "-V" road: a loader without a port
// reads a large package once. Prints the figures and whether the goals
// (under 0.5 s, peak resident memory under 2.5 x the file size) are met.
//
//   bench_loadpackage [size MiB (64)] [payload bytes per data block (4096)]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "loader/Tvexload.h"
#include "platform/Resources.h"
#include "tools/Packagebuilder.h"

namespace {

double PeakRssMiB() { return static_cast<double>(platform::PeakMemoryBytes()) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t sizeMib = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 64;
  const std::uint64_t blockSize = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 4096;
  if (sizeMib == 0 || blockSize == 0 || blockSize > 0xFFFFFFFFu) {
    std::fprintf(stderr, "usage: bench_loadpackage [size MiB] [payload bytes per data block]\n");
    return 2;
  }
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fw_bench_loadpackage_" + std::to_string(sizeMib) + ".zpk");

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
      data.payload[0] = static_cast<std::uint8_t>(records);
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
