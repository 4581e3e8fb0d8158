/*
 * Collects figures of the running process from system calls and /proc. Each source is read by
 * itself, so one that fails leaves its own field unset (CPU time loses nothing but its 0) while
 * the others are still filled.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace ostrel::metrics {

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

std::optional<uint64_t> residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return std::nullopt;
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    // The kernel gives this count in pages: 1000 resident pages of 4096 bytes make 4096000 bytes.
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

std::optional<uint64_t> openFds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return std::nullopt;
    uint64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        // Skips the entries "." and ".."; descriptors are listed by number, so no real one starts
        // with a dot.
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // The directory's own descriptor was open while it was read.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

ProcessSample readProcessSample() {
    ProcessSample s;
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) s.cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    s.residentBytes = residentBytes();
    s.openFds = openFds();
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) s.maxFds = rl.rlim_cur;
    return s;
}

}  // namespace ostrel::metrics
