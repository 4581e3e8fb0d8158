#pragma once
// Text forms of the figures the console shows: byte counts, bandwidth,
// uptimes, time left, clock times, and the reply line with its time stamp.
// All of them are pure functions of their arguments.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::console {

// "0 B", "1023 B", "1.50 KB", "1.00 MB"; 1048575 gives "1024.00 KB" (the
// unit is chosen by whole-number division, the two decimals may round up).
std::string formatBytes(uint64_t n);

// The rate as "%.1f KB/s" and the total as "%.2f MB".
std::pair<std::string, std::string> formatBandwidth(uint64_t ratePerSecond, uint64_t total);

// "%dd %dh %dm %ds", the duration rounded to the nearest second (halves away
// from zero).
std::string formatUptime(std::chrono::nanoseconds d);

// The time left until a token expires: rounded to the nearest second and
// written with unit letters, leading zero units left out: 1h0m5s, 12m3s, 45s, 0s.
std::string formatTimeLeft(std::chrono::nanoseconds d);

// Local time of day "HH:MM:SS" and local "YYYY-MM-DD HH:MM:SS".
std::string clockTime(std::chrono::system_clock::time_point t);
std::string dateTime(std::chrono::system_clock::time_point t);

// A console reply: "HH:MM:SS | text\n" with the local time of `now`.
std::string timestamped(std::chrono::system_clock::time_point now, std::string_view text);

// The start of a hash, key or token as the views show it: its first 6 bytes
// (all of it when shorter), with control characters escaped.
std::string shortStart(std::string_view text);

// Text a client chose (user and room names) made safe for the terminal:
// control characters and invalid UTF-8 escaped, so that it can neither end a
// line nor send an escape sequence. The escaping of the log lines
// (escapedText in common/text.h), under the console's name.
std::string termSafe(std::string_view text);

// The text padded with spaces on the right to `width` characters (code points).
std::string padRight(std::string text, size_t width);

// "true" or "false", as the views and replies print flags.
inline const char* trueFalse(bool v) { return v ? "true" : "false"; }

// printf-style formatting into a string (the views' fixed-width columns).
template <class... Args>
std::string printfText(const char* format, Args... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

}  // namespace ostrel::console
