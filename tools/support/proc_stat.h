#pragma once
// CPU time of another process, for the tools that measure the server.
#include <cstdint>
#include <optional>

namespace ostrel::tools {

// utime + stime of a process in clock ticks (/proc/<pid>/stat fields 14 and 15);
// nullopt when the process or the file is gone.
std::optional<uint64_t> processCpuTicks(int pid);

// The same in nanoseconds.
std::optional<uint64_t> processCpuNs(int pid);

}  // namespace ostrel::tools
