#pragma once
// CPU time and memory of another process, for the tools that measure the server.
#include <cstdint>
#include <optional>

namespace ostrel::tools {

// utime + stime of a process in clock ticks (/proc/<pid>/stat fields 14 and 15);
// nullopt when the process or the file is gone.
std::optional<uint64_t> processCpuTicks(int pid);

// The same in nanoseconds.
std::optional<uint64_t> processCpuNs(int pid);

// Resident memory of a process in KiB: now (VmRSS) and its high-water mark
// since start (VmHWM), from /proc/<pid>/status; nullopt when it is gone.
struct ProcessMemory {
    uint64_t rssKb = 0;
    uint64_t hwmKb = 0;
};
std::optional<ProcessMemory> processMemory(int pid);

}  // namespace ostrel::tools
