#include <gtest/gtest.h>

#include "logging_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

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
    const SizeCase sizes[] = {{"10M", 10},  {"10MB", 100}, {"0", 100},  {"", 100},   {"250m", 250},
                              {"250M", 250}, {"50", 50},   {"m", 100},  {"-5m", 100}, {"1.5", 100},
                              {" 10", 100}, {"10mm", 100}, {"+7", 7},   {"99999999999999999999", 100}};
    for (const auto& c : sizes) EXPECT_EQ(ostrel::parseMaxSizeMB(c.text), c.mb) << '"' << c.text << '"';

    struct FilesCase {
        const char* text;
        int64_t n;
    };
    const FilesCase files[] = {{"7D", 7},   {"7d", 7},    {"14", 14}, {"-3", 14}, {"0", 14},
                               {"", 14},    {"30days", 14}, {"d", 14},  {"5dd", 14}, {"3", 3}};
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

TEST(DailyRotation, NextRotationIsStartOfLocalDayPlus24Hours) {
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        system_clock::time_point now;
        system_clock::time_point next;
    };
    const Case cases[] = {
        // 03:20 CET -> next local midnight (23:00 UTC).
        {sys_days{2026y / 12 / 15} + 2h + 20min, sys_days{2026y / 12 / 15} + 23h},
        {sys_days{2026y / 12 / 15} + 22h + 59min + 59s + 999ms, sys_days{2026y / 12 / 15} + 23h},
        // Exactly at local midnight: the following one.
        {sys_days{2026y / 12 / 15} + 23h, sys_days{2026y / 12 / 16} + 23h},
        // Clocks go forward on 2026-03-29: the day has 23 hours, rotation at 01:00 CEST.
        {sys_days{2026y / 3 / 29} + 10h, sys_days{2026y / 3 / 29} + 23h},
        // Clocks go back on 2026-10-25: the day has 25 hours, rotation at 23:00 CET.
        {sys_days{2026y / 10 / 25} + 12h, sys_days{2026y / 10 / 25} + 22h},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrel::nextRotationTime(c.now), c.next)
            << duration_cast<seconds>(c.now.time_since_epoch()).count();
    }
}

TEST_F(SetupLoggerTest, DebugConfigKeepsReachingTheFileAfterTheConsoleIsRaised) {
    auto setup = build({.logDir = (dir_ / "logs" / "sub").string(), .filename = "server.log",
                        .maxSize = "", .maxFiles = "", .level = "debug"});
    EXPECT_EQ(console_.level(), LogLevel::Debug);
    auto& log = *setup.logger;
    EXPECT_TRUE(fs::is_directory(dir_ / "logs" / "sub"));

    log.info("\033[1;36mOstrel\033[0m server");
    log.debug("first", "uid", 3);
    ASSERT_TRUE(console_.SetLogLevel("error").ok());
    log.debug("second");
    log.warn("third", "reason", "Kicked by admin");
    log.error("fourth");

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
    EXPECT_EQ(withoutTimes(consoleOut_.text()), "INFO: still running\n");
}

TEST_F(SetupLoggerTest, SizeLimitIsInMegabytesAndRotatedFilesAreCompressed) {
    auto setup = build({.logDir = dir_.string(), .filename = "server.log", .maxSize = "1M",
                        .maxFiles = "2d", .level = "ERROR"});
    ASSERT_TRUE(console_.SetLogLevel("error").ok());
    // Each line is 1032 bytes ("<date> <time> ERROR: x p=<1000 bytes>\n"); 1100 of
    // them pass 1 MiB once.
    const std::string payload(1000, 'p');
    for (int i = 0; i < 1100; ++i) setup.logger->error("x", "p", payload);
    setup.file->waitIdle();
    int gz = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        if (name == "server.log") {
            EXPECT_LT(fs::file_size(e.path()), 1u << 20);
        } else {
            EXPECT_TRUE(std::regex_match(name, std::regex(R"(server-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
                << name;
            ++gz;
        }
    }
    EXPECT_EQ(gz, 1);
}

TEST_F(SetupLoggerTest, RotatorAnnouncesItselfAndWaitsForMidnight) {
    auto setup = build({.logDir = dir_.string(), .filename = "server.log", .level = "info"});
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, ostrel::dailyLogRotator(setup.file, setup.logger),
                   [&](std::exception_ptr) { finished = true; });
    io.poll();
    EXPECT_EQ(withoutTimes(readFile(dir_ / "server.log")),
              "INFO: The daily log rotation mechanism has been activated\n");
    EXPECT_FALSE(finished);  // waiting for midnight
}
