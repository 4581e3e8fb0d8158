// The control socket and ostrel-ctl against the real binary: an operator's
// commands from a shell, who may use the socket, its bounds, and stopping.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/test_client.h"
#include "e2e/room_clients.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ostrel::e2e::joinSynced;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::ServerProcess;
namespace ptype = ostrel::client::ptype;

namespace {

// minimalConfig with a long client time-out and a "control" section.
std::string controlConfig(uint16_t port, const std::string& socket, const std::string& group = "") {
    std::string cfg = minimalConfig(port);
    const std::string from = R"("clientTimeout": 30)";
    cfg.replace(cfg.find(from), from.size(), R"("clientTimeout": 600)");
    const size_t last = cfg.rfind('}');
    cfg.replace(last, 1, R"(, "control": {"socket": ")" + socket + R"(", "group": ")" + group + "\"}}");
    return cfg;
}

struct CtlRun {
    int status = -1;
    std::string out, err;
};

// Runs ostrel-ctl with the arguments (already quoted for the shell) on the
// server's socket, as the given command prefix (e.g. setpriv ...), bounded by 60 s.
CtlRun ctl(const ServerProcess& sp, const std::string& args, const std::string& as = "") {
    static int n = 0;
    const auto out = sp.dir() / ("ctl-out-" + std::to_string(++n) + ".txt");
    const auto err = sp.dir() / ("ctl-err-" + std::to_string(n) + ".txt");
    const std::string cmd = "timeout 60 " + as + " '" OSTREL_CTL_BIN "' --socket '" +
                            (sp.dir() / "control.sock").string() + "' " + args + " >'" + out.string() + "' 2>'" +
                            err.string() + "'";
    const int rc = std::system(cmd.c_str());
    CtlRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = ostrel::e2e::readTextFile(out);
    r.err = ostrel::e2e::readTextFile(err);
    return r;
}

std::string describe(const CtlRun& r) {
    return "ostrel-ctl status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out + "--- stderr ---\n" +
           r.err;
}

// A raw connection to the socket at path; -1 when it cannot be made.
int connectTo(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything the server sends until it closes (or 5 s pass without a byte).
std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n = 0; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++n;
    }
    return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

class ControlE2E : public ::testing::Test {
protected:
    void startServer(const std::string& group = "") {
        port = ServerProcess::freeUdpPort();
        sp.writeConfig(controlConfig(port, "control.sock", group));
        sp.stdinFromDevNull();  // as under a service manager: no console
        sp.start();
        ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
        ASSERT_TRUE(std::filesystem::exists(sp.dir() / "control.sock")) << sp.describe();
    }
    ServerProcess sp;
    uint16_t port = 0;
};

}  // namespace

TEST_F(ControlE2E, StatusAndUsersAsJsonMatchJoinedClientsAndAKickRemovesTheMember) {
    startServer();
    struct stat st {};
    ASSERT_EQ(::stat((sp.dir() / "control.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    std::string err;
    auto alice = joinSynced(port, "alice", "Lobby", 15s, err);
    ASSERT_TRUE(alice) << err;
    auto bob = joinSynced(port, "bob", "Lobby", 15s, err);
    ASSERT_TRUE(bob) << err;

    CtlRun status = ctl(sp, "--json status");
    ASSERT_EQ(status.status, 0) << describe(status);
    const Json s = Json::parse(status.out);
    EXPECT_EQ(s["version"], "0.97.1-beta");
    EXPECT_EQ(s["port"], port);
    EXPECT_EQ(s["clients"], 2);
    EXPECT_EQ(s["rooms"], 1);
    EXPECT_EQ(s["total_connections"], 2);
    EXPECT_TRUE(
        std::regex_match(s["started_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << s["started_at"];
    EXPECT_GT(s["traffic"]["packets_received"].get<uint64_t>(), 0u);

    CtlRun users = ctl(sp, "--json users");
    ASSERT_EQ(users.status, 0) << describe(users);
    const Json u = Json::parse(users.out);
    ASSERT_EQ(u["users"].size(), 2u);
    for (const auto& entry : u["users"]) {
        const bool isAlice = entry["username"] == "alice";
        EXPECT_EQ(entry["uid"], isAlice ? alice->uid() : bob->uid()) << entry;
        EXPECT_EQ(entry["room_name"], "Lobby");
        EXPECT_EQ(entry["list_synced"], true);
        EXPECT_EQ(entry["encryption"], true);
        EXPECT_EQ(entry["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << entry;
    }

    // The text form is the console's reply.
    CtlRun text = ctl(sp, "users");
    ASSERT_EQ(text.status, 0) << describe(text);
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\d\d:\d\d:\d\d \| Connected users \(2\):\n)")))
        << text.out;
    EXPECT_NE(text.out.find(" - alice (UID: " + std::to_string(alice->uid()) + ") | Room: Lobby | IP: 127.0.0.1"),
              std::string::npos)
        << text.out;

    // kick: the member hears it and leaves; the operator's action is logged with its uid and pid.
    const std::string bobUid = std::to_string(bob->uid());
    CtlRun kick = ctl(sp, "kick " + bobUid + " spamming the room");
    ASSERT_EQ(kick.status, 0) << describe(kick);
    EXPECT_NE(kick.out.find(" | A request has been sent to kick the user at UID " + bobUid + "\n"),
              std::string::npos);
    auto notice = bob->waitFor(ptype::InvalidPassword, 10s);
    ASSERT_TRUE(notice) << sp.describe();
    EXPECT_EQ(notice->text(), R"({"reason":"spamming the room"})");
    EXPECT_TRUE(eventually(
        [&] {
            const CtlRun r = ctl(sp, "--json users");
            return r.status == 0 && Json::parse(r.out)["users"].size() == 1;
        },
        15s));
    EXPECT_TRUE(std::regex_search(sp.stdoutText(), std::regex("INFO: Control command command=kick args=" + bobUid +
                                                              " spamming the room peer_uid=0 peer_pid=\\d+")))
        << sp.describe();

    // Refused and failed commands: a message on standard error, status 1 or 2.
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"kick " + bobUid, 1, "no client with UID " + bobUid + " is connected"},
        {"kick 70000", 2, "Error: Invalid UID (must be a number)."},
        {"tokens", 2, "Usage: tokens <room_uid>"},
        {"tokens no-such-room", 1, "Room with UID 'no-such-room' does not exist."},
        {"loglevel verbose", 2, "Invalid level: VERBOSE. Available: DEBUG, INFO, WARN, ERROR"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"statusbar 1", 1, "the status bar is drawn on the server's own terminal only"},
        {"--bogus status", 2, "unknown option --bogus"},
        {"", 2, "no command given"},
    };
    for (const auto& c : cases) {
        const CtlRun r = ctl(sp, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << describe(r);
    }
    const CtlRun jsonError = ctl(sp, "--json tokens no-such-room");
    EXPECT_EQ(jsonError.status, 1);
    EXPECT_EQ(Json::parse(jsonError.out)["error"]["code"], "not_found") << describe(jsonError);

    // The client's own version needs no server.
    const CtlRun own = ctl(sp, "--version");
    EXPECT_EQ(own.status, 0) << describe(own);
    EXPECT_EQ(own.out, std::string("ostrel-ctl ") + OSTREL_VERSION + "\n") << describe(own);

    // save reports its duration.
    const CtlRun save = ctl(sp, "--json save");
    ASSERT_EQ(save.status, 0) << describe(save);
    EXPECT_EQ(Json::parse(save.out)["committed"], true);
    EXPECT_GE(Json::parse(save.out)["duration_seconds"].get<double>(), 0.0);
}

// Only root, the server's user and members of the socket's group get in; the
// check holds even when the file's mode lets everyone connect.
TEST_F(ControlE2E, OnlyPermittedPeersGetIn) {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and setpriv to run ostrel-ctl as other users";
    }
    startServer("65534");
    // The temporary directory is the owner's only: let others reach the socket.
    std::filesystem::permissions(sp.dir(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
    struct stat st {};
    ASSERT_EQ(::stat((sp.dir() / "control.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u);

    const std::string member = "setpriv --reuid=65533 --regid=65534 --clear-groups";
    const std::string supplementary = "setpriv --reuid=65533 --regid=65533 --groups=65534";
    const std::string stranger = "setpriv --reuid=65533 --regid=65533 --clear-groups";
    CtlRun r = ctl(sp, "version", member);
    EXPECT_EQ(r.status, 0) << describe(r);
    r = ctl(sp, "version", supplementary);
    EXPECT_EQ(r.status, 0) << describe(r);
    // The file's mode keeps a stranger out before the server sees it.
    r = ctl(sp, "version", stranger);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << describe(r);

    // A mode opened by hand: the peer's credentials still decide.
    ASSERT_EQ(::chmod((sp.dir() / "control.sock").c_str(), 0666), 0);
    r = ctl(sp, "kick 1", stranger);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << describe(r);
    EXPECT_TRUE(sp.waitForOutput("Control connection refused: permission denied peer_uid=65533", 10s))
        << sp.describe();
    r = ctl(sp, "version", supplementary);
    EXPECT_EQ(r.status, 0) << describe(r);
}

TEST_F(ControlE2E, BoundsHoldAndBadConnectionsLeaveNoDescriptorBehind) {
    startServer();
    const auto path = sp.dir() / "control.sock";
    // Settle: one command, so that every lazily opened descriptor is open; the
    // client sees the end of its reply a moment before the server closes its
    // side, so the count is taken once it has held still for half a second.
    ASSERT_EQ(ctl(sp, "status").status, 0);
    size_t before = openDescriptors(sp.pid());
    ASSERT_TRUE(eventually(
        [&] {
            std::this_thread::sleep_for(500ms);
            const size_t now = openDescriptors(sp.pid());
            return std::exchange(before, now) == now;
        },
        10s));

    // Eight connections at once; the ninth is refused with a line, not queued.
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(connectTo(path));
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return openDescriptors(sp.pid()) == before + 8; }, 10s));
    int ninth = connectTo(path);
    ASSERT_GE(ninth, 0);
    EXPECT_EQ(readAll(ninth), "ERR busy: too many control connections, try again\n");
    ::close(ninth);
    const CtlRun busy = ctl(sp, "status");
    EXPECT_EQ(busy.status, 1) << describe(busy);
    // A connection that sends no whole line is closed after 10 s (allow 5 s more under load).
    const auto start = std::chrono::steady_clock::now();
    timeval tv{20, 0};
    ::setsockopt(held[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(held[0], "sta", 3, MSG_NOSIGNAL);
    EXPECT_EQ(readAll(held[0]), "ERR timeout: no whole request line within 10 s\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GT(waited, 9s);
    EXPECT_LT(waited, 15s);
    for (int fd : held) ::close(fd);

    // A thousand bad connections: garbage, a line too long, a half-written
    // line, a client that goes away at once or before reading its reply.
    const std::string tooLong(5000, 'a');
    const std::string garbage("\x01\x02\xff\xfe\x00 status\n", 13);
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectTo(path);
        ASSERT_GE(fd, 0) << "connection " << i;
        switch (i % 5) {
            case 0: ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL); break;
            case 1: ::send(fd, tooLong.data(), tooLong.size(), MSG_NOSIGNAL); break;
            case 2: ::send(fd, "users", 5, MSG_NOSIGNAL); break;
            case 3: break;
            case 4: ::send(fd, "--json tree\n", 12, MSG_NOSIGNAL); break;
        }
        if (i % 5 == 0) {
            EXPECT_EQ(readAll(fd), "ERR bad_request: the request holds control characters\n");
        }
        if (i % 5 == 1) {
            EXPECT_EQ(readAll(fd).rfind("ERR too_long: ", 0), 0u);
        }
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return openDescriptors(sp.pid()) == before; }, 15s))
        << "descriptors before " << before << ", now " << openDescriptors(sp.pid());
    const CtlRun after = ctl(sp, "version");
    EXPECT_EQ(after.status, 0) << describe(after);
}

TEST_F(ControlE2E, StaleSocketReplacedLiveOneRefusedAndExitStopsTheServer) {
    // A socket file left by a crashed server: bound, never accepted on, not removed.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (sp.dir() / "control.sock").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    startServer();
    EXPECT_TRUE(sp.waitForOutput("Replaced a stale control socket file path=control.sock", 5s)) << sp.describe();

    // A second server on the same path stops at start-up.
    ServerProcess second;
    second.writeConfig(controlConfig(ServerProcess::freeUdpPort(), (sp.dir() / "control.sock").string()));
    second.stdinFromDevNull();
    second.start();
    EXPECT_EQ(second.waitExit(30s), 1) << second.describe();
    EXPECT_NE(second.stdoutText().find("Failed to start the control socket error=control socket " +
                                       (sp.dir() / "control.sock").string() + ": in use by a running server"),
              std::string::npos)
        << second.describe();
    EXPECT_EQ(ctl(sp, "version").status, 0);

    // exit: the reply, then the normal shutdown; ostrel-ctl returns once the server has gone.
    const CtlRun r = ctl(sp, "exit");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find(" | The server is shutting down.\n"), std::string::npos) << describe(r);
    EXPECT_EQ(sp.waitExit(30s), 0) << sp.describe();
    const std::string out = sp.stdoutText();
    for (const char* line : {"Control command command=exit", "Zamykanie serwera na polecenie użytkownika...",
                             "Saving final server state...", "The server has been safely shut down"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << sp.describe();
    }
    EXPECT_FALSE(std::filesystem::exists(sp.dir() / "control.sock"));
    EXPECT_EQ(ctl(sp, "status").status, 3);
}
