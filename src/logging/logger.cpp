/*
 * Builds log records and renders levels and durations as text. Logger::write() stamps the time on
 * the calling thread, then moves the record into the handler. formatDuration() splits a duration
 * with integer arithmetic only, so no digit is rounded.
 */
#include "logging/logger.h"

#include <cstdio>

namespace ostrel {

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction removed ("1.5", "250", "1.001").
std::string fixedTrimmed(uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    uint64_t frac = v % scale;
    if (frac != 0) {
        std::string f = std::to_string(frac);
        // Puts back the leading zeros to_string() leaves out, before trailing ones are cut: v =
        // 1001 with prec 3 has frac 1, padded to "001", giving "1.001". As frac is below scale,
        // the subtraction cannot wrap.
        f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Adding 1 before negating keeps the lowest int64_t value, which has no positive counterpart,
    // from overflowing.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    if (u < 1000000000ULL) {
        // Below one second: a single unit with a fraction.
        if (u < 1000ULL) out = std::to_string(u) + "ns";
        else if (u < 1000000ULL) out = fixedTrimmed(u, 3) + "\xC2\xB5s";
        else out = fixedTrimmed(u, 6) + "ms";
    } else {
        uint64_t secNs = u % 60000000000ULL;
        uint64_t mins = u / 60000000000ULL;
        out = fixedTrimmed(secNs, 9) + "s";
        // Larger units are put in front, and zero minutes stay once there are hours: 3600 s has
        // mins = 60 and secNs = 0, so "0s" becomes "0m0s", then "1h0m0s".
        if (mins > 0) {
            uint64_t h = mins / 60;
            out = std::to_string(mins % 60) + "m" + out;
            if (h > 0) out = std::to_string(h) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

void Logger::write(LogLevel level, std::string_view message, std::vector<LogAttr> attrs, bool trustedMessage) {
    if (!handler_->enabled(level)) return;
    LogRecord rec;
    rec.time = std::chrono::system_clock::now();
    rec.level = level;
    rec.message = std::string(message);
    rec.attrs = std::move(attrs);
    rec.trustedMessage = trustedMessage;
    handler_->consume(std::move(rec));
}

}  // namespace ostrel
