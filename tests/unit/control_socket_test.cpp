// The control socket's pieces: the request line, who may connect, and the
// socket file's life (mode whatever the umask, group, stale and live files).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <variant>

#include "capture_log.h"
#include "control/control_server.h"
#include "control/protocol.h"
#include "logging/debouncer.h"
#include "temp_dir.h"

using namespace ostrel;
using namespace ostrel::control;
using namespace std::chrono_literals;

namespace {

// Turns either outcome into one string, so that a table can hold both. The brackets show where
// each argument begins and ends.
std::string describe(const std::variant<ControlRequest, ProtocolError>& v) {
    if (const auto* e = std::get_if<ProtocolError>(&v)) return "ERR " + e->code + ": " + e->message;
    const auto& r = std::get<ControlRequest>(v);
    std::string out = (r.json ? "json " : "text ") + r.command;
    for (const auto& a : r.args) out += " [" + a + "]";
    return out;
}

// The members are built from top to bottom: log needs capture, logs needs log and debouncer, and
// path needs dir.
struct Rig {
    std::shared_ptr<test_support::CaptureHandler> capture = std::make_shared<test_support::CaptureHandler>();
    Logger log{capture};
    LogDebouncer debouncer;
    Logs logs{log, debouncer};
    test_support::TempDir dir{"ostrel-control"};
    std::string path = (dir.path() / "control.sock").string();

    // The handler repeats the command and ignores the arguments, so a long request still gets a
    // short, known reply. Each call makes a new server on the same path, which the tests for stale
    // and live files rely on.
    Result<std::unique_ptr<ControlServer>> start(std::optional<gid_t> group = std::nullopt) {
        return ControlServer::start(
            ControlSocketOptions{path, group},
            [](const ControlRequest& r, const PeerCredentials&) { return ControlReply{"OK\n" + r.command + "\n"}; },
            logs);
    }
};

// One request on a fresh connection; everything the server sends until it closes.
std::string ask(const std::string& path, std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf ends the path with a zero byte and cuts one that is too long for sun_path.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    // If the server never closed the connection, recv would fail after five seconds and end the
    // loop below instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    // One recv may return part of the reply, so the loop collects until 0 (closed by the server)
    // or -1 (error or timeout).
    for (ssize_t n = 0; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

// Returns 0 when nothing is there. An existing file has its type bits set, so 0 can't be mistaken
// for a file without permissions. lstat looks at the path itself and does not follow a link.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(ControlProtocol, RequestLines) {
    struct Case {
        std::string line;
        std::string read;
    };
    // Blanks and tabs separate words, and a run of them counts as one. The command is put in lower
    // case while arguments keep theirs, as AbC-123 shows. The line with a zero byte gives its
    // length, 8, because a string built from the bare literal would end at "status".
    const Case cases[] = {
        {"status", "text status"},
        {"  STATUS  ", "text status"},
        {"--json users", "json users"},
        {"--json\tkick 12 spamming  the room", "json kick [12] [spamming] [the] [room]"},
        {"tokens AbC-123\r", "text tokens [AbC-123]"},  // a CR before the line feed is dropped
        {"pending Zażółć", "text pending [Zażółć]"},    // UTF-8 arguments as sent
        {"", "ERR usage: no command given"},
        {"--json", "ERR usage: no command given"},
        {"--yaml status", "ERR usage: unknown option --yaml"},
        {std::string("status\0x", 8), "ERR bad_request: the request holds control characters"},
        {"kick 1 \x1b[31mred", "ERR bad_request: the request holds control characters"},
        {"rooms \xff\xfe", "ERR bad_request: the request is not UTF-8 text"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parseRequestLine(c.line)), c.read) << c.line;
    // Error messages are escaped like log lines: a message can never add a line.
    EXPECT_EQ(errorLine("not_found", "room 'a\nb\u202e'"), "ERR not_found: room 'a\\nb\\u202e'\n");
}

TEST(ControlProtocol, WhoMayConnect) {
    // The user and group numbers differ, so a check that compared the wrong pair would fail the
    // last row, where the peer's group equals the server's user id.
    const uid_t server = 990;
    const gid_t socketGroup = 980;
    struct Case {
        const char* who;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool permitted;
    };
    const Case cases[] = {
        {"root", 0, 0, {}, true},
        {"the server's own user", server, 1, {}, true},
        {"the group as primary group", 1000, socketGroup, {}, true},
        {"the group as supplementary group", 1000, 1000, {27, socketGroup}, true},
        {"another user", 1000, 1000, {27, 100}, false},
        {"the server's uid as a group is no user", 1000, server, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peerPermitted(c.uid, c.gid, c.groups, server, socketGroup), c.permitted) << c.who;
    }
}

TEST(ControlSocketFile, ModeWhateverTheUmaskGroupAndRemovedOnClose) {
    // With a mode of 0660, a umask of 022 would leave 0640, 077 would leave 0600 and 0777 nothing.
    // The result must be 0660 for each of them.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        // Made before the umask changes, so the temporary directory keeps usable permissions. Each
        // round has its own directory and socket path.
        Rig rig;
        // The umask belongs to the whole process. It is put back straight after the start, before
        // an assertion can leave the test.
        const mode_t old = ::umask(mask);
        // With root's group a different group, 65534, is requested, so the check of st_gid below
        // sees a real change. Otherwise no group is named.
        auto server = rig.start(getegid() == 0 ? std::optional<gid_t>(65534) : std::nullopt);
        ::umask(old);
        ASSERT_TRUE(server) << server.error().text;
        EXPECT_TRUE(S_ISSOCK(modeOf(rig.path)));
        EXPECT_EQ(modeOf(rig.path) & 0777, 0660u);
        struct stat st {};
        ASSERT_EQ(::stat(rig.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, (*server)->socketGroup());
        // A real request shows that the socket also answers, not just that its file looks right.
        EXPECT_EQ(ask(rig.path, "status\n"), "OK\nstatus\n");
        (*server)->close();
        EXPECT_EQ(modeOf(rig.path), 0u) << "the socket file stays after close()";
        EXPECT_EQ(ask(rig.path, "status\n"), "<no connection>");
    }
}

TEST(ControlSocketFile, AStaleFileIsReplacedALiveOneOrAnotherFileStopsTheStart) {
    Rig rig;
    // Left by a crash: bound, nobody listening.
    {
        // bind creates the file, and closing the descriptor does not remove it. What remains is a
        // socket file that refuses connections.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", rig.path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto first = rig.start();
    ASSERT_TRUE(first) << first.error().text;
    // The replacement is logged once.
    EXPECT_EQ(rig.capture->find("Replaced a stale control socket file").size(), 1u);

    // The first server still listens on the path, so this start has to fail and leave the file in
    // place.
    auto second = rig.start();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "control socket " + rig.path + ": in use by a running server");
    EXPECT_EQ(ask(rig.path, "rooms\n"), "OK\nrooms\n") << "the refused start must leave the live socket alone";
    // Destroying the server removes its socket file as close() does, which frees the path for the
    // next case.
    first.value().reset();
    EXPECT_EQ(modeOf(rig.path), 0u);

    // The temporary stream is closed at the end of the statement, so the regular file is on disk
    // before the third start.
    std::ofstream(rig.path) << "not a socket";
    auto third = rig.start();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().text, "control socket " + rig.path + ": the path exists and is not a socket");
    EXPECT_TRUE(S_ISREG(modeOf(rig.path))) << "a file that is not a socket is never removed";

    EXPECT_FALSE(resolveGroup("no-such-group-here"));
    // A group given in digits is taken as the number itself and needs no entry by that name.
    EXPECT_EQ(resolveGroup("4242").value(), 4242u);
}

TEST(ControlSocketBounds, TheNinthConnectionIsRefusedAndTooLongLinesAreCut) {
    Rig rig;
    auto server = rig.start();
    ASSERT_TRUE(server) << server.error().text;
    std::vector<int> held;
    // These connections send nothing, so each keeps its place until it is closed.
    for (size_t i = 0; i < ControlServer::kMaxConnections; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", rig.path.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        held.push_back(fd);
    }
    // connect returns once the kernel has queued the connection, perhaps before the server has
    // accepted it. Without this wait the next request might come before all places are taken.
    ASSERT_TRUE(test_support::pollUntil([&] { return (*server)->openConnections() == held.size(); }, 5s));
    EXPECT_EQ(ask(rig.path, "status\n"), "ERR busy: too many control connections, try again\n");
    for (int fd : held) ::close(fd);
    // Closing frees the places only when the server notices. Without the wait the next request
    // could be answered with busy.
    ASSERT_TRUE(test_support::pollUntil([&] { return (*server)->openConnections() == 0; }, 5s));

    // 4096 bytes with the line feed is the longest request; one byte more is refused.
    EXPECT_EQ(ask(rig.path, "s " + std::string(4093, 'x') + "\n"), "OK\ns\n");
    // "s " and the line feed add three bytes: 4093 more make 4096, which is accepted, and 4094
    // make 4097.
    EXPECT_EQ(ask(rig.path, "s " + std::string(4094, 'x') + "\n"),
              "ERR too_long: the request line is longer than 4096 bytes\n");
    // There is no line feed here, so the server has to refuse by length and not wait for the line
    // to end.
    EXPECT_EQ(ask(rig.path, std::string(100000, 'y')), "ERR too_long: the request line is longer than 4096 bytes\n");
    // Every connection is closed once answered (the client sees the end of its
    // reply a moment before the server's thread gets to that).
    EXPECT_TRUE(test_support::pollUntil([&] { return (*server)->openConnections() == 0; }, 5s));
}
