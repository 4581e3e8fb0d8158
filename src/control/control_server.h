#pragma once
// The control socket: a Unix stream socket through which ostrel-ctl runs the
// operators' commands (control/protocol.h, control/control_commands.h), for
// servers without a terminal (a service manager, a container, nohup).
//
// The file: made with mode 0660 whatever the umask (set before the socket
// listens, so nobody can connect in between), owned by the server's user and
// by the configured group (or the server's own). A socket file left by a
// server that crashed (nobody accepts on it) is replaced; a path where a
// server accepts, or where something other than a socket stands, is an
// error that stops the start-up. close() removes the file.
//
// Who may talk: the peer's credentials (SO_PEERCRED, SO_PEERGROUPS) are
// checked for every connection: root, the server's own user, or a member of
// the socket's group (as primary or supplementary group). Anyone else gets one
// line "ERR permission_denied: permission denied" and the connection closes,
// before anything of theirs is read. The file's mode keeps others out
// already; the check holds also when the mode or the directory is changed
// by hand.
//
// Bounds: at most kMaxConnections at once (another gets "ERR busy" and is
// closed at once, never queued), a request line of at most kMaxRequestBytes
// that must arrive whole within kRequestLimit of the connection (however
// slowly it trickles in), a reply of at most kMaxReplyBytes (a longer one is
// cut with a last line saying so) that must keep moving (kStallLimit without
// progress) and leave within kReplyLimit. A connection over any bound is
// closed; every descriptor is closed with its connection.
//
// Threads: one thread of its own, at nice 19, serves every connection with
// poll() and runs the commands, one at a time, off the receive workers and
// the io threads. Snapshots are taken and released before the reply is formatted
// and written, so a slow reader holds no lock of the server.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "control/control_commands.h"
#include "logging/logs.h"

namespace ostrel::control {

struct ControlSocketOptions {
    std::string path;
    // The group that owns the socket (its members may use it); none: the
    // server's effective group.
    std::optional<gid_t> group;
};

// The group's id from a name or a decimal number; an error when there is no such group.
Result<gid_t> resolveGroup(const std::string& nameOrNumber);

// Whether a peer may use the socket: root, the server's user, or a member of
// the socket's group (primary or supplementary).
bool peerPermitted(uid_t peerUid, gid_t peerGid, const std::vector<gid_t>& peerGroups, uid_t serverUid,
                   gid_t socketGroup);

class ControlServer {
public:
    static constexpr size_t kMaxConnections = 8;
    static constexpr std::chrono::seconds kRequestLimit{10};
    static constexpr std::chrono::seconds kStallLimit{10};
    static constexpr std::chrono::seconds kReplyLimit{60};
    static constexpr size_t kMaxReplyBytes = 32 * 1024 * 1024;

    using Handler = std::function<ControlReply(const ControlRequest&, const PeerCredentials&)>;

    // Makes the socket file and starts serving. Errors name the path and the cause.
    static Result<std::unique_ptr<ControlServer>> start(const ControlSocketOptions& options, Handler handler,
                                                        Logs logs);
    ~ControlServer();  // close(), then waits for the thread (unless called on it)
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Removes the socket file at once and makes the thread stop: it closes the
    // listening socket and every connection at its next wake-up, after the
    // command it may be running. Any thread, also the control thread itself
    // (the `exit` command's shutdown); more than once is harmless.
    void close();

    // Connections open right now (for tests), and descriptors the thread holds.
    size_t openConnections() const { return open_.load(); }
    gid_t socketGroup() const { return group_; }

private:
    struct Connection;
    ControlServer(std::string path, int listenFd, int wakeFd, gid_t group, Handler handler, Logs logs);
    void serve();
    void acceptAll();
    void readFrom(Connection& c);
    void writeTo(Connection& c);

    const std::string path_;
    const int listenFd_;
    const int wakeFd_;
    const gid_t group_;
    const uid_t serverUid_;
    Handler handler_;
    Logs logs_;
    std::vector<std::unique_ptr<Connection>> connections_;  // the control thread's only
    std::atomic<size_t> open_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> unlinked_{false};
    std::thread thread_;
};

}  // namespace ostrel::control
