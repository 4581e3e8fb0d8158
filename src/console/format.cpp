/*
 * Turns byte counts, durations and clock times into the text that the console prints. Durations
 * are first rounded to whole seconds and then split into units, while clock times go through a
 * local-time conversion that the time-stamped reply line builds on. Buffers are local and nothing
 * is kept between calls.
 */
#include "console/format.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "common/text.h"

namespace ostrel::console {

namespace {
std::string printf2(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::tm localTm(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's struct. localtime would share one static result between the
    // console thread and the io threads that format times.
    localtime_r(&tt, &tm);
    return tm;
}

// Whole seconds, halves rounded away from zero.
int64_t roundedSeconds(std::chrono::nanoseconds d) {
    const int64_t ns = d.count();
    // Division truncates toward zero and the remainder keeps the sign, hence one test per
    // direction: -1.6 s gives s = -1 and rest = -600000000, so -2.
    const int64_t s = ns / 1'000'000'000, rest = ns % 1'000'000'000;
    if (rest >= 500'000'000) return s + 1;
    if (rest <= -500'000'000) return s - 1;
    return s;
}

size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}
}  // namespace

std::string formatBytes(uint64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
    uint64_t div = 1024;
    size_t unit = 0;
    // For 5000000, n / 1024 is 4882, so div grows to 1048576 and the result is "4.77 MB". The unit
    // check keeps the index inside kUnits.
    while (n / div >= 1024 && unit + 1 < sizeof kUnits) {
        div *= 1024;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %cB", static_cast<double>(n) / static_cast<double>(div), kUnits[unit]);
    return buf;
}

std::pair<std::string, std::string> formatBandwidth(uint64_t ratePerSecond, uint64_t total) {
    return {printf2("%.1f KB/s", static_cast<double>(ratePerSecond) / 1024.0),
            printf2("%.2f MB", static_cast<double>(total) / 1048576.0)};
}

std::string formatUptime(std::chrono::nanoseconds d) {
    const int64_t s = roundedSeconds(d);
    char buf[96];
    // 93784 s splits into 1 day, 2 hours, 3 minutes and 4 seconds.
    std::snprintf(buf, sizeof buf, "%" PRId64 "d %" PRId64 "h %" PRId64 "m %" PRId64 "s", s / 86400,
                  s % 86400 / 3600, s % 3600 / 60, s % 60);
    return buf;
}

std::string formatTimeLeft(std::chrono::nanoseconds d) {
    int64_t s = roundedSeconds(d);
    std::string sign;
    // The sign is taken off first so that it appears once: -65 s gives "-1m5s", not a minus on
    // each unit.
    if (s < 0) {
        sign = "-";
        s = -s;
    }
    const int64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
    std::string out = sign;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes are written even when zero once hours were, so 3605 s does not read as "1h5s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(sec) + "s";
    return out;
}

std::string clockTime(std::chrono::system_clock::time_point t) {
    const std::tm tm = localTm(t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::string dateTime(std::chrono::system_clock::time_point t) {
    const std::tm tm = localTm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string timestamped(std::chrono::system_clock::time_point now, std::string_view text) {
    std::string out = clockTime(now);
    out += " | ";
    out += text;
    out += '\n';
    return out;
}

// The cut comes before the escaping, so the result can be longer than six characters.
std::string shortStart(std::string_view text) { return termSafe(text.substr(0, 6)); }

std::string termSafe(std::string_view text) { return escapedText(text); }

std::string padRight(std::string text, size_t width) {
    // Counted in code points, since byte counts would leave columns with accented names too
    // narrow. Longer text is returned uncut.
    const size_t n = codePoints(text);
    if (n < width) text.append(width - n, ' ');
    return text;
}

}  // namespace ostrel::console
