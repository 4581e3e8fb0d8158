// ostrel-ctl: runs one operator command on a running ostrel-server through its
// control socket and prints the reply (docs/operations.md, "ostrel-ctl").
//
//   ostrel-ctl [--socket PATH] [--json] [--timeout SECONDS] COMMAND [ARGS...]
//
// Exit status: 0 the command ran; 1 the server refused it or it failed
// (message on standard error); 2 a usage error (here or in the server's
// reply); 3 no server answered on the socket.
//
// The protocol: one request line "[--json] COMMAND ARGS...\n"; the reply is
// "OK\n" followed by the output, or one line "ERR <code>: <message>\n"; the
// server closes the connection after it. Independent of the server's code.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Used when neither OSTREL_CTL_SOCKET nor --socket names a path; kUsage repeats it as text, so the
// two must change together.
constexpr const char* kDefaultSocket = "/run/ostrel-server/control.sock";
// Bounds the request line including its newline, and also how much of a reply is collected while
// its status line is still unfinished.
constexpr size_t kMaxRequestBytes = 4096;
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoServer = 3;

constexpr const char* kUsage =
    "Usage: ostrel-ctl [--socket PATH] [--json] [--timeout SECONDS] COMMAND [ARGS...]\n"
    "\n"
    "Runs an operator command on a running ostrel-server through its control socket.\n"
    "\n"
    "Commands (the replies are those of the server's console):\n"
    "  status                 server address, statistics and totals\n"
    "  stats                  the statistics lines once\n"
    "  tree                   rooms and their members\n"
    "  users                  connected users\n"
    "  rooms                  active rooms\n"
    "  handshakes             clients establishing a connection\n"
    "  pending [ROOM_UID]     clients waiting for their first member list\n"
    "  inboxes [ROOM_UID]     sender-key inboxes\n"
    "  tokens ROOM_UID        the room's tokens\n"
    "  kick UID [REASON...]   kick a user from the server\n"
    "  loglevel LEVEL         DEBUG, INFO, WARN or ERROR for the server's console\n"
    "  save                   save the state now and tell how long it took\n"
    "  version                server version and protocol\n"
    "  exit                   stop the server (waits until it has stopped)\n"
    "  help                   the server's list of commands\n"
    "\n"
    "Options:\n"
    "  --socket PATH      the control socket (default: $OSTREL_CTL_SOCKET, else\n"
    "                     /run/ostrel-server/control.sock)\n"
    "  --json             the reply as one JSON document (docs/operations.md)\n"
    "  --timeout SECONDS  how long to wait for the reply (default 30; exit waits\n"
    "                     twice as long for the server to stop)\n"
    "  -h, --help         this text\n"
    "  --version          the version of this program\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error, 3 no server answered.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "ostrel-ctl: %s\nTry: ostrel-ctl --help\n", message.c_str());
    return kExitUsage;
}

// Sends the whole text, since one send may take only part of it. On failure errno still holds the
// reason, which main saves right after the call.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error. Without it
        // SIGPIPE would end the program before main could read the line the server left behind.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void writeStdout(std::string_view text) {
    // Writes by length, because the text is a piece of a receive buffer that has no terminating
    // zero and may hold zero bytes. The flush shows each piece at once, even when stdout is a
    // pipe.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A JSON string literal (for the error object printed in --json mode).
std::string jsonString(std::string_view s) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up fail the c < 0x20 test and UTF-8
    // text is copied unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    // A variable that is set but empty counts as unset. A later --socket replaces either value.
    if (const char* env = std::getenv("OSTREL_CTL_SOCKET"); env && *env) socketPath = env;
    else socketPath = kDefaultSocket;
    bool json = false;
    double timeoutSeconds = 30;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Options are recognised only before the command. From the first command word on,
        // everything is passed along as typed, so in "kick 7 --json" the last word is an argument
        // for the server.
        if (!words.empty()) {
            words.emplace_back(a);
        } else if (a == "-h" || a == "--help") {
            writeStdout(kUsage);
            return kExitOk;
        } else if (a == "--version") {
            writeStdout(std::string("ostrel-ctl ") + OSTREL_VERSION + "\n");
            return kExitOk;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--socket" || a == "--timeout") {
            if (i + 1 >= argc) return usageError(std::string(a) + " needs a value");
            // Takes the next argument as the value whatever it looks like, even if it starts with
            // a dash.
            const std::string value = argv[++i];
            if (a == "--socket") {
                socketPath = value;
            } else {
                char* end = nullptr;
                timeoutSeconds = std::strtod(value.c_str(), &end);
                // Refuses empty text, trailing characters such as "5s", and values over 86400 (one
                // day). Writing !(x > 0) instead of x <= 0 also refuses NaN, which strtod accepts.
                if (end == value.c_str() || *end != '\0' || !(timeoutSeconds > 0) || timeoutSeconds > 86400) {
                    return usageError("--timeout needs a number of seconds above 0");
                }
            }
        } else if (a.starts_with("--socket=")) {
            // 9 is the length of "--socket=".
            socketPath = std::string(a.substr(9));
        } else if (a.starts_with("-")) {
            return usageError("unknown option " + std::string(a));
        } else {
            words.emplace_back(a);
        }
    }
    if (words.empty()) return usageError("no command given");

    // The words are joined with single spaces, so "--json status" goes out as "--json status\n".
    // Quoting from the shell is lost: kick 7 "too loud" is sent as "kick 7 too loud\n".
    std::string request = json ? "--json" : "";
    for (const auto& w : words) {
        if (w.empty()) continue;
        for (unsigned char c : w) {
            // A newline inside an argument would end the request line early, so control characters
            // are refused before anything is sent.
            if (c < 0x20 || c == 0x7f) return usageError("arguments may not hold control characters");
        }
        if (!request.empty()) request += ' ';
        request += w;
    }
    request += '\n';
    if (request.size() > kMaxRequestBytes) return usageError("the command is longer than 4096 bytes");
    std::string command = words[0];
    // Only this copy is lowered, to recognise "exit" in any case; the request keeps the command as
    // typed.
    for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For exit the deadline is doubled, 60 s by default, and running out of time after "OK" counts
    // as success.
    const bool isExit = command == "exit";

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the zeroed addr supplies. With a
    // 108-byte sun_path the longest accepted path has 107 bytes.
    if (socketPath.size() >= sizeof addr.sun_path) return usageError("socket path too long: " + socketPath);
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "ostrel-ctl: socket: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved at once, because the printing below may change errno.
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            std::fprintf(stderr, "ostrel-ctl: %s: permission denied (ask for the socket's group)\n",
                         socketPath.c_str());
            return kExitFailed;
        }
        std::fprintf(stderr, "ostrel-ctl: no server answers at %s: %s\n", socketPath.c_str(), std::strerror(err));
        return kExitNoServer;
    }
    // A failed write is no verdict yet: the server refuses some connections
    // (permission, too many) before it reads anything, and its line is there
    // to be read.
    const bool sent = writeAll(fd, request);
    // Meaningful only when sent is false; the calls in the read loop would overwrite errno before
    // it is reported.
    const int sendError = errno;

    // Read until the server closes, printing the output as it comes once the
    // status line is in.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeoutSeconds * (isExit ? 2 : 1)));
    std::string head;
    // Empty until a full status line has arrived, then true for "OK" and false for anything else.
    // The exit status depends on telling these three states apart.
    std::optional<bool> ok;
    for (;;) {
        // Rounds down to whole milliseconds, so less than one millisecond left counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (ok && *ok && isExit) {
                std::fprintf(stderr, "ostrel-ctl: the server is still shutting down\n");
                return kExitOk;
            }
            std::fprintf(stderr, "ostrel-ctl: no complete reply within %g s\n", timeoutSeconds);
            // Running out of time after "OK" is a failed command; before any status line it means
            // that no server answered.
            return ok ? kExitFailed : kExitNoServer;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most one second at a time. A timeout or an interrupted call returns to the top
        // of the loop, where the deadline decides.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Once "OK" is in, each piece goes straight to stdout and head stays empty, so the output
        // may be of any length.
        if (ok && *ok) {
            writeStdout(std::string_view(buf, static_cast<size_t>(n)));
            continue;
        }
        // The status line may arrive split over several reads, so the bytes are gathered until a
        // newline turns up.
        head.append(buf, static_cast<size_t>(n));
        const size_t lf = head.find('\n');
        if (lf == std::string::npos) {
            if (head.size() > kMaxRequestBytes) break;
            continue;
        }
        const std::string status = head.substr(0, lf);
        if (status == "OK") {
            ok = true;
            // The same read may already hold the start of the output: from "OK\nab", "ab" is
            // printed here.
            writeStdout(std::string_view(head).substr(lf + 1));
            head.clear();
            continue;
        }
        ok = false;
        head = status;
        break;
    }
    ::close(fd);
    // Reached without a status when the connection ended or failed before a full line, or when the
    // unfinished line grew past the limit.
    if (!ok) {
        if (!sent)
            std::fprintf(stderr, "ostrel-ctl: the server closed the connection: %s\n", std::strerror(sendError));
        else std::fprintf(stderr, "ostrel-ctl: the server closed the connection without a reply\n");
        return kExitNoServer;
    }
    if (*ok) return kExitOk;
    // "ERR <code>: <message>"
    std::string code = "failed", message = head;
    // For "ERR usage: bad uid" the search from index 4 finds the colon at 9, giving code "usage"
    // and message "bad uid". A line of another shape is shown whole, with the code "failed".
    if (head.starts_with("ERR ")) {
        const size_t colon = head.find(": ", 4);
        if (colon != std::string::npos) {
            code = head.substr(4, colon - 4);
            message = head.substr(colon + 2);
        }
    }
    std::fprintf(stderr, "ostrel-ctl: %s\n", message.c_str());
    // With --json the error goes to stdout too, so a script reading the reply still gets a JSON
    // document.
    if (json)
        writeStdout("{\"error\":{\"code\":" + jsonString(code) + ",\"message\":" + jsonString(message) + "}}\n");
    return code == "usage" || code == "unknown_command" ? kExitUsage : kExitFailed;
}
