#pragma once
// Builds the server's log pipeline from the logging settings: a console output
// (coloured, level adjustable at run time through the console writer) and a
// rolling log file (plain, level fixed at start-up), fanned out by a TeeHandler
// on the writer thread of an AsyncLogHandler, so that log calls only queue
// their records. Also the task that rotates the log file at every local
// midnight.
//
// The logging folder depends on nothing but src/common: the start-up code
// turns the configuration's logging section into LogSettings.
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logging/async_handler.h"
#include "logging/console_writer.h"
#include "logging/logger.h"
#include "logging/rolling_writer.h"

namespace ostrel {

// The logging settings as written in the configuration file, all of them text.
struct LogSettings {
    std::string logDir;    // created with its parents; empty means the working directory
    std::string filename;  // empty means RollingFileWriter::kDefaultFilename
    std::string maxSize;   // read by parseMaxSizeMB
    std::string maxFiles;  // read by parseMaxFiles
    std::string level;     // read by parseLevel
};

// The report of console lines that were dropped because the console was
// closed or blocked: written to the log file (and the console), at most once
// per kConsoleDropReportEvery, with the number dropped since the last report.
inline constexpr std::string_view kConsoleDropMessage = "Console output blocked or closed, log lines were dropped";
inline constexpr std::chrono::seconds kConsoleDropReportEvery{5};

struct LoggingSetup {
    std::shared_ptr<Logger> logger;             // on top of pipeline
    std::shared_ptr<RollingFileWriter> file;    // for the daily rotation
    std::shared_ptr<AsyncLogHandler> pipeline;  // its queue: flush(), droppedRecords()
};

// Size limit in megabytes: case ignored, one trailing "m" dropped, then a whole
// number of at least 1; anything else gives 100.
int64_t parseMaxSizeMB(std::string_view text);
// Kept rotated files and their maximum age in days: case ignored, one trailing
// "d" dropped, then a whole number of at least 1; anything else gives 14.
int64_t parseMaxFiles(std::string_view text);
// "DEBUG", "WARN", "ERROR" in any case; every other text means INFO.
LogLevel parseLevel(std::string_view text);

// Builds the pipeline on the process's console writer and reports a log
// directory that cannot be created through fallbackLogger(). Never fails.
LoggingSetup setupLogger(const LogSettings& settings);
// The same on a given console writer and fallback logger, with a given queue
// capacity (used by tests).
LoggingSetup setupLogger(const LogSettings& settings, SafeConsoleWriter& console, Logger& fallback,
                         size_t queueCapacity = AsyncLogHandler::kDefaultCapacity);

// The next daily rotation: the first instant of the next local calendar day,
// by the zone's rules. It is always after now, so every local day is rotated
// exactly once, also on the 23- and 25-hour days of a clock change. Where the
// clocks jump over midnight itself, the new day begins at the end of the jump
// (01:00 for a jump from 00:00 to 01:00).
std::chrono::system_clock::time_point nextRotationTime(std::chrono::system_clock::time_point now);

// Rotates the log file at every local midnight, for as long as its executor
// runs; ends only when its timer is cancelled.
asio::awaitable<void> dailyLogRotator(std::shared_ptr<RollingFileWriter> file, std::shared_ptr<Logger> logger);

}  // namespace ostrel
