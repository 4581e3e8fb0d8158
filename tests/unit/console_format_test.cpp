// The console's pure formatting: byte counts, bandwidth, uptimes, time left,
// short starts of keys, the reply line, and the status bar's line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include "console/console.h"
#include "console/format.h"
#include "console/process_stats.h"

using namespace std::chrono_literals;
using namespace ostrel::console;

// Pins the exact text that the console's formatting helpers give for numbers, durations and text
// from clients. Several tests walk a table of inputs and wanted strings and print the input on a
// mismatch, so one bad row doesn't hide the rest. The status bar's expected line repeats the byte
// and bandwidth shapes tested on their own here, so a change of format has to be made in both
// places.
TEST(ConsoleFormat, Bytes) {
    // Plain bytes carry no decimals, larger units two: 1536 / 1024 gives 1.50 KB. The largest
    // uint64_t is one short of 16 * 2^60, so it rounds to 16.00 EB.
    const struct {
        uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},  // the unit comes from whole-number division, the decimals round up
        {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"},
        {1099511627776ULL * 3, "3.00 TB"},
        {std::numeric_limits<uint64_t>::max(), "16.00 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

TEST(ConsoleFormat, Bandwidth) {
    // The units are fixed, whatever the size: the rate is in KB/s with one decimal, the total in
    // MB with two. 1572864 / 1048576 gives 1.50 MB, and zero still shows both units.
    EXPECT_EQ(formatBandwidth(2048, 5 * 1048576), std::make_pair(std::string("2.0 KB/s"), std::string("5.00 MB")));
    EXPECT_EQ(formatBandwidth(0, 0), std::make_pair(std::string("0.0 KB/s"), std::string("0.00 MB")));
    EXPECT_EQ(formatBandwidth(1536, 1572864), std::make_pair(std::string("1.5 KB/s"), std::string("1.50 MB")));
}

TEST(ConsoleFormat, UptimeRoundsToTheNearestSecond) {
    // Rounding comes before the split into units, so 59.5 s becomes 60 s and carries into the
    // minute instead of showing 60 seconds.
    const struct {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0s, "0d 0h 0m 0s"},
        {4400ms, "0d 0h 0m 4s"},
        {500ms, "0d 0h 0m 1s"},  // a half goes away from zero
        {499ms, "0d 0h 0m 0s"},
        {59500ms, "0d 0h 1m 0s"},
        {24h + 2h + 3min + 4600ms, "1d 2h 3m 5s"},
        {72h + 59min + 59s, "3d 0h 59m 59s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatUptime(c.d), c.want) << c.d.count();
}

TEST(ConsoleFormat, TimeLeftLeavesOutLeadingZeroUnits) {
    // Once a unit is shown, the smaller ones stay even at zero, and hours never turn into days:
    // 25h gives 25h0m0s.
    const struct {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {1h + 5s, "1h0m5s"}, {12min + 3s, "12m3s"}, {45s, "45s"},       {0s, "0s"},
        {400ms, "0s"},       {90400ms, "1m30s"},    {90500ms, "1m31s"}, {25h, "25h0m0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatTimeLeft(c.d), c.want) << c.d.count();
}

TEST(ConsoleFormat, ShortStartAndClientTextNeverCarryControlCharacters) {
    EXPECT_EQ(shortStart("abcdefgh"), "abcdef");
    EXPECT_EQ(shortStart("ab"), "ab");
    EXPECT_EQ(shortStart(""), "");
    // A client's name can neither end a line nor send an escape sequence.
    for (std::string_view hostile : {"x\x1b[2Jy", "x\ny", "x\ry",
                                     "x\xc2\x9b"
                                     "31my",
                                     "x\xff\xfey", "\x07\x08"}) {
        const std::string safe = termSafe(hostile);
        // Without the cast, a signed char would make every UTF-8 byte from 0x80 up negative, and
        // so look like a control character.
        for (char c : safe) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << safe;
        // U+009B starts an escape sequence by itself, yet both its bytes are above 0x7f, so the
        // byte check can't catch it.
        EXPECT_EQ(safe.find("\xc2\x9b"), std::string::npos) << safe;
        EXPECT_EQ(shortStart(hostile).find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(termSafe("Zażółć gęślą"), "Zażółć gęślą");  // ordinary text stays as it is
}

TEST(ConsoleFormat, TimestampedReplyAndPadding) {
    const std::string line = timestamped(std::chrono::system_clock::now(), "Status bar on.");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"([0-2]\d:[0-5]\d:[0-5]\d \| Status bar on\.\n)"))) << line;
    EXPECT_EQ(padRight("abc...", 10), "abc...    ");
    // Four characters take seven bytes here; counting bytes would add no padding at width 6.
    EXPECT_EQ(padRight("żółw", 6), "żółw  ");  // counted in characters, not bytes
    EXPECT_EQ(padRight("longer than wanted", 4), "longer than wanted");
}

TEST(ConsoleFormat, StatusBarLine) {
    Console::BarFigures f;
    f.now = std::chrono::system_clock::now();
    f.cpuPercent = 12.34;
    // The double nearest to 0.05 lies slightly above it, so one decimal gives 0.1.
    f.avgCpuPercent = 0.05;
    f.heap = 1536;
    f.txRate = 2048;
    f.txTotal = 5 * 1048576;
    f.rxRate = 0;
    f.rxTotal = 0;
    f.txPackets = 7;
    f.rxPackets = 3;
    f.clients = 2;
    f.maxUsers = 100;
    f.rooms = 1;
    f.tasks = 9;
    const std::string bar = Console::statusBarText(f);
    const std::string body = clockTime(f.now) +
                             " CPU: 12.3% | avg CPU: 0.1% | RAM: 1.50 KB | TX: 2.0 KB/s (5.00 MB) | RX: 0.0 KB/s "
                             "(0.00 MB) | TX: 7 pps | RX: 3 pps | Clients: 2/100 | Rooms: 1 | Tasks: 9";
    // Saves the cursor, draws in cyan on the cleared top row, then resets the colour and restores
    // the cursor, so typing goes on where it was.
    EXPECT_EQ(bar, "\x1b[s\x1b[H\x1b[K\x1b[36m" + body + "\x1b[0m\x1b[u");
    EXPECT_EQ(bar.find('\n'), std::string::npos);
}

TEST(ConsoleProcessStats, CpuSecondsFromStat) {
    // The command may hold spaces and brackets; fields count from the last ')'.
    const std::string stat =
        "4242 (ostrel (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 9 0 1234 0 0";
    ASSERT_TRUE(cpuSecondsFromStat(stat, 100).has_value());
    // User and system ticks are 250 and 150: (250 + 150) / 100 ticks per second gives 4.0.
    EXPECT_DOUBLE_EQ(*cpuSecondsFromStat(stat, 100), 4.0);
    EXPECT_FALSE(cpuSecondsFromStat("4242 (cut) S 1 2", 100).has_value());
    EXPECT_FALSE(cpuSecondsFromStat("no brackets at all", 100).has_value());
    EXPECT_FALSE(cpuSecondsFromStat(stat, 0).has_value());
    // The running process: figures that make sense.
    EXPECT_TRUE(processCpuSeconds().has_value());
    EXPECT_GE(taskCount(), 1);
    EXPECT_GE(logicalProcessors(), 1u);
}
