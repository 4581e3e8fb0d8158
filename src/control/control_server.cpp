#include "control/control_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ostrel::control {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) { return std::strerror(err); }

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
}

// Whether a server accepts on the socket at path: a connection that is
// refused means nobody listens (a file left by a crash).
bool someoneListens(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_un addr = addressOf(path);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    // EAGAIN: the listener's queue is full, so there is a listener.
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

// The peer's supplementary groups; empty when the kernel cannot tell.
std::vector<gid_t> peerGroups(int fd) {
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE) return {};
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return {};
}

}  // namespace

Result<gid_t> resolveGroup(const std::string& nameOrNumber) {
    gid_t number = 0;
    auto [p, ec] = std::from_chars(nameOrNumber.data(), nameOrNumber.data() + nameOrNumber.size(), number);
    if (ec == std::errc() && p == nameOrNumber.data() + nameOrNumber.size()) return number;
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(nameOrNumber.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc != 0) return makeError("cannot look up group " + nameOrNumber + ": " + errnoText(rc));
    if (!found) return makeError("no group named " + nameOrNumber);
    return found->gr_gid;
}

bool peerPermitted(uid_t peerUid, gid_t peerGid, const std::vector<gid_t>& peerGroups, uid_t serverUid,
                   gid_t socketGroup) {
    if (peerUid == 0 || peerUid == serverUid || peerGid == socketGroup) return true;
    for (gid_t g : peerGroups) {
        if (g == socketGroup) return true;
    }
    return false;
}

struct ControlServer::Connection {
    int fd = -1;
    PeerCredentials peer;
    enum class Phase { Reading, Writing } phase = Phase::Reading;
    std::string in;
    std::string out;
    size_t sent = 0;
    Clock::time_point deadline;       // request whole / reply whole
    Clock::time_point stallDeadline;  // while writing: the next progress
    std::function<void()> afterSent;
    bool done = false;

    void reply(std::string text, Clock::time_point now) {
        if (text.size() > kMaxReplyBytes) {
            static constexpr std::string_view kCut = "\n... output cut at the control socket's reply limit\n";
            text.resize(kMaxReplyBytes - kCut.size());
            text += kCut;
        }
        out = std::move(text);
        sent = 0;
        phase = Phase::Writing;
        deadline = now + kReplyLimit;
        stallDeadline = now + kStallLimit;
    }
};

Result<std::unique_ptr<ControlServer>> ControlServer::start(const ControlSocketOptions& options, Handler handler,
                                                            Logs logs) {
    const std::string& path = options.path;
    const auto fail = [&path](const std::string& why) { return makeError("control socket " + path + ": " + why); };
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return fail("path empty or too long");

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail("the path exists and is not a socket");
        if (someoneListens(path)) return fail("in use by a running server");
        if (::unlink(path.c_str()) != 0) return fail("cannot remove the stale socket file: " + errnoText(errno));
        logs.log.info("Replaced a stale control socket file", "path", path);
    } else if (errno != ENOENT) {
        return fail(errnoText(errno));
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket: " + errnoText(errno));
    const auto failClosing = [&](const std::string& why, bool unlinkFile) {
        const int err = errno;
        ::close(fd);
        if (unlinkFile) ::unlink(path.c_str());
        return fail(why + ": " + errnoText(err));
    };
    const sockaddr_un addr = addressOf(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failClosing("bind", false);
    // Before listen(): until then nobody can connect, so the file is never
    // reachable with the mode the umask gave it.
    if (::chmod(path.c_str(), 0660) != 0) return failClosing("chmod 0660", true);
    const gid_t group = options.group.value_or(::getegid());
    // Only when the file's group differs: under the shipped unit the server
    // runs with the operators' group already, and its system-call filter
    // forbids chown.
    struct stat made {};
    if (::stat(path.c_str(), &made) != 0) return failClosing("stat", true);
    if (made.st_gid != group && ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
        return failClosing("cannot give the socket to group " + std::to_string(group), true);
    }
    if (::listen(fd, 16) != 0) return failClosing("listen", true);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return failClosing("eventfd", true);

    std::unique_ptr<ControlServer> server(new ControlServer(path, fd, wake, group, std::move(handler), logs));
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

ControlServer::ControlServer(std::string path, int listenFd, int wakeFd, gid_t group, Handler handler, Logs logs)
    : path_(std::move(path)),
      listenFd_(listenFd),
      wakeFd_(wakeFd),
      group_(group),
      serverUid_(::geteuid()),
      handler_(std::move(handler)),
      logs_(logs) {}

ControlServer::~ControlServer() {
    close();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    ::close(wakeFd_);
}

void ControlServer::close() {
    if (!unlinked_.exchange(true)) ::unlink(path_.c_str());
    closing_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void ControlServer::serve() {
    // At nice 19, like the state store's saving thread: a client that sends
    // request after request gets what the receive workers leave over, instead
    // of an equal share of their core.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    std::vector<pollfd> fds;
    while (!closing_.load()) {
        const Clock::time_point now = Clock::now();
        // Wake up at the earliest deadline, at the latest after a second.
        Clock::time_point wakeAt = now + std::chrono::seconds(1);
        fds.clear();
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        fds.push_back(pollfd{listenFd_, POLLIN, 0});
        for (const auto& c : connections_) {
            const bool writing = c->phase == Connection::Phase::Writing;
            fds.push_back(pollfd{c->fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
            wakeAt = std::min(wakeAt, writing ? std::min(c->deadline, c->stallDeadline) : c->deadline);
        }
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(waitMs, 0) + 1));
        if (ready < 0 && errno != EINTR) break;
        if (closing_.load()) break;
        if (fds[0].revents != 0) {
            uint64_t v = 0;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
        }
        // The connections first (the list matches fds from index 2 on), then new ones.
        for (size_t i = 0; i < connections_.size() && !closing_.load(); ++i) {
            Connection& c = *connections_[i];
            const short ev = fds[i + 2].revents;
            if (ev == 0) continue;
            if (c.phase == Connection::Phase::Reading) readFrom(c);
            else writeTo(c);
        }
        if (closing_.load()) break;
        const Clock::time_point after = Clock::now();
        for (auto& c : connections_) {
            const bool writing = c->phase == Connection::Phase::Writing;
            if (after >= c->deadline || (writing && after >= c->stallDeadline)) {
                if (!writing) {
                    const std::string line = errorLine("timeout", "no whole request line within 10 s");
                    [[maybe_unused]] ssize_t n =
                        ::send(c->fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                c->done = true;
            }
        }
        std::erase_if(connections_, [this](const std::unique_ptr<Connection>& c) {
            if (!c->done) return false;
            ::close(c->fd);
            open_.fetch_sub(1);
            return true;
        });
        if (fds[1].revents != 0) acceptAll();
    }
    for (auto& c : connections_) ::close(c->fd);
    open_.store(0);
    connections_.clear();
    ::close(listenFd_);
    // The wake descriptor stays open until the destructor has joined this
    // thread: close() may still write to it (and a closed number could by
    // then belong to another file).
}

void ControlServer::acceptAll() {
    // A bounded number per round, so a flood of connections cannot keep the
    // thread from the ones it has.
    for (int k = 0; k < 64; ++k) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        if (connections_.size() >= kMaxConnections) {
            const std::string line = errorLine("busy", "too many control connections, try again");
            [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            logs_.debounced(LogLevel::Warn, "Control connection refused: too many at once", "peer_uid", cred.uid,
                            "peer_pid", cred.pid);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->peer = PeerCredentials{cred.pid, cred.uid, cred.gid};
        const Clock::time_point now = Clock::now();
        c->deadline = now + kRequestLimit;
        if (!peerPermitted(cred.uid, cred.gid, peerGroups(fd), serverUid_, group_)) {
            logs_.debounced(LogLevel::Warn, "Control connection refused: permission denied", "peer_uid", cred.uid,
                            "peer_pid", cred.pid);
            c->reply(errorLine("permission_denied", "permission denied"), now);
        }
        connections_.push_back(std::move(c));
        open_.fetch_add(1);
    }
}

void ControlServer::readFrom(Connection& c) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.done = true;  // gone before a whole line: nothing to answer
        return;
    }
    if (n < 0) return;
    c.in.append(buf, static_cast<size_t>(n));
    const size_t lf = c.in.find('\n');
    const Clock::time_point now = Clock::now();
    if (lf == std::string::npos) {
        if (c.in.size() >= kMaxRequestBytes) {
            c.reply(errorLine("too_long", "the request line is longer than 4096 bytes"), now);
        }
        return;
    }
    if (lf + 1 > kMaxRequestBytes) {
        c.reply(errorLine("too_long", "the request line is longer than 4096 bytes"), now);
        return;
    }
    const std::string line = c.in.substr(0, lf);
    c.in.clear();
    auto parsed = parseRequestLine(line);
    if (auto* err = std::get_if<ProtocolError>(&parsed)) {
        c.reply(errorLine(err->code, err->message), now);
        return;
    }
    ControlReply r = handler_(std::get<ControlRequest>(parsed), c.peer);
    c.afterSent = std::move(r.afterSent);
    c.reply(std::move(r.text), Clock::now());
    writeTo(c);
}

void ControlServer::writeTo(Connection& c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            c.done = true;  // the reader went away mid-reply
            return;
        }
        c.sent += static_cast<size_t>(n);
        c.stallDeadline = Clock::now() + kStallLimit;
    }
    if (c.afterSent) {
        // The `exit` command: its reply has left; the shutdown ends the
        // process from here and this connection closes with it, so that the
        // client sees the end of the stream once the server is gone.
        auto after = std::move(c.afterSent);
        after();
        return;
    }
    ::shutdown(c.fd, SHUT_WR);
    c.done = true;
}

}  // namespace ostrel::control
