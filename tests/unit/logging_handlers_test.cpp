/*
 * Checks the way of a log record to its outputs: how it becomes one line, how control characters
 * and foreign text are escaped in it, and how levels and failed writes are treated. Format tests
 * call formatLine() on records with a fixed time, while others send calls through a Logger to
 * handlers whose callback stores each line. Tests that compare a fixed time first set the time
 * zone with TzGuard, because lines show local time. The console writer and the plain handler are
 * given streams made in memory, one of which fails its first write.
 */
#include <gtest/gtest.h>

#include "logging_test_util.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "logging/console_writer.h"
#include "logging/fallback.h"
#include "logging/logs.h"
#include "logging/pretty_handler.h"
#include "logging/tee_handler.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using ostrel::LogLevel;

namespace {

// A POSIX rule that spells out the offsets and the changeover days, so it needs no zone database.
// December falls in the CET half, one hour ahead of UTC.
constexpr const char* kWarsaw = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2026-12-15 02:20:00.900 UTC, 03:20:00 in Warsaw.
const system_clock::time_point kTime = sys_days{2026y / 12 / 15} + 2h + 20min + 900ms;

// All records carry kTime, whose 900 ms must be cut off and not rounded: the lines expect
// 03:20:00, not 03:20:01.
ostrel::LogRecord record(LogLevel level, std::string msg, std::vector<ostrel::LogAttr> attrs = {}) {
    return ostrel::LogRecord{kTime, level, std::move(msg), std::move(attrs)};
}

// The flag covers the message only; attributes are still escaped unless a value is itself marked
// with LogText::trusted().
ostrel::LogRecord trustedRecord(LogLevel level, std::string msg, std::vector<ostrel::LogAttr> attrs = {}) {
    return ostrel::LogRecord{kTime, level, std::move(msg), std::move(attrs), /*trustedMessage=*/true};
}

}  // namespace

// The colour codes wrap the level name alone, leaving the colon and the message outside. Info has
// no colour, so its console and file lines are the same.
TEST(PrettyHandlerFormat, LevelNamesColouredOnTheConsoleOnly) {
    TzGuard tz(kWarsaw);
    struct Case {
        LogLevel level;
        const char* console;
        const char* file;
    };
    const Case cases[] = {
        {LogLevel::Debug, "2026-12-15 03:20:00 \033[90mDEBUG\033[0m: Joined\n",
         "2026-12-15 03:20:00 DEBUG: Joined\n"},
        {LogLevel::Info, "2026-12-15 03:20:00 INFO: Joined\n", "2026-12-15 03:20:00 INFO: Joined\n"},
        {LogLevel::Warn, "2026-12-15 03:20:00 \033[43;30mWARN\033[0m: Joined\n",
         "2026-12-15 03:20:00 WARN: Joined\n"},
        {LogLevel::Error, "2026-12-15 03:20:00 \033[41;97mERROR\033[0m: Joined\n",
         "2026-12-15 03:20:00 ERROR: Joined\n"},
    };
    for (const auto& c : cases) {
        auto r = record(c.level, "Joined");
        // The second argument switches the level's colour on or off and changes nothing else in
        // the line.
        EXPECT_EQ(ostrel::PrettyHandler::formatLine(r, true), c.console);
        EXPECT_EQ(ostrel::PrettyHandler::formatLine(r, false), c.file);
    }
}

TEST(PrettyHandlerFormat, AttributesPlainAndMessagesUnchanged) {
    TzGuard tz(kWarsaw);
    using ostrel::makeAttrs;
    struct Case {
        ostrel::LogRecord rec;
        const char* line;
    };
    // Values are written without quotes even when they hold spaces or quote marks, so a line
    // cannot be split back into attributes for certain. A line feed inside a value becomes a
    // backslash and an n, which keeps the record on one line.
    const Case cases[] = {
        // The start-up banner's empty lines.
        {record(LogLevel::Info, ""), "2026-12-15 03:20:00 INFO: \n"},
        {record(LogLevel::Warn, "Could not decrypt the package",
                makeAttrs("from", ostrel::UdpAddr{0x7f000001, 4000}, "error", ostrel::Error{"bad tag"})),
         "2026-12-15 03:20:00 WARN: Could not decrypt the package from=127.0.0.1:4000 error=bad tag\n"},
        {record(LogLevel::Info, "Client kicked",
                makeAttrs("reason", "Kicked by admin", "quoted", "say \"hi\"", "lines", "a\nb")),
         "2026-12-15 03:20:00 INFO: Client kicked reason=Kicked by admin quoted=say \"hi\" lines=a\\nb\n"},
        // Escape codes in a trusted message reach the file unchanged.
        {trustedRecord(LogLevel::Info, "\033[1;36mOstrel\033[0m 0.97.1-beta"),
         "2026-12-15 03:20:00 INFO: \033[1;36mOstrel\033[0m 0.97.1-beta\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel::PrettyHandler::formatLine(c.rec, false), c.line);
}

TEST(LogEscaping, ControlCharactersBackslashC1FormatCharactersAndBadUtf8AreEscapedOtherTextIsKept) {
    struct Case {
        // A std::string and not a char pointer, so that the case with a NUL in the middle can
        // state its length of 7.
        std::string in;
        const char* out;
    };
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // written in one piece, "\x9b31m" would read 9b31 as a single number.
    const Case cases[] = {
        {"plain text: 1/2 = 0.5 \"quoted\"", "plain text: 1/2 = 0.5 \"quoted\""},
        {"C:\\dir\\n", "C:\\\\dir\\\\n"},  // a literal backslash-n stays apart from a line feed
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        // Well-formed UTF-8 outside C1 is kept: Polish letters, a no-break space, an emoji.
        {"Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xc2\xa0 \xf0\x9f\x8e\xa4",
         "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xc2\xa0 \xf0\x9f\x8e\xa4"},
        // C1 controls as code points: U+0085 (next line), U+009B (a one-byte CSI).
        {"\xc2\x85\xc2\x9b"
         "31m",
         "\\u0085\\u009b31m"},
        // Bytes outside well-formed UTF-8, each on its own.
        {"\x9b"
         "31m",
         "\\x9b31m"},                                  // a stray continuation byte
        {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // an overlong three-byte form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe2\x82", "\\xe2\\x82"},  // cut off at the end
        {"\xe2\x82"
         "a",
         "\\xe2\\x82a"},                   // cut off before ASCII
        {"\xe2\x82\xac", "\xe2\x82\xac"},  // the whole euro sign
        // Format characters (category Cf) that make a line read differently
        // from what it holds: a right-to-left override ("admin" shown for
        // "nimda"), zero-width space and joiner, a BOM, a soft hyphen, an
        // isolate; the line separator U+2028; a tag character above U+FFFF.
        {"\xe2\x80\xae"
         "nimda",
         "\\u202enimda"},
        {"a\xe2\x80\x8b"
         "b\xe2\x80\x8d"
         "c\xef\xbb\xbf"
         "d\xc2\xad"
         "e\xe2\x81\xa6",
         "a\\u200bb\\u200dc\\ufeffd\\u00ade\\u2066"},
        {"x\xe2\x80\xa8y", "x\\u2028y"},
        {"\xf3\xa0\x80\x81", "\\U000e0001"},
        // Neighbours of those ranges stay as they are: U+200A (hair space),
        // U+2030 (per mille), U+2065 (unassigned), U+FEFE.
        {"\xe2\x80\x8a\xe2\x80\xb0\xe2\x81\xa5\xef\xbb\xbe", "\xe2\x80\x8a\xe2\x80\xb0\xe2\x81\xa5\xef\xbb\xbe"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its expected text, which is readable where the raw input may
        // not be.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(ostrel::escapedText(c.in), c.out);
    }
}

TEST(LogEscaping, LinesEscapeMessagesAndValuesButNotTrustedTextOrTheLevelColour) {
    TzGuard tz(kWarsaw);
    using ostrel::LogText;
    using ostrel::makeAttrs;
    // A client's text in the message and a value, next to the banner's own colours.
    const std::string evil = "eve\n\x1b[31m";
    // The same hostile text is put in the message and in a value, since each must be escaped on
    // its own. The level's colour in the first expected line is the only raw escape code.
    auto untrusted = record(LogLevel::Warn, "bad " + evil, makeAttrs("user", evil, "n", 3));
    EXPECT_EQ(ostrel::PrettyHandler::formatLine(untrusted, true),
              "2026-12-15 03:20:00 \033[43;30mWARN\033[0m: bad eve\\n\\x1b[31m user=eve\\n\\x1b[31m n=3\n");
    EXPECT_EQ(ostrel::PrettyHandler::formatLine(untrusted, false),
              "2026-12-15 03:20:00 WARN: bad eve\\n\\x1b[31m user=eve\\n\\x1b[31m n=3\n");
    // The plain format differs in its slashes in the date and in having no colon after the level,
    // but escapes in the same way.
    EXPECT_EQ(ostrel::PlainTextHandler::formatLine(untrusted),
              "2026/12/15 03:20:00 WARN bad eve\\n\\x1b[31m user=eve\\n\\x1b[31m n=3\n");

    // A value marked as trusted is written as it stands, so foreign text inside it has to pass
    // through escapedText() before the colour code is added. The user value next to it is unmarked
    // and is still escaped.
    auto banner =
        trustedRecord(LogLevel::Info, "\033[44m\033[97m Server Identity: \033[0m\033[44m\033[97m",
                      makeAttrs("name", LogText::trusted(ostrel::escapedText(evil) + "\033[0m"), "user", evil));
    EXPECT_EQ(ostrel::PrettyHandler::formatLine(banner, false),
              "2026-12-15 03:20:00 INFO: \033[44m\033[97m Server Identity: \033[0m\033[44m\033[97m "
              "name=eve\\n\\x1b[31m\033[0m user=eve\\n\\x1b[31m\n");
    EXPECT_EQ(ostrel::PlainTextHandler::formatLine(banner),
              "2026/12/15 03:20:00 INFO \033[44m\033[97m Server Identity: \033[0m\033[44m\033[97m "
              "name=eve\\n\\x1b[31m\033[0m user=eve\\n\\x1b[31m\n");
}

// The same text takes three routes: as a value through the logger, as a value through the
// debouncer, and as the message itself. All three have to end in a single line.
TEST(LogEscaping, AClientsNameCannotForgeALineThroughTheLoggerOrTheDebouncer) {
    TzGuard tz(kWarsaw);
    std::vector<std::string> lines;
    auto handler = std::make_shared<ostrel::PrettyHandler>(
        [&](std::string_view line) {
            lines.emplace_back(line);
            return ostrel::Status{};
        },
        LogLevel::Debug, /*useColor=*/true);
    ostrel::Logger logger(handler);
    ostrel::LogDebouncer debouncer;
    ostrel::Logs logs{logger, debouncer};

    // Written raw, the part after the line feed would look like a genuine record of an admin
    // joining a room.
    const std::string forged =
        "eve\n2026-12-15 03:20:00 INFO: The client successfully joined the room "
        "username=admin room=vault\x1b[31m\r";
    logger.info("The client successfully joined the room", "username", forged, "room", "lobby");
    // This is the first call with this message, so the debouncer passes it on at once and the
    // third line is not missing below.
    logs.debounced(LogLevel::Warn, "JOIN_REQUEST rejected due to empty username or room name", "user", forged);
    logger.log(LogLevel::Info, forged);

    ASSERT_EQ(lines.size(), 3u);
    const std::string escaped =
        "eve\\n2026-12-15 03:20:00 INFO: The client successfully joined the room "
        "username=admin room=vault\\x1b[31m\\r";
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // One line each, ending in its only line feed, with no escape but the level's colour.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_NE(line.find(escaped), std::string::npos);
        std::string rest = line;
        // Only the Warn line is coloured here, as Info has no colour. Each code is erased once, so
        // a second copy of either would remain and fail the check after the loop.
        for (const char* colour : {"\033[43;30m", "\033[0m"}) {
            if (auto at = rest.find(colour); at != std::string::npos) rest.erase(at, std::strlen(colour));
        }
        EXPECT_EQ(rest.find('\033'), std::string::npos);
    }
}

// The handler is built on an atomic level, not a fixed one, and the test changes that variable
// after construction. Each change must take effect on the very next call.
TEST(PrettyHandler, OneWritePerLineAndConsoleLevelReadOnEveryCall) {
    TzGuard tz(kWarsaw);
    std::atomic<int> levelVar{static_cast<int>(LogLevel::Info)};
    std::vector<std::string> writes;
    auto handler = std::make_shared<ostrel::PrettyHandler>(
        [&](std::string_view line) {
            writes.emplace_back(line);
            return ostrel::Status{};
        },
        levelVar, false);
    ostrel::Logger logger(handler);

    logger.debug("hidden");
    EXPECT_TRUE(writes.empty());
    levelVar = static_cast<int>(LogLevel::Debug);
    logger.debug("shown", "uid", 7);
    // The whole line, with its line feed, arrives in a single call of the callback, so the number
    // of writes equals the number of lines.
    ASSERT_EQ(writes.size(), 1u);
    // The logger stamps the current time, so only the shape of the date can be matched.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d DEBUG: shown uid=7\n)");
    EXPECT_TRUE(std::regex_match(writes[0], line)) << writes[0];

    levelVar = static_cast<int>(LogLevel::Error);
    EXPECT_FALSE(handler->enabled(LogLevel::Warn));
    EXPECT_TRUE(handler->enabled(LogLevel::Error));
}

TEST(TeeHandler, EachOutputFiltersByItsOwnLevelAndFailuresDoNotSpread) {
    std::vector<std::string> console, file;
    // The failing output stands first in the tee on purpose: if its error ended the loop over the
    // outputs, the file after it would miss the line.
    auto consoleH = std::make_shared<ostrel::PrettyHandler>(
        [&](std::string_view l) -> ostrel::Status {
            console.emplace_back(l);
            return ostrel::makeError("terminal gone");
        },
        LogLevel::Error, true);
    auto fileH = std::make_shared<ostrel::PrettyHandler>(
        [&](std::string_view l) -> ostrel::Status {
            file.emplace_back(l);
            return {};
        },
        LogLevel::Debug, false);
    ostrel::Logger logger(
        std::make_shared<ostrel::TeeHandler>(std::vector<std::shared_ptr<ostrel::LogHandler>>{consoleH, fileH}));

    logger.debug("file only");
    logger.error("both");  // the console's write fails first; the file still gets it
    ASSERT_EQ(console.size(), 1u);
    EXPECT_NE(console[0].find("\033[41;97mERROR\033[0m: both"), std::string::npos);
    ASSERT_EQ(file.size(), 2u);
    EXPECT_NE(file[0].find(" DEBUG: file only\n"), std::string::npos);
    EXPECT_NE(file[1].find(" ERROR: both\n"), std::string::npos);

    // Nothing wants the level: the tee says so and nothing is formatted.
    ostrel::TeeHandler quiet({consoleH});
    EXPECT_FALSE(quiet.enabled(LogLevel::Warn));
    EXPECT_TRUE(quiet.enabled(LogLevel::Error));
}

// The cases run in order on one writer, so each expected level builds on the one before. A refused
// name leaves the level alone: "warning" after "WARN" still reads Warn.
TEST(SafeConsoleWriter, SetLogLevelAcceptsTheFourNamesInAnyCase) {
    MemStream out;
    ostrel::SafeConsoleWriter w(out.file());
    EXPECT_EQ(w.level(), LogLevel::Info);
    struct Case {
        const char* name;
        bool ok;
        LogLevel after;
    };
    const Case cases[] = {
        {"debug", true, LogLevel::Debug}, {"WARN", true, LogLevel::Warn}, {"warning", false, LogLevel::Warn},
        {"Error", true, LogLevel::Error}, {"", false, LogLevel::Error},   {"info", true, LogLevel::Info},
        {"trace", false, LogLevel::Info},
    };
    for (const auto& c : cases) {
        ostrel::Status st = w.SetLogLevel(c.name);
        EXPECT_EQ(st.ok(), c.ok) << c.name;
        if (!st.ok()) {
            EXPECT_EQ(st.error().text, "unknown level");
        }
        EXPECT_EQ(w.level(), c.after) << c.name;
        // The atomic from levelVar() must agree with level(), because a handler given that
        // variable filters by it.
        EXPECT_EQ(w.levelVar().load(), static_cast<int>(c.after));
    }
}

TEST(SafeConsoleWriter, LogTextGoesThroughTheLineEditorOnceAttached) {
    // Stands in for the line editor. With refuse set it reports that the text was not written, and
    // it keeps nothing.
    struct Sink : ostrel::TerminalSink {
        std::string got;
        bool refuse = false;
        bool writeAbovePrompt(std::string_view b) override {
            if (refuse) return false;
            got += b;
            return true;
        }
    } sink;
    MemStream out;
    ostrel::SafeConsoleWriter w(out.file());

    EXPECT_EQ(w.Write("before\n"), 7u);
    w.SetTerminal(&sink);
    EXPECT_EQ(w.Write("after\n"), 6u);
    // The status bar goes straight to the stream even with a terminal attached, so its text is
    // expected in out and not in the sink.
    w.WriteStatusBar("\0337[bar]\0338");

    EXPECT_EQ(sink.got, "after\n");
    EXPECT_EQ(out.text(), "before\n\0337[bar]\0338");

    // Text the editor could not write (a blocked terminal) counts as dropped.
    sink.refuse = true;
    // A refused write returns 0 bytes and adds one to the dropped count; the text is not sent to
    // the stream instead.
    EXPECT_EQ(w.Write("lost\n"), 0u);
    EXPECT_EQ(w.droppedWrites(), 1u);
}

namespace {
// A stream whose first write fails with EPIPE, like a pipe whose reader has
// gone; later writes are kept (a terminal that works again).
class FailingOnceStream {
public:
    // The stream gets this object's address as its cookie, so the object must stay where it is for
    // as long as the stream is open. The lambda captures nothing, which lets it convert to the
    // plain function pointer that fopencookie needs.
    FailingOnceStream() {
        cookie_io_functions_t io{};
        io.write = [](void* self, const char* buf, size_t n) -> ssize_t {
            auto* s = static_cast<FailingOnceStream*>(self);
            if (s->calls_++ == 0) {
                errno = EPIPE;
                return -1;
            }
            // The buffer comes with a length and no closing NUL, so exactly n bytes are appended.
            s->kept_.append(buf, n);
            return static_cast<ssize_t>(n);
        };
        f_ = fopencookie(this, "w", io);
    }
    // Closing flushes what stdio still holds through the write callback. That works here because
    // kept_ is destroyed only after this body has run.
    ~FailingOnceStream() { std::fclose(f_); }
    std::FILE* file() { return f_; }
    const std::string& kept() const { return kept_; }

private:
    std::FILE* f_;
    int calls_ = 0;
    std::string kept_;
};
}  // namespace

// The failed text must be gone for good. If stdio still held it in its buffer, the next write
// would bring "lost" out together with "kept", and the comparison of the whole content would fail.
TEST(OutputFailures, AFailedWriteLosesItsTextAndLaterWritesGetThrough) {
    FailingOnceStream console;
    ostrel::SafeConsoleWriter w(console.file());
    EXPECT_EQ(w.Write("lost\n"), 0u);
    EXPECT_EQ(w.Write("kept\n"), 5u);
    EXPECT_EQ(console.kept(), "kept\n");

    TzGuard tz(kWarsaw);
    FailingOnceStream err;
    ostrel::PlainTextHandler fallback(err.file(), LogLevel::Info);
    // handle() returns nothing, so a failure can be seen only in what reaches the stream.
    fallback.handle(record(LogLevel::Error, "lost"));
    fallback.handle(record(LogLevel::Error, "kept"));
    EXPECT_EQ(err.kept(), "2026/12/15 03:20:00 ERROR kept\n");
}

// The format is checked on a record with a fixed time, and the shared logger is then checked
// through the real stderr.
TEST(FallbackLogger, PlainLinesWithDateTimeLevelMessageAndAttributes) {
    TzGuard tz(kWarsaw);
    auto rec = record(LogLevel::Error, "Failed to load configuration file",
                      ostrel::makeAttrs("error", ostrel::Error{"failed to load file config.json: no such file"}));
    EXPECT_EQ(ostrel::PlainTextHandler::formatLine(rec),
              "2026/12/15 03:20:00 ERROR Failed to load configuration file "
              "error=failed to load file config.json: no such file\n");

    testing::internal::CaptureStderr();
    // The regex has to match all of the captured text, so a debug line let through here would make
    // it fail.
    ostrel::fallbackLogger().debug("not shown");
    ostrel::fallbackLogger().info("Every connection attempt will be rejected in this state.");
    std::string err = testing::internal::GetCapturedStderr();
    std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Every connection attempt will be rejected in this state\.\n)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
}
