/*
 * Measures the running process: CPU time and thread count from text under /proc/self, heap use
 * from the allocator, usable processors from the scheduler. Parsing the stat text is separate from
 * reading it; processCpuSeconds only supplies the text and the tick rate. When a source fails, CPU
 * time becomes nullopt and the two counts fall back.
 */
#include "console/process_stats.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ostrel::console {

namespace {
std::string readProcFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

std::optional<double> cpuSecondsFromStat(std::string_view text, long ticksPerSecond) {
    // "pid (comm) state ppid ...": the command may hold spaces and brackets,
    // so the fields are counted from the last ')'. utime and stime are the
    // 14th and 15th fields, the 12th and 13th after the command.
    const size_t close = text.rfind(')');
    // The tick check also catches sysconf's -1 and prevents a division by zero below.
    if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    uint64_t values[2] = {0, 0};
    int field = 2;  // the command was field 2
    size_t pos = 0;
    while (field < 15) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        if (pos >= rest.size()) return std::nullopt;
        size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos) end = rest.size();
        // The state after the command becomes field 3, so field 14 lands in values[0] and 15 in
        // values[1]. With 250 and 50 at 100 ticks per second the result is 3.0.
        ++field;
        if (field == 14 || field == 15) {
            auto [p, ec] = std::from_chars(rest.data() + pos, rest.data() + end, values[field - 14]);
            if (ec != std::errc() || p != rest.data() + end) return std::nullopt;
        }
        pos = end;
    }
    return static_cast<double>(values[0] + values[1]) / static_cast<double>(ticksPerSecond);
}

std::optional<double> processCpuSeconds() {
    const std::string text = readProcFile("/proc/self/stat");
    if (text.empty()) return std::nullopt;
    return cpuSecondsFromStat(text, ::sysconf(_SC_CLK_TCK));
}

uint64_t heapInUse() {
    // mallinfo2 counts in size_t, where the int fields of mallinfo would wrap past 2 GiB.
    const struct mallinfo2 mi = ::mallinfo2();
    return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

int taskCount() {
    const std::string status = readProcFile("/proc/self/status");
    // The leading newline ties the match to a line start and is one of the 9 characters skipped
    // below.
    const size_t at = status.find("\nThreads:");
    if (at != std::string::npos) {
        size_t pos = at + 9;
        while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
        int n = 0;
        auto [p, ec] = std::from_chars(status.data() + pos, status.data() + status.size(), n);
        if (ec == std::errc() && n >= 1) return n;
    }
    return 1;
}

unsigned logicalProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Restricted to 2 of 8 processors, this gives 2. hardware_concurrency may report 0, hence the
    // minimum of 1 in the fallback.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ostrel::console
