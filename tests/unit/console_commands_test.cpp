// The console's commands as typed lines: their replies, their argument rules,
// and what they change (the console's log level, kicks, periodic statistics).
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>

#include "app/process_control.h"
#include "console/console.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

class CaptureOutput final : public console::ConsoleOutput {
public:
    void print(std::string_view text) override {
        std::lock_guard lock(mu_);
        text_ += text;
    }
    // What was written since the last call, with each time stamp "HH:MM:SS | " as "T | ".
    std::string take() {
        std::lock_guard lock(mu_);
        std::string out = std::regex_replace(text_, std::regex(R"((^|\n)\d\d:\d\d:\d\d \| )"), "$1T | ");
        text_.clear();
        return out;
    }

private:
    std::mutex mu_;
    std::string text_;
};

// How often `what` stands in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A console over a server on the in-memory transport, reading its view and
// acting through the process's commands. The console and its output are
// declared before the world, so that the server's tasks (the periodic
// statistics) have ended before they go.
struct ConsoleWorld {
    CaptureOutput out;
    std::FILE* devNull = std::fopen("/dev/null", "w");
    SafeConsoleWriter writer{devNull};
    std::optional<ProcessControl> commands;
    std::optional<console::Console> console;
    ServerWorld w;

    ConsoleWorld() {
        commands.emplace(*w.server, writer);
        console.emplace(console::Console::Deps{.view = w.server->view(),
                                               .commands = *commands,
                                               .runtime = w.server->runtime(),
                                               .tasks = w.server->tasks(),
                                               .log = w.server->log(),
                                               .writer = writer});
    }
    ~ConsoleWorld() { std::fclose(devNull); }
    std::string run(std::string_view line) {
        EXPECT_TRUE(console->execute(line, out)) << line;
        return out.take();
    }
};

TEST(ConsoleCommands, RepliesToArgumentsAndUnknownCommands) {
    ConsoleWorld cw;
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"", ""},
        {"   \t ", ""},
        {"kick", "T | Usage: kick <uid_użytkownika> [reason - optional]\n"},
        {"kick -1", "T | Error: Invalid UID (must be a number).\n"},
        {"kick 70000", "T | Error: Invalid UID (must be a number).\n"},
        {"kick +5", "T | Error: Invalid UID (must be a number).\n"},
        {"kick 12abc", "T | Error: Invalid UID (must be a number).\n"},
        {"stats", "T | Usage: stats <1|0> [interval_seconds]\n"},
        {"stats 2", "T | Usage: stats <1|0> [interval_seconds]\n"},
        {"stats 10", "T | Usage: stats <1|0> [interval_seconds]\n"},
        {"stats 1 0", "T | Invalid interval. Must be a positive integer.\n"},
        {"stats 1 -3", "T | Invalid interval. Must be a positive integer.\n"},
        {"stats 1 abc", "T | Invalid interval. Must be a positive integer.\n"},
        {"stats 1 99999999999999999999", "T | Invalid interval. Must be a positive integer.\n"},
        {"stats 0", "T | Periodic statistics are not enabled.\n"},
        {"statusbar", "T | Usage: statusbar <1|0>\n"},
        {"statusbar on", "T | Usage: statusbar <1|0>\n"},
        {"statusbar 0", "T | The status bar is already disabled.\n"},
        {"loglevel", "T | Usage: loglevel <DEBUG|INFO|WARN|ERROR>\n"},
        {"loglevel verbose", "T | Invalid level: VERBOSE. Available: DEBUG, INFO, WARN, ERROR\n"},
        {"tokens", "T | Usage: tokens <room_uid>\n"},
        {"tokens nope extra words", "T | Error: Room with UID 'nope' does not exist.\n"},
        {"frob nicate", "T | Unknown command: 'frob'. Type 'help' for a list of commands.\n"},
        {"FROB", "T | Unknown command: 'frob'. Type 'help' for a list of commands.\n"},
        {"Tree anything", "\nT | The server is empty.\n"},
        {"PENDING ABC",
         "\nT | Clients waiting for synchronization (pending_client_list):\n"
         "T | No waiting customers in the UID room: ABC\n"},
        {"inboxes abc", "\nT | Contents of SenderKey inboxes:\nT | No inboxes in the UID room: abc\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(cw.run(c.line), c.reply) << c.line;
    // Help in any letter case.
    const std::string help = cw.run("help");
    EXPECT_EQ(help.rfind("\n--- Ostrel server commands ---\nstatus - ", 0), 0u) << help;
    EXPECT_EQ(cw.run("HeLp"), help);
    // Only exit ends the console.
    EXPECT_FALSE(cw.console->execute("EXIT", cw.out));
}

TEST(ConsoleCommands, LogLevelChangesOnlyTheConsolesLevel) {
    ConsoleWorld cw;
    EXPECT_EQ(cw.run("loglevel warn"), "T | CLI log level has been set to: WARN\n");
    EXPECT_EQ(cw.writer.level(), LogLevel::Warn);
    EXPECT_EQ(cw.run("LOGLEVEL Debug"), "T | CLI log level has been set to: DEBUG\n");
    EXPECT_EQ(cw.writer.level(), LogLevel::Debug);
    cw.run("loglevel loud");
    EXPECT_EQ(cw.writer.level(), LogLevel::Debug);
}

TEST(ConsoleCommands, KickWithAndWithoutAReason) {
    ConsoleWorld cw;
    auto room = cw.w.makeRoom("hall");
    cw.w.addMember(room, 12, "ann");
    cw.w.addMember(room, 13, "bob");
    EXPECT_EQ(cw.run("kick 12 spamming   the room"), "T | A request has been sent to kick the user at UID 12\n");
    EXPECT_EQ(cw.run("kick 13"), "T | A request has been sent to kick the user at UID 13\n");
    EXPECT_EQ(cw.run("kick 4242"), "T | A request has been sent to kick the user at UID 4242\n");
    const auto kicks = cw.w.capture->find("Kicking a client from the server");
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(attr(kicks[0], "reason"), "spamming the room");
    EXPECT_EQ(attr(kicks[1], "reason"), "Kicked from the server by admin");
    EXPECT_EQ(cw.w.capture->find("Attempting to kick a non-existent customer").size(), 1u);
}

TEST(ConsoleCommands, PeriodicStatisticsKeepTheirFirstIntervalUntilStopped) {
    ConsoleWorld cw;
    EXPECT_EQ(cw.run("stats 1 +2"), "T | Włączono okresowe statystyki (co 2 sekund).\n");
    EXPECT_EQ(cw.run("stats 1 10"), "T | Periodic statistics are now enabled.\n");
    // The test clock drives the timer: 2 s give one block of statistics lines.
    TestClock::advance(2100ms);
    std::string block;
    ASSERT_TRUE(pollUntil([&] { return (block += cw.out.take()).find("Packets   TX: ") != std::string::npos; }));
    EXPECT_TRUE(
        std::regex_match(block, std::regex("T \\| Ostrel version 0\\.97\\.1-beta\n"
                                           "T \\| Uptime: 0d 0h 0m [0-9]+s \\| RAM: .* \\| Tasks: [0-9]+ \\| "
                                           "Clients: 0/[0-9]+ \\| Rooms: 0\n"
                                           "T \\| Protocol: 6 \\| Min Required: 5\n"
                                           "T \\| Bandwidth TX: 0\\.0 KB/s \\(0\\.00 MB\\) \\| RX: 0\\.0 KB/s "
                                           "\\(0\\.00 MB\\)\n"
                                           "T \\| Packets   TX: 0 pps \\| RX: 0 pps\n")))
        << block;
    EXPECT_EQ(cw.run("stats 0"), "T | Periodic statistics disabled.\n");
    // Stopped: nothing more, however long. Once the timers due have fired and
    // the pool that writes the blocks has run what they handed it, nothing was written.
    TestClock::advance(30s);
    ASSERT_TRUE(cw.w.settle());
    EXPECT_EQ(cw.out.take(), "");
    // Started again with a new interval: one block after 4 s, from this run
    // alone (the stopped one, 2 s, would have written another by then).
    EXPECT_EQ(cw.run("stats 1 4"), "T | Włączono okresowe statystyki (co 4 sekund).\n");
    TestClock::advance(4100ms);
    block.clear();
    ASSERT_TRUE(pollUntil([&] { return (block += cw.out.take()).find("Packets   TX: ") != std::string::npos; }));
    ASSERT_TRUE(cw.w.settle());
    block += cw.out.take();
    EXPECT_EQ(occurrences(block, "Ostrel version"), 1u) << block;
    EXPECT_EQ(cw.run("stats 0"), "T | Periodic statistics disabled.\n");
}

}  // namespace
}  // namespace ostrel::test_support
