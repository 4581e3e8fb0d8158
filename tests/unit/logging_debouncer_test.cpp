/*
 * Checks how repeated log calls are thinned out: the first call with a message is passed on, calls
 * less than three seconds later are only counted, and the next one passed on carries that count as
 * repeated=N. The debouncer reads time through a callback that returns a test variable, so windows
 * and idle periods are set exactly and nothing sleeps. Lines go from the debouncer through a
 * Logger into a capturing handler, whose text is compared. Cleanup of idle entries is called by
 * hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/debouncer.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using ostrel::LogLevel;

namespace {

// Keeps every record it is given, as "LEVEL message k=v ...".
class CaptureHandler : public ostrel::LogHandler {
public:
    // Changed in the middle of a test to show that the debouncer keeps count separately from what
    // the handler lets through.
    LogLevel minLevel = LogLevel::Debug;
    std::vector<std::string> lines;
    bool enabled(LogLevel level) const override { return level >= minLevel; }
    void handle(const ostrel::LogRecord& r) override {
        std::string line = std::string(ostrel::levelName(r.level)) + " " + r.message;
        for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
        lines.push_back(line);
    }
};

class DebouncerTest : public ::testing::Test {
protected:
    steady_clock::time_point now_{};
    // Members are initialised in the order of declaration and logger_ takes capture_, so capture_
    // has to stay above it.
    std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
    ostrel::Logger logger_{capture_};
    // The callback reads now_ at each call, so a later at() takes effect without building a new
    // debouncer.
    ostrel::LogDebouncer debouncer_{[this] { return now_; }};

    // Sets the time counted from zero; it does not add to the current time.
    void at(milliseconds t) { now_ = steady_clock::time_point{} + t; }
};

}  // namespace

TEST_F(DebouncerTest, WritesAtMostOncePerWindowAndReportsSwallowedCalls) {
    struct Call {
        milliseconds at;
        const char* msg;
        const char* from;
    };
    struct Scenario {
        const char* name;
        std::vector<Call> calls;
        std::vector<std::string> written;
    };
    const char* kDecrypt = "Could not decrypt the package";
    const Scenario scenarios[] = {
        {"second call swallowed, third reports it",
         {{0ms, kDecrypt, "a"}, {1000ms, kDecrypt, "b"}, {3000ms, kDecrypt, "c"}},
         {"WARN Could not decrypt the package from=a", "WARN Could not decrypt the package from=c repeated=1"}},
        {"exactly three seconds apart: both written, no repeated",
         {{0ms, kDecrypt, "a"}, {3000ms, kDecrypt, "b"}},
         {"WARN Could not decrypt the package from=a", "WARN Could not decrypt the package from=b"}},
        {"different attributes inside the window share the entry",
         {{0ms, kDecrypt, "a"}, {2999ms, kDecrypt, "b"}},
         {"WARN Could not decrypt the package from=a"}},
        {"different messages are different keys",
         {{0ms, "Periodic hash verification successful for user: alice", "a"},
          {500ms, "Periodic hash verification successful for user: bob", "b"}},
         {"WARN Periodic hash verification successful for user: alice from=a",
          "WARN Periodic hash verification successful for user: bob from=b"}},
        {"window counts from the last write, not the last call",
         {{0ms, kDecrypt, "0"},
          {1000ms, kDecrypt, "1"},
          {2000ms, kDecrypt, "2"},
          {3000ms, kDecrypt, "3"},
          {4000ms, kDecrypt, "4"},
          {5000ms, kDecrypt, "5"},
          {6000ms, kDecrypt, "6"}},
         {"WARN Could not decrypt the package from=0", "WARN Could not decrypt the package from=3 repeated=2",
          "WARN Could not decrypt the package from=6 repeated=2"}},
    };
    for (const auto& s : scenarios) {
        // Every scenario starts its times at 0 ms again, so it needs its own debouncer; entries
        // left by the one before would swallow its first calls. In the last scenario writes happen
        // at 0, 3000 and 6000 ms, and the two calls between each pair give repeated=2.
        auto capture = std::make_shared<CaptureHandler>();
        ostrel::Logger logger(capture);
        ostrel::LogDebouncer debouncer([this] { return now_; });
        for (const auto& c : s.calls) {
            at(c.at);
            debouncer.log(logger, LogLevel::Warn, c.msg, "from", c.from);
        }
        EXPECT_EQ(capture->lines, s.written) << s.name;
    }
}

// The call at 0 ms is filtered out by level yet opens the window, so the one at 1000 ms is
// swallowed although Debug is on by then. At 3500 ms the window is over and repeated=1 counts only
// the swallowed call.
TEST_F(DebouncerTest, CallsAreCountedEvenWhenTheLevelIsFilteredOut) {
    capture_->minLevel = LogLevel::Info;
    at(0ms);
    debouncer_.log(logger_, LogLevel::Debug, "Timeout waiting for ACK, retrying...");
    EXPECT_TRUE(capture_->lines.empty());
    EXPECT_EQ(debouncer_.size(), 1u);

    capture_->minLevel = LogLevel::Debug;
    at(1000ms);
    debouncer_.log(logger_, LogLevel::Debug, "Timeout waiting for ACK, retrying...");  // swallowed
    at(3500ms);
    std::vector<ostrel::LogAttr> attrs{{"uid", "9"}};
    // logAttrs() shares the entry with log() because the message is the same, and the count is
    // placed after the caller's attributes.
    debouncer_.logAttrs(logger_, LogLevel::Debug, "Timeout waiting for ACK, retrying...", attrs);
    EXPECT_EQ(capture_->lines,
              std::vector<std::string>{"DEBUG Timeout waiting for ACK, retrying... uid=9 repeated=1"});
}

TEST_F(DebouncerTest, CleanupForgetsEntriesIdleForMoreThan180Seconds) {
    const char* kOld = "ACK sending aborted, client is no longer connected.";
    const char* kRecent = "Replay attack detected or packet too old";
    at(0ms);
    debouncer_.log(logger_, LogLevel::Warn, kOld);
    for (int i = 1; i <= 5; ++i) {
        at(milliseconds(i * 100));
        debouncer_.log(logger_, LogLevel::Warn, kOld);  // swallowed five times
    }
    at(1000ms);
    debouncer_.log(logger_, LogLevel::Warn, kRecent);
    capture_->lines.clear();

    at(180000ms);  // both exactly at or below 180 s
    debouncer_.cleanup(logger_);
    EXPECT_TRUE(capture_->lines.empty());
    EXPECT_EQ(debouncer_.size(), 2u);

    at(181000ms);  // kOld 181 s idle, kRecent exactly 180 s
    // The limit is exclusive: kRecent was logged at 1000 ms, and 181000 - 1000 is exactly 180000
    // ms, so it stays.
    debouncer_.cleanup(logger_);
    EXPECT_EQ(capture_->lines,
              std::vector<std::string>{"DEBUG Cleaned up old entries from log debouncer usunięto=1"});
    EXPECT_EQ(debouncer_.size(), 1u);

    // The swallowed count went with the entry: the next call is a new one.
    capture_->lines.clear();
    // The clock has not moved since the cleanup. Had the old entry survived, this line would end
    // in repeated=5.
    debouncer_.log(logger_, LogLevel::Warn, kOld);
    EXPECT_EQ(capture_->lines, std::vector<std::string>{"WARN ACK sending aborted, client is no longer connected."});

    // With nothing to remove, cleanup writes no line at all.
    ostrel::LogDebouncer empty([this] { return now_; });
    capture_->lines.clear();
    empty.cleanup(logger_);
    EXPECT_TRUE(capture_->lines.empty());
}
