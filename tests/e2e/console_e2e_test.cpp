// The operator console as an operator meets it: the real server on a
// pseudo-terminal, commands typed at the prompt, the screen read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <regex>
#include <string>

#include "e2e/room_clients.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::e2e::joinSynced;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::ServerProcess;

namespace {

// Members must stay for the whole session: a long client time-out.
std::string consoleConfig(uint16_t port) {
    std::string cfg = minimalConfig(port);
    const std::string from = R"("clientTimeout": 30)";
    cfg.replace(cfg.find(from), from.size(), R"("clientTimeout": 600)");
    return cfg;
}

tcflag_t localFlags(int fd) {
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    return t.c_lflag;
}

// A console on a pseudo-terminal: types a line and waits for what it should
// write, each wait starting where the previous one ended.
class Operator {
public:
    explicit Operator(ServerProcess& sp) : sp_(sp) {}

    // Types the keys, then waits for each text in order on the screen.
    ::testing::AssertionResult type(std::string_view keys, std::initializer_list<std::string_view> expect,
                                    std::chrono::milliseconds bound = 10s) {
        if (!sp_.typeText(keys)) return ::testing::AssertionFailure() << "cannot type";
        return see(expect, bound);
    }
    ::testing::AssertionResult see(std::initializer_list<std::string_view> expect,
                                   std::chrono::milliseconds bound = 10s) {
        for (std::string_view text : expect) {
            auto at = sp_.waitForScreen(text, bound, mark_);
            if (!at) {
                return ::testing::AssertionFailure()
                       << "not on the screen after byte " << mark_ << ": \"" << text << "\"\n"
                       << sp_.describe();
            }
            mark_ = *at;
        }
        return ::testing::AssertionSuccess();
    }
    // The screen written since the given position.
    std::string since(size_t from) const { return sp_.screenText().substr(from); }
    size_t mark() const { return mark_; }
    void skipToEnd() { mark_ = sp_.screenText().size(); }

private:
    ServerProcess& sp_;
    size_t mark_ = 0;
};

const std::string kTime = R"(\d\d:\d\d:\d\d \| )";

}  // namespace

TEST(ConsoleE2E, OperatorSessionOnATerminal) {
    ServerProcess sp;
    sp.usePty();
    const uint16_t port = ServerProcess::freeUdpPort();
    sp.writeConfig(consoleConfig(port));
    sp.start();
    Operator op(sp);
    ASSERT_TRUE(op.see({"THE SERVER IS LISTENING", "The console interface is ready.", "Ostrel> "}, 20s));
    // Raw mode: no line buffering, no echo by the driver, no signals from keys.
    EXPECT_EQ(localFlags(sp.ptyMaster()) & (ICANON | ECHO | ISIG), 0u);

    // help, in any letter case; every line feed reaches the terminal as CR LF.
    const std::string help =
        "\r\n--- Ostrel server commands ---\r\n"
        "status - Shows the current server status and statistics.\r\n"
        "stats <1|0> [time] - Enables(1)/disables(0) periodic statistics (default time is 3s).\r\n"
        "statusbar <1|0> - Enables(1)/disables(0) the permanent status bar at the top of the screen.\r\n"
        "tree - Displays a tree of rooms and users.\r\n"
        "users - Displays a list of all connected users.\r\n"
        "rooms - Displays a list of all active rooms.\r\n"
        "handshakes - Displays a list of clients in the process of establishing a connection.\r\n"
        "pending - Displays a list of all clients waiting for client list sync.\r\n"
        "pending <room_uid> - Displays a list of clients waiting to sync the client list of room <room_uid>\r\n"
        "inboxes - Displays all inboxes on the server.\r\n"
        "inboxes <room_uid> - Displays inboxes for a specific room.\r\n"
        "tokens <room_uid> - Displays all tokens assigned to the room.\r\n"
        "kick <uid> [reason] - Kicks the user from the server (reason - optional)\r\n"
        "loglevel <DEBUG|INFO|WARN|ERROR> - Sets the log level for the CLI console.\r\n"
        "exit - Closes the server.\r\n"
        "-----------------------------------\r\n";
    ASSERT_TRUE(op.type("help\r", {help, "Ostrel> "}));
    ASSERT_TRUE(op.type("HELP\r", {help}));

    // status right after the start: no traffic yet.
    size_t from = op.mark();
    ASSERT_TRUE(op.type("status\r", {"Total connections: 0 | Total rooms created: 0\r\n"}));
    const std::string status = op.since(from);
    for (
        const std::string& line : {
            kTime + "Address: 127\\.0\\.0\\.1:" + std::to_string(port) +
                R"( \| Public: false \| Password Protected: false \| Server Name: Ostrel E2E\r\n)",
            kTime + R"(Ostrel version 0\.97\.1-beta\r\n)",
            kTime +
                R"(Uptime: 0d 0h [0-9]+m [0-9]+s \| RAM: [0-9.]+ [KMG]?B \| Tasks: [0-9]+ \| Clients: 0/100 \| Rooms: 0\r\n)",
            kTime + R"(Protocol: 6 \| Min Required: 5\r\n)",
            kTime + R"(Bandwidth TX: 0\.0 KB/s \(0\.00 MB\) \| RX: 0\.0 KB/s \(0\.00 MB\)\r\n)",
            kTime + R"(Packets   TX: 0 pps \| RX: 0 pps\r\n)",
        }) {
        EXPECT_TRUE(std::regex_search(status, std::regex(line))) << line << "\n--- in ---\n" << status;
    }

    // Two members in a room.
    std::string err;
    auto alice = joinSynced(port, "alice", "Lobby", 15s, err);
    ASSERT_TRUE(alice) << err;
    auto bob = joinSynced(port, "bob", "Lobby", 15s, err);
    ASSERT_TRUE(bob) << err;
    op.skipToEnd();

    from = op.mark();
    ASSERT_TRUE(op.type("rooms\r", {"Active rooms (1):\r\n", "Users: 2"}));
    std::smatch m;
    const std::string rooms = op.since(from);
    ASSERT_TRUE(std::regex_search(
        rooms, m,
        std::regex(
            R"(\r\n - Lobby \(UID: ([0-9a-f-]{36})\) \| Users: 2 \| Uptime: 0d 0h 0m \d+s \| Encrypted: true \| HasPassword: false\r\n)")))
        << rooms;
    const std::string roomUid = m[1];

    const auto userLine = [](const std::string& name, uint16_t uid) {
        return " - " + name + R"( \(UID: )" + std::to_string(uid) +
               R"(\) \| Room: Lobby \| IP: 127\.0\.0\.1 \| Uptime: 0d 0h 0m \d+s \| LIST_SYNCED: true \| EncryptionEnabled: true\r\n)";
    };
    from = op.mark();
    ASSERT_TRUE(op.type("users\r", {"Connected users (2):\r\n"}));
    ASSERT_TRUE(op.see({"EncryptionEnabled: true\r\n", "EncryptionEnabled: true\r\n"}));
    for (auto [name, uid] : {std::pair{"alice", alice->uid()}, std::pair{"bob", bob->uid()}}) {
        EXPECT_TRUE(std::regex_search(op.since(from), std::regex(userLine(name, uid)))) << op.since(from);
    }

    from = op.mark();
    ASSERT_TRUE(op.type("tree\r", {"Server tree:\r\n", " └─ Room: Lobby (2 users, HasPassword: false)\r\n"}));
    ASSERT_TRUE(op.see({"Encrypt: true)\r\n", "Encrypt: true)\r\n"}));
    for (auto [name, uid] : {std::pair{"alice", alice->uid()}, std::pair{"bob", bob->uid()}}) {
        const std::string line = "   ├─ User: " + std::string(name) + " (UID: " + std::to_string(uid) +
                                 " IP: 127.0.0.1, Synced: true, Encrypt: true)\r\n";
        EXPECT_NE(op.since(from).find(line), std::string::npos) << line << op.since(from);
    }

    ASSERT_TRUE(op.type("tokens " + roomUid + "\r", {"Access tokens for room: Lobby (UID: " + roomUid + ")\r\n",
                                                     " └─ No tokens assigned.\r\n"}));
    ASSERT_TRUE(op.type("tokens\r", {" | Usage: tokens <room_uid>\r\n"}));
    ASSERT_TRUE(op.type("tokens " + roomUid.substr(0, 8) + "\r",
                        {"Error: Room with UID '" + roomUid.substr(0, 8) + "' does not exist.\r\n"}));

    // kick.
    ASSERT_TRUE(op.type("kick 70000\r", {" | Error: Invalid UID (must be a number).\r\n"}));
    const std::string bobUid = std::to_string(bob->uid());
    // (The reply and the log line of the kick may reach the screen in either order.)
    from = op.mark();
    ASSERT_TRUE(op.type("kick " + bobUid + " spamming\r",
                        {" | A request has been sent to kick the user at UID " + bobUid + "\r\n"}));
    EXPECT_TRUE(sp.waitForScreen(
        "Kicking a client from the server user=bob uid=" + bobUid + " room=Lobby reason=spamming", 10s, from));

    // loglevel: only the console's level changes.
    ASSERT_TRUE(op.type("loglevel warn\r", {" | CLI log level has been set to: WARN\r\n"}));
    ASSERT_TRUE(
        op.type("loglevel verbose\r", {" | Invalid level: VERBOSE. Available: DEBUG, INFO, WARN, ERROR\r\n"}));
    from = op.mark();
    ASSERT_TRUE(op.type("kick 4242\r", {"A request has been sent to kick the user at UID 4242\r\n"}));
    EXPECT_TRUE(sp.waitForScreen("WARN\x1b[0m: Attempting to kick a non-existent customer uid=4242", 10s, from));

    ASSERT_TRUE(
        op.type("frobnicate now\r", {" | Unknown command: 'frobnicate'. Type 'help' for a list of commands.\r\n"}));

    // Periodic statistics: the first interval stays when enabled again.
    ASSERT_TRUE(op.type("stats 1 5\r", {" | Włączono okresowe statystyki (co 5 sekund).\r\n"}));
    ASSERT_TRUE(op.type("stats 1 10\r", {" | Periodic statistics are now enabled.\r\n"}));
    ASSERT_TRUE(op.see({"Ostrel version 0.97.1-beta\r\n"}, 15s));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(op.see({"Packets   TX: ", "Ostrel version 0.97.1-beta\r\n"}, 15s));
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GT(gap, 3s);
    EXPECT_LT(gap, 9s) << "the 10-second interval replaced the running 5-second one";
    ASSERT_TRUE(op.type("stats 0\r", {" | Periodic statistics disabled.\r\n"}));
    ASSERT_TRUE(op.type("stats 0\r", {" | Periodic statistics are not enabled.\r\n"}));
    const size_t statsStopped = op.mark();

    // The status bar: drawn at the top of the screen every 2 s while on.
    const std::string_view barStart = "\x1b[s\x1b[H\x1b[K\x1b[36m";
    ASSERT_TRUE(op.type("statusbar 1\r", {" | Status bar on.\r\n"}));
    ASSERT_TRUE(op.see({barStart}, 10s));
    from = op.mark();
    ASSERT_TRUE(op.see({"\x1b[0m\x1b[u"}));
    EXPECT_TRUE(std::regex_search(
        op.since(from),
        std::regex(
            R"(^\d\d:\d\d:\d\d CPU: \d+\.\d% \| avg CPU: \d+\.\d% \| RAM: [0-9.]+ [KMG]?B \| TX: [0-9.]+ KB/s \([0-9.]+ MB\) \| RX: [0-9.]+ KB/s \([0-9.]+ MB\) \| TX: \d+ pps \| RX: \d+ pps \| Clients: 1/100 \| Rooms: 1 \| Tasks: \d+\x1b\[0m\x1b\[u)")))
        << op.since(from);
    // Three more draws, 2 s apart, make more than the statistics' 5-second
    // period since they were stopped: no block of them came meanwhile.
    ASSERT_TRUE(op.see({barStart, barStart, barStart}, 10s));
    EXPECT_EQ(op.since(statsStopped).find("Ostrel version"), std::string::npos) << op.since(statsStopped);
    ASSERT_TRUE(op.type("statusbar 1\r", {" | The status bar is already enabled.\r\n"}));
    ASSERT_TRUE(op.type("statusbar on\r", {" | Usage: statusbar <1|0>\r\n"}));
    ASSERT_TRUE(op.type("statusbar 0\r", {"\x1b[s\x1b[H\x1b[K\x1b[u", " | Status bar disabled.\r\n"}));
    ASSERT_TRUE(op.type("statusbar 0\r", {" | The status bar is already disabled.\r\n"}));

    // A log line that arrives while a command is half typed: drawn above the
    // prompt, the typed text drawn again below it.
    ASSERT_TRUE(op.type("loglevel info\r", {"CLI log level has been set to: INFO\r\n"}));
    ASSERT_TRUE(op.type("sta", {"Ostrel> sta"}));
    auto carol = joinSynced(port, "carol", "Lobby", 15s, err);
    ASSERT_TRUE(carol) << err;
    ASSERT_TRUE(op.see({"\r\x1b[0K", "INFO: ", "user=carol", "\r\n\rOstrel> sta\x1b[0K"}));
    ASSERT_TRUE(op.type("tus\r", {"Ostrel> status", " | Address: 127.0.0.1:"}));

    // Ctrl-c ends the input: the shutdown saves the state and the process
    // ends with status 0, the terminal's settings put back.
    ASSERT_TRUE(op.type("\x03", {"CLI session closed or interrupted. Shutting down server...",
                                 "Saving final server state...", "The server has been safely shut down"}));
    EXPECT_EQ(sp.waitExit(15s), 0) << sp.describe();
    EXPECT_EQ(localFlags(sp.ptyMaster()) & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));

    // The state was saved: the next start restores the room with alice and carol.
    ServerProcess again;
    std::filesystem::copy(sp.dir() / "data", again.dir() / "data", std::filesystem::copy_options::recursive);
    again.writeConfig(consoleConfig(port));
    again.start();
    EXPECT_TRUE(again.waitForOutput("State restoration complete rooms=1 clients=2", 20s)) << again.describe();
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitExit(15s), 0);
}

TEST(ConsoleE2E, ExitCommandAndEndOfInput) {
    for (const char* keys : {"exit\r", "\x04"}) {
        ServerProcess sp;
        sp.usePty();
        sp.writeConfig(consoleConfig(ServerProcess::freeUdpPort()));
        sp.start();
        Operator op(sp);
        ASSERT_TRUE(op.see({"Ostrel> "}, 20s)) << keys;
        const char* line = std::string_view(keys) == "exit\r"
                               ? "Zamykanie serwera na polecenie użytkownika..."
                               : "CLI session closed or interrupted. Shutting down server...";
        ASSERT_TRUE(op.type(keys, {line, "Saving final server state...", "The server has been safely shut down"}));
        EXPECT_EQ(sp.waitExit(15s), 0) << sp.describe();
        EXPECT_NE(localFlags(sp.ptyMaster()) & ICANON, 0u) << keys;
    }
}

TEST(ConsoleE2E, SigtermWithTheConsoleRunningRestoresTheTerminal) {
    ServerProcess sp;
    sp.usePty();
    sp.writeConfig(consoleConfig(ServerProcess::freeUdpPort()));
    sp.start();
    Operator op(sp);
    ASSERT_TRUE(op.see({"Ostrel> "}, 20s));
    ASSERT_TRUE(op.type("half typed", {"Ostrel> half typed"}));
    sp.signal(SIGTERM);
    ASSERT_TRUE(op.see({"\r\nInterrupt signal received...\r\n", "The server has been safely shut down"}));
    EXPECT_EQ(sp.waitExit(15s), 0) << sp.describe();
    EXPECT_EQ(localFlags(sp.ptyMaster()) & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
}

TEST(ConsoleE2E, WithoutATerminalTheServerRunsWithoutAConsole) {
    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
    sp.writeConfig(consoleConfig(port));
    sp.stdinFromDevNull();
    sp.start();
    ASSERT_TRUE(sp.waitForOutput("Failed to enable raw mode error=", 20s)) << sp.describe();
    // Log lines go on to standard output, the server keeps serving.
    std::string err;
    auto member = joinSynced(port, "dana", "Room", 15s, err);
    ASSERT_TRUE(member) << err;
    EXPECT_TRUE(sp.waitForOutput("user=dana", 10s));
    EXPECT_EQ(sp.stdoutText().find("Ostrel> "), std::string::npos);
    // The end of that input is no console's: the server keeps running and serving.
    EXPECT_TRUE(sp.waitUntilServing(port, 10s)) << sp.describe();
    EXPECT_TRUE(sp.running());
    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(15s), 0) << sp.describe();
}
