#pragma once
// Figures about the server's own process for the statistics lines and the
// status bar, read from /proc and from the allocator.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::console {

// User plus system CPU time of the process in seconds; nullopt when it cannot
// be read.
std::optional<double> processCpuSeconds();
// The same from the text of /proc/<pid>/stat (separate for tests); ticks per
// second as the system counts them.
std::optional<double> cpuSecondsFromStat(std::string_view statText, long ticksPerSecond);

// Bytes of heap memory allocated and not yet released (the allocator's
// figures: arena chunks in use plus chunks it mapped on their own).
uint64_t heapInUse();

// Threads of the process at this moment (at least 1).
int taskCount();

// Logical processors the process may run on (at least 1).
unsigned logicalProcessors();

}  // namespace ostrel::console
