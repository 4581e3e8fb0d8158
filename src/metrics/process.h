#pragma once
// Figures of the running process read from the kernel: CPU time (user and
// system, from getrusage), resident memory (/proc/self/statm), open file
// descriptors (/proc/self/fd) and their limit.
#include <cstdint>
#include <optional>

namespace ostrel::metrics {

struct ProcessSample {
    double cpuSeconds = 0;
    std::optional<uint64_t> residentBytes;  // nullopt where /proc is not readable
    std::optional<uint64_t> openFds;
    std::optional<uint64_t> maxFds;  // nullopt when unlimited
};

ProcessSample readProcessSample();

}  // namespace ostrel::metrics
