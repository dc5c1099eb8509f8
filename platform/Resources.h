#pragma once
// What this process has used of the machine, for benchmarks.
#include <cstdint>

namespace platform {

// The peak resident memory of this process so far, in bytes; 0 when unknown.
std::uint64_t PeakMemoryBytes();
// CPU time (user and system) of this process, and of the calling thread, in
// microseconds; 0 when unknown.
std::uint64_t ProcessCpuMicros();
std::uint64_t ThreadCpuMicros();

}  // namespace platform
