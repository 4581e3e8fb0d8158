#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture_log.h"
#include "logging_test_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "logging/fallback.h"
#include "logging/setup.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using ostrel::LogLevel;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Drops the leading "YYYY-MM-DD HH:MM:SS " of every line after checking it.
std::string withoutTimes(const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        out += line.substr(std::min<size_t>(20, line.size())) + "\n";
    }
    return out;
}

class SetupLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrel-setup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    ostrel::LoggingSetup build(ostrel::LogSettings settings) {
        return ostrel::setupLogger(settings, console_, fallback_);
    }

    fs::path dir_;
    MemStream consoleOut_;
    ostrel::SafeConsoleWriter console_{consoleOut_.file()};
    MemStream fallbackOut_;
    ostrel::Logger fallback_{std::make_shared<ostrel::PlainTextHandler>(fallbackOut_.file(), LogLevel::Info)};
};

}  // namespace

TEST(LoggingSettings, SizeCountAndLevelFallBacks) {
    struct SizeCase {
        const char* text;
        int64_t mb;
    };
    const SizeCase sizes[] = {{"10M", 10},   {"10MB", 100},
                              {"0", 100},    {"", 100},
                              {"250m", 250}, {"250M", 250},
                              {"50", 50},    {"m", 100},
                              {"-5m", 100},  {"1.5", 100},
                              {" 10", 100},  {"10mm", 100},
                              {"+7", 7},     {"99999999999999999999", 100}};
    for (const auto& c : sizes) EXPECT_EQ(ostrel::parseMaxSizeMB(c.text), c.mb) << '"' << c.text << '"';

    struct FilesCase {
        const char* text;
        int64_t n;
    };
    const FilesCase files[] = {{"7D", 7}, {"7d", 7},      {"14", 14}, {"-3", 14},  {"0", 14},
                               {"", 14},  {"30days", 14}, {"d", 14},  {"5dd", 14}, {"3", 3}};
    for (const auto& c : files) EXPECT_EQ(ostrel::parseMaxFiles(c.text), c.n) << '"' << c.text << '"';

    struct LevelCase {
        const char* text;
        LogLevel level;
    };
    const LevelCase levels[] = {{"warn", LogLevel::Warn},   {"WARNING", LogLevel::Info}, {"Debug", LogLevel::Debug},
                                {"ERROR", LogLevel::Error}, {"info", LogLevel::Info},    {"", LogLevel::Info},
                                {"err", LogLevel::Info}};
    for (const auto& c : levels) EXPECT_EQ(ostrel::parseLevel(c.text), c.level) << '"' << c.text << '"';
}

namespace {
constexpr const char* kWarsaw = "CET-1CEST,M3.5.0,M10.5.0/3";            // clocks change at 02:00 / 03:00
constexpr const char* kJumpAtMidnight = "EET-2EEST,M3.5.0/0,M10.5.0/0";  // clocks change at 00:00

std::tm localOf(system_clock::time_point t) {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm out{};
    localtime_r(&tt, &out);
    return out;
}
bool sameDate(const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; }
}  // namespace

TEST(DailyRotation, NextRotationIsTheNextLocalMidnight) {
    struct Case {
        const char* zone;
        system_clock::time_point now;
        system_clock::time_point next;
    };
    const sys_days dec15{2026y / 12 / 15}, mar28{2026y / 3 / 28}, mar29{2026y / 3 / 29}, oct25{2026y / 10 / 25};
    const Case cases[] = {
        // An ordinary winter day: local midnight is 23:00 UTC.
        {kWarsaw, dec15 + 2h + 20min, dec15 + 23h},
        {kWarsaw, dec15 + 22h + 59min + 59s + 999ms, dec15 + 23h},
        {kWarsaw, dec15 + 23h, dec15 + 24h + 23h},  // exactly at midnight: the following one
        // 2026-03-29 has 23 hours (02:00 CET -> 03:00 CEST); it ends at 22:00 UTC.
        {kWarsaw, mar28 + 23h + 30min, mar29 + 22h},  // 00:30 CET, before the change
        {kWarsaw, mar29 + 10h, mar29 + 22h},
        {kWarsaw, mar29 + 21h + 59min, mar29 + 22h},
        // 2026-10-25 has 25 hours (03:00 CEST -> 02:00 CET); it ends at 23:00 UTC.
        {kWarsaw, oct25 + 30min, oct25 + 23h},       // 02:30 CEST, the first one
        {kWarsaw, oct25 + 1h + 30min, oct25 + 23h},  // 02:30 CET, the second one
        {kWarsaw, oct25 + 22h, oct25 + 23h},         // 23:00 CET: start of day + 24 h would be now
        {kWarsaw, oct25 + 22h + 59min + 59s, oct25 + 23h},
        // Where the clocks jump from 00:00 to 01:00, the day starts at 01:00 EEST.
        {kJumpAtMidnight, mar28 + 20h + 30min, mar28 + 22h},
        {kJumpAtMidnight, mar28 + 22h, mar29 + 21h},
    };
    for (const auto& c : cases) {
        TzGuard tz(c.zone);
        system_clock::time_point next = ostrel::nextRotationTime(c.now);
        EXPECT_EQ(next, c.next) << c.zone << " now=" << duration_cast<seconds>(c.now.time_since_epoch()).count();
    }
}

TEST(DailyRotation, EveryLocalDayIsRotatedExactlyOnceThroughAYear) {
    // Following the rotator from one rotation to the next for a year, across
    // both clock changes: each rotation is the first second of the next date.
    for (const char* zone : {kWarsaw, kJumpAtMidnight}) {
        TzGuard tz(zone);
        system_clock::time_point at = sys_days{2026y / 1 / 1} + 12h;
        for (int day = 0; day < 366; ++day) {
            system_clock::time_point next = ostrel::nextRotationTime(at);
            ASSERT_GT(next, at) << zone << " day " << day;
            std::tm was = localOf(at), now = localOf(next), before = localOf(next - 1s);
            std::tm following = was;
            following.tm_mday += 1;
            following.tm_hour = 12;
            following.tm_isdst = -1;
            std::mktime(&following);
            ASSERT_TRUE(sameDate(now, following)) << zone << " day " << day;
            ASSERT_TRUE(sameDate(before, was)) << zone << " day " << day;
            EXPECT_EQ(now.tm_min, 0);
            EXPECT_EQ(now.tm_sec, 0);
            at = next;
        }
    }
}

TEST_F(SetupLoggerTest, DebugConfigKeepsReachingTheFileAfterTheConsoleIsRaised) {
    auto setup = build({.logDir = (dir_ / "logs" / "sub").string(),
                        .filename = "server.log",
                        .maxSize = "",
                        .maxFiles = "",
                        .level = "debug"});
    EXPECT_EQ(console_.level(), LogLevel::Debug);
    auto& log = *setup.logger;
    EXPECT_TRUE(fs::is_directory(dir_ / "logs" / "sub"));

    // The server's own colours, as trusted text, reach both outputs unchanged.
    log.info(ostrel::LogText::trusted("\033[1;36mOstrel\033[0m server"));
    log.debug("first", "uid", 3);
    ASSERT_TRUE(console_.SetLogLevel("error").ok());
    log.debug("second");
    log.warn("third", "reason", "Kicked by admin");
    log.error("fourth");
    // The outputs were chosen at each call: "first" still reaches the console
    // even if it was still queued when the console level was raised.
    log.flush();

    EXPECT_EQ(withoutTimes(consoleOut_.text()),
              "INFO: \033[1;36mOstrel\033[0m server\n"
              "\033[90mDEBUG\033[0m: first uid=3\n"
              "\033[41;97mERROR\033[0m: fourth\n");
    EXPECT_EQ(withoutTimes(readFile(dir_ / "logs" / "sub" / "server.log")),
              "INFO: \033[1;36mOstrel\033[0m server\n"
              "DEBUG: first uid=3\n"
              "DEBUG: second\n"
              "WARN: third reason=Kicked by admin\n"
              "ERROR: fourth\n");
    EXPECT_EQ(fallbackOut_.text(), "");
}

TEST_F(SetupLoggerTest, InfoConfigKeepsTheFileAtInfoWhenTheConsoleIsLowered) {
    auto setup = build({.logDir = dir_.string(), .filename = "", .level = "WARNING"});
    ASSERT_TRUE(console_.SetLogLevel("debug").ok());
    setup.logger->debug("console only");
    setup.logger->info("both");
    setup.logger->flush();

    EXPECT_EQ(withoutTimes(consoleOut_.text()), "\033[90mDEBUG\033[0m: console only\nINFO: both\n");
    // An empty file name falls back to the writer's default name.
    EXPECT_EQ(withoutTimes(readFile(dir_ / "ostrel-server.log")), "INFO: both\n");
}

TEST_F(SetupLoggerTest, UncreatableLogDirIsReportedAndTheConsoleStillWorks) {
    std::ofstream(dir_ / "plain") << "x";
    auto setup = build({.logDir = (dir_ / "plain" / "logs").string(), .filename = "server.log", .level = "info"});
    std::regex report(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR The log directory could not be created error=mkdir .*/plain/logs: Not a directory\n)");
    std::string reported = fallbackOut_.text();
    EXPECT_TRUE(std::regex_match(reported, report)) << reported;

    setup.logger->info("still running");
    setup.logger->flush();
    EXPECT_EQ(withoutTimes(consoleOut_.text()), "INFO: still running\n");
}

TEST_F(SetupLoggerTest, SizeLimitIsInMegabytesAndRotatedFilesAreCompressed) {
    auto setup = build(
        {.logDir = dir_.string(), .filename = "server.log", .maxSize = "1M", .maxFiles = "2d", .level = "ERROR"});
    ASSERT_TRUE(console_.SetLogLevel("error").ok());
    // Each line is 1032 bytes ("<date> <time> ERROR: x p=<1000 bytes>\n"); 1100 of
    // them pass 1 MiB once.
    const std::string payload(1000, 'p');
    for (int i = 0; i < 1100; ++i) setup.logger->error("x", "p", payload);
    setup.logger->flush();
    setup.file->waitIdle();
    int gz = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        if (name == "server.log") {
            EXPECT_LT(fs::file_size(e.path()), 1u << 20);
        } else {
            EXPECT_TRUE(
                std::regex_match(name, std::regex(R"(server-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
                << name;
            ++gz;
        }
    }
    EXPECT_EQ(gz, 1);
}

TEST_F(SetupLoggerTest, AStalledTerminalHoldsUpNoCallerAndTheOverflowReportReachesBothOutputs) {
    // A terminal that nobody reads: a pipe, filled up before the test logs,
    // so that the writer thread is stuck from its first console line on.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t filled = 0;
    for (ssize_t n; (n = ::write(fds[1], "#", 1)) == 1;) filled += 1;
    ::fcntl(fds[1], F_SETFL, 0);
    std::FILE* term = ::fdopen(fds[1], "w");
    ASSERT_NE(term, nullptr);
    ostrel::SafeConsoleWriter console(term);
    auto setup = ostrel::setupLogger({.logDir = dir_.string(), .filename = "server.log", .level = "info"}, console,
                                     fallback_, 64);

    constexpr int kCalls = 2000;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        const std::string payload(200, 'p');
        for (int i = 0; i < kCalls; ++i) setup.logger->info("line", "n", i, "p", payload);
        done = true;
    });
    EXPECT_TRUE(ostrel::test_support::pollUntil([&] { return done.load(); }, 20s))
        << "log calls waited for the terminal";

    std::string consoleText;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
            if (n > 0) consoleText.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR) break;
        }
    });
    caller.join();
    EXPECT_TRUE(setup.pipeline->flushFor(30s));
    const uint64_t dropped = setup.pipeline->droppedRecords();
    EXPECT_GT(dropped, 0u);
    setup = {};  // stops the writer thread
    std::fclose(term);
    reader.join();
    ::close(fds[0]);
    ASSERT_EQ(consoleText.substr(0, filled), std::string(filled, '#'));
    consoleText.erase(0, filled);

    // Each output holds the kept records in order, and a report exactly where
    // records went missing, with their number. The writer stays stuck behind
    // its first console line until the caller has finished, so the last calls
    // were dropped and a report ends both outputs. (When the writer thread
    // starts late, the queue also overflows before its first batch, which
    // gives a second report after that batch.)
    const std::string fileText = readFile(dir_ / "server.log");
    const std::regex kept(R"(INFO: line n=(\d+) p=p{200})");
    const std::regex warnConsole(
        "\033\\[43;30mWARN\033\\[0m: Log queue overflowed, records were dropped dropped=(\\d+)");
    const std::regex warnFile("WARN: Log queue overflowed, records were dropped dropped=(\\d+)");
    struct Output {
        const char* name;
        const std::string& text;
        const std::regex& warn;
    };
    for (const Output& out : {Output{"console", consoleText, warnConsole}, Output{"file", fileText, warnFile}}) {
        std::istringstream lines(withoutTimes(out.text));
        std::string line, last;
        uint64_t next = 0, reported = 0;
        int reports = 0;
        for (std::smatch m; std::getline(lines, line); last = line) {
            if (std::regex_match(line, m, kept)) {
                ASSERT_EQ(std::stoull(m[1]), next) << out.name;
                next += 1;
            } else if (std::regex_match(line, m, out.warn)) {
                next += std::stoull(m[1]);
                reported += std::stoull(m[1]);
                reports += 1;
            } else {
                ADD_FAILURE() << out.name << ": " << line;
            }
        }
        EXPECT_EQ(next, uint64_t{kCalls}) << out.name;
        EXPECT_EQ(reported, dropped) << out.name;
        EXPECT_TRUE(reports == 1 || reports == 2) << out.name << " " << reports;
        EXPECT_TRUE(std::regex_match(last, out.warn)) << out.name << ": " << last;
    }
}

TEST_F(SetupLoggerTest, RotatorAnnouncesItselfAndWaitsForMidnight) {
    auto setup = build({.logDir = dir_.string(), .filename = "server.log", .level = "info"});
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, ostrel::dailyLogRotator(setup.file, setup.logger),
                   [&](std::exception_ptr) { finished = true; });
    io.poll();
    setup.logger->flush();
    EXPECT_EQ(withoutTimes(readFile(dir_ / "server.log")),
              "INFO: The daily log rotation mechanism has been activated\n");
    EXPECT_FALSE(finished);  // waiting for midnight
}

// A console that nobody reads loses its lines after a short wait, and only its
// lines: the log file gets every record, without waiting for the console, and
// notes how many lines the console dropped.
TEST_F(SetupLoggerTest, ABlockedConsoleLosesOnlyItsOwnLinesAndTheFileSaysHowMany) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (::write(fds[1], "#", 1) == 1) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    std::FILE* term = ::fdopen(fds[1], "w");
    ASSERT_NE(term, nullptr);
    ostrel::SafeConsoleWriter console(term);
    auto setup = ostrel::setupLogger({.logDir = dir_.string(), .filename = "server.log", .level = "info"}, console,
                                     fallback_);

    constexpr int kLines = 100;
    const auto start = steady_clock::now();
    for (int i = 0; i < kLines; ++i) setup.logger->info("line", "n", i);
    ASSERT_TRUE(setup.pipeline->flushFor(20s));
    // One stall wait at most, not one per line.
    EXPECT_LT(steady_clock::now() - start, 10 * ostrel::SafeConsoleWriter::kStallWait + 5s);
    // Every line, and then the report itself, which is tried on the console too.
    EXPECT_EQ(console.droppedWrites(), uint64_t{kLines} + 1);
    EXPECT_EQ(setup.pipeline->droppedRecords(), 0u);

    // The file holds every line in order and one report of the console's
    // drops: written after the writer's first batch, so it counts the lines of
    // that batch (how the records fall into batches depends on timing).
    std::istringstream lines(withoutTimes(readFile(dir_ / "server.log")));
    const std::regex report("WARN: " + std::string(ostrel::kConsoleDropMessage) + R"( dropped=(\d+))");
    std::string line;
    int next = 0, reports = 0;
    for (std::smatch m; std::getline(lines, line);) {
        if (line == "INFO: line n=" + std::to_string(next)) {
            ++next;
        } else if (std::regex_match(line, m, report)) {
            ++reports;
            EXPECT_GE(std::stoi(m[1]), 1);
            EXPECT_LE(std::stoi(m[1]), next);
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(next, kLines);
    EXPECT_EQ(reports, 1);

    setup = {};
    std::fclose(term);
    ::close(fds[0]);
}
