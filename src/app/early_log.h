#pragma once
// Log lines written before the log pipeline exists (configuration errors at
// start-up): plain lines on standard error,
//   "2026/12/15 03:20:00 ERROR Failed to load configuration file error=..."
// local date and time, level, message, then " key=value" per attribute, unquoted.
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace ostrel {

// The line without its newline, for the given time.
std::string formatEarlyLogLine(std::chrono::system_clock::time_point time, LogLevel level, std::string_view message,
                               const std::vector<LogAttr>& attrs);

// Writes one line to standard error.
void earlyLog(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs = {});

}  // namespace ostrel
