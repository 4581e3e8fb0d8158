#include "logging/setup.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <string>

#include "logging/fallback.h"
#include "logging/pretty_handler.h"
#include "logging/tee_handler.h"

namespace ostrel {

namespace {
constexpr uint64_t kMegabyte = 1048576;
constexpr int64_t kDefaultMaxSizeMB = 100;
constexpr int64_t kDefaultMaxFiles = 14;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A decimal integer with an optional sign and nothing else; false otherwise.
bool readInt(std::string_view s, int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

int64_t parseWithSuffix(std::string_view text, char suffix, int64_t fallback) {
    std::string s = lower(text);
    if (!s.empty() && s.back() == suffix) s.pop_back();
    int64_t v = 0;
    if (!readInt(s, v) || v < 1) return fallback;
    return v;
}
}  // namespace

int64_t parseMaxSizeMB(std::string_view text) { return parseWithSuffix(text, 'm', kDefaultMaxSizeMB); }

int64_t parseMaxFiles(std::string_view text) { return parseWithSuffix(text, 'd', kDefaultMaxFiles); }

LogLevel parseLevel(std::string_view text) {
    LogLevel level = LogLevel::Info;
    if (!levelFromName(text, level)) return LogLevel::Info;
    return level;
}

LoggingSetup setupLogger(const LogSettings& settings) {
    return setupLogger(settings, SafeConsoleWriter::instance(), fallbackLogger());
}

LoggingSetup setupLogger(const LogSettings& settings, SafeConsoleWriter& console, Logger& fallback,
                         size_t queueCapacity) {
    LogLevel level = parseLevel(settings.level);
    console.setLevel(level);

    // An empty directory means the working directory, which always exists.
    if (!settings.logDir.empty()) {
        Status st = makeDirectories(settings.logDir, 0755);
        if (!st) fallback.error("The log directory could not be created", "error", st.error());
    }

    // An empty file name leaves the writer's default name in logDir.
    std::string path;
    if (settings.logDir.empty()) path = settings.filename;
    else path = settings.logDir + (settings.logDir.back() == '/' ? "" : "/") + settings.filename;

    // Saturate rather than overflow on absurd sizes.
    uint64_t mb = static_cast<uint64_t>(parseMaxSizeMB(settings.maxSize));
    uint64_t maxBytes = mb > std::numeric_limits<uint64_t>::max() / kMegabyte ? std::numeric_limits<uint64_t>::max()
                                                                              : mb * kMegabyte;
    int64_t maxFiles = parseMaxFiles(settings.maxFiles);

    auto file = std::make_shared<RollingFileWriter>(path, maxBytes, maxFiles, maxFiles, true);

    SafeConsoleWriter* consolePtr = &console;
    auto consoleHandler = std::make_shared<PrettyHandler>(
        [consolePtr](std::string_view line) -> Status {
            if (consolePtr->Write(line) != line.size()) return makeError("short write to the console");
            return {};
        },
        console.levelVar(), true);
    auto fileHandler =
        std::make_shared<PrettyHandler>([file](std::string_view line) { return file->Write(line); }, level, false);
    auto tee = std::make_shared<TeeHandler>(std::vector<std::shared_ptr<LogHandler>>{consoleHandler, fileHandler});
    auto pipeline = std::make_shared<AsyncLogHandler>(tee, queueCapacity);
    // Lines the console dropped (closed or blocked output) are reported in the
    // log file, and on the console once it takes text again: one WARN with the
    // number dropped since the last report, at most every kConsoleDropReportEvery.
    struct DropReport {
        uint64_t reported = 0;
        std::chrono::steady_clock::time_point last{};
    };
    auto report = std::make_shared<DropReport>();
    pipeline->setAfterBatch([consolePtr, consoleHandler, fileHandler, report] {
        const uint64_t dropped = consolePtr->droppedWrites();
        const auto now = std::chrono::steady_clock::now();
        if (dropped == report->reported || now - report->last < kConsoleDropReportEvery) return;
        LogRecord rec;
        rec.time = std::chrono::system_clock::now();
        rec.level = LogLevel::Warn;
        rec.message = std::string(kConsoleDropMessage);
        rec.attrs.push_back(LogAttr{"dropped", std::to_string(dropped - report->reported)});
        report->reported = dropped;
        report->last = now;
        if (fileHandler->enabled(rec.level)) fileHandler->handle(rec);
        if (consoleHandler->enabled(rec.level)) consoleHandler->handle(rec);
    });
    return LoggingSetup{std::make_shared<Logger>(pipeline), file, pipeline};
}

std::chrono::system_clock::time_point nextRotationTime(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    std::tm today{};
    localtime_r(&t, &today);
    // 00:00:00 of the next calendar day; mktime carries day 32 into the next
    // month and, with tm_isdst = -1, applies whichever offset the zone has then.
    std::tm midnight{};
    midnight.tm_year = today.tm_year;
    midnight.tm_mon = today.tm_mon;
    midnight.tm_mday = today.tm_mday + 1;
    midnight.tm_isdst = -1;
    std::time_t next = std::mktime(&midnight);
    const int year = midnight.tm_year, yday = midnight.tm_yday;  // the date after normalising
    // A midnight that does not exist (the clocks jump from 00:00 to 01:00) may
    // be read with the old offset and land on the evening before. Step forward
    // to the first hour that lies on the new date; the hours the day before
    // are never its start. A day has fewer than 30 hours in every zone, so the
    // loop is short.
    for (int i = 0; i < 30; ++i) {
        std::tm check{};
        localtime_r(&next, &check);
        if (check.tm_year > year || (check.tm_year == year && check.tm_yday >= yday)) break;
        next += 3600;
    }
    return std::chrono::system_clock::from_time_t(next);
}

asio::awaitable<void> dailyLogRotator(std::shared_ptr<RollingFileWriter> file, std::shared_ptr<Logger> logger) {
    logger->info("The daily log rotation mechanism has been activated");
    asio::system_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(nextRotationTime(std::chrono::system_clock::now()));
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        Status st = file->Rotate();
        if (!st) logger->error("Failed to manually rotate log file", "error", st.error());
        else logger->info("The log file was successfully rotated at midnight");
    }
}

}  // namespace ostrel
