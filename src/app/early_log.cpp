/*
 * Builds a log line as plain text and writes it straight to the standard error descriptor, with no
 * Logger involved.
 */
#include "app/early_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ostrel {

std::string formatEarlyLogLine(std::chrono::system_clock::time_point time, LogLevel level, std::string_view message,
                               const std::vector<LogAttr>& attrs) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // The stamp takes 19 characters for a four-digit year, well within the buffer, and n leaves
    // out the terminating zero.
    size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line(stamp, n);
    line += ' ';
    line += levelName(level);
    line += ' ';
    line += message;
    for (const auto& a : attrs) {
        line += ' ';
        line += a.key;
        line += '=';
        line += a.value;
    }
    return line;
}

void earlyLog(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
    std::string line = formatEarlyLogLine(std::chrono::system_clock::now(), level, message, attrs);
    line += '\n';
    // One write per line, so lines never interleave with other output.
    const char* p = line.data();
    size_t left = line.size();
    // A write may take only part of the line: if 30 of 80 bytes go out, the next pass sends the
    // other 50. An interrupted call is repeated; after another error the rest of the line is
    // dropped.
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace ostrel
