/*
 * Reads the kernel's text files under /proc afresh on each call and keeps nothing between calls.
 * CPU figures are totals, so a load over an interval is the difference of two readings.
 */
#include "tools/support/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel::tools {

std::optional<uint64_t> processCpuTicks(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = 0;
    // Searching from the end matters because the name may hold a ')' too.
    const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
    if (p == nullptr) return std::nullopt;
    unsigned long long ut = 0, st = 0;
    // The ')' closes field 2 and each space after it opens the next field, so the count reaches 14
    // at the space just before utime.
    int field = 2;
    for (const char* q = p + 1; *q; ++q) {
        if (*q != ' ') continue;
        ++field;
        if (field == 14) ut = std::strtoull(q + 1, nullptr, 10);
        if (field == 15) {
            st = std::strtoull(q + 1, nullptr, 10);
            return ut + st;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> processCpuNs(int pid) {
    auto ticks = processCpuTicks(pid);
    if (!ticks) return std::nullopt;
    // At 100 ticks per second a tick is 10,000,000 ns, so 250 ticks give 2.5 s.
    return *ticks * (1000000000ULL / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

std::optional<ProcessMemory> processMemory(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return std::nullopt;
    ProcessMemory m;
    bool rss = false, hwm = false;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kb = 0;
        // The blank in the format matches any run of spaces or tabs. A result of 1 means the label
        // matched and a number followed.
        if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
            m.rssKb = kb;
            rss = true;
        } else if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
            m.hwmKb = kb;
            hwm = true;
        }
    }
    std::fclose(f);
    // Kernel threads have no Vm lines, so they also end here.
    if (!rss || !hwm) return std::nullopt;
    return m;
}

}  // namespace ostrel::tools
