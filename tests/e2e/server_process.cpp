/*
 * Runs the real server binary as a child process in a temporary directory of its own and lets
 * tests feed, watch, signal and stop it. Files and environment are set up first; start() then
 * forks, connects stdin, stdout and stderr to pipes, files or a terminal, and reports a failed
 * exec as an exception. The waiting methods poll: each round notes through pollExit() whether the
 * server has ended, then looks for the result, so output written just before the end still counts.
 * A reader thread shares the screen text with the test under a mutex. Free functions supply ports,
 * configuration text and metric values.
 */
#include "e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/wire_client.h"

#ifndef OSTREL_SERVER_BIN
#error "OSTREL_SERVER_BIN must name the server binary"
#endif

extern char** environ;

namespace ostrel::e2e {

namespace {

// Reads errno at the time of the call, so code that cleans up first has to save errno and put it
// back, as freePort() does.
std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void ignoreSigpipeOnce() {
    // Writing to the stdin pipe of a server that has ended must not kill the test.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Truncates, so a restarted server begins with empty files. The close-on-exec flag does not carry
// over to the copies made by dup2, and those are the ones the server keeps.
int openOutput(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw sysError("cannot create " + p.string());
    return fd;
}

}  // namespace

ServerProcess::ServerProcess() {
    ignoreSigpipeOnce();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel-e2e-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the name of the directory it
    // created.
    if (!::mkdtemp(tmpl.data())) throw sysError("mkdtemp " + tmpl);
    dir_ = tmpl;
    env_.emplace_back("TERM", "dumb");
}

// The server is ended before the reader thread is stopped, and the directory goes last, when
// nothing writes to it any more. Setting OSTREL_E2E_KEEP to anything but an empty text or 0 keeps
// the directory for inspection.
ServerProcess::~ServerProcess() {
    closeStdin();
    closeStdoutPipe();
    if (pid_ > 0 && !exitStatus_) killGroupAndReap();
    stopScreenReader();
    const char* keep = std::getenv("OSTREL_E2E_KEEP");
    if (!(keep && *keep && std::string_view(keep) != "0")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void ServerProcess::writeFile(const std::filesystem::path& relPath, std::string_view text) {
    // relPath has to be relative: with an absolute path, operator/ would drop dir_ and the file
    // would land outside the test's directory.
    auto p = dir_ / relPath;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Replaces an earlier value, so each name occurs once in env_. A change takes effect at the next
// start(); a running server does not see it.
void ServerProcess::setEnv(std::string name, std::string value) {
    for (auto& [k, v] : env_) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    env_.emplace_back(std::move(name), std::move(value));
}

void ServerProcess::start(std::vector<std::string> args) {
    // pollExit() also reaps a server that has ended, which clears the way for a new one.
    if (pid_ > 0 && !pollExit()) throw std::runtime_error("server already running");
    // A server that has ended may be started again in the same directory.
    closeStdin();
    closeStdoutPipe();
    stopScreenReader();
    pid_ = -1;
    exitStatus_.reset();

    // Everything the child needs is prepared before fork: after fork only
    // async-signal-safe calls are allowed (the test may have other threads).
    std::vector<std::string> argStore;
    argStore.push_back(OSTREL_SERVER_BIN);
    for (auto& a : args) argStore.push_back(std::move(a));
    // The pointers refer into argStore, so they are taken only when it is complete; a later
    // push_back could move the strings. The same holds for envStore and envp.
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    // The child gets the test's own environment, less the names set in env_, which are added
    // afterwards. Each overridden name thus appears once, with the new value.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& [k, v] : env_) overridden = overridden || k == name;
        if (!overridden) envStore.emplace_back(entry);
    }
    for (const auto& [k, v] : env_) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string dirStr = dir_.string();
    // Created even if stdout goes to a pipe or the terminal, so that stdoutText() finds an empty
    // file and not the output of an earlier run.
    int outFd = openOutput(dir_ / "stdout.txt");
    if (pipeStdout_) {
        int outPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) throw sysError("pipe2");
        ::close(outFd);
        outFd = outPipe[1];
        stdoutReadFd_ = outPipe[0];
    }
    int errFd = openOutput(dir_ / "stderr.txt");
    int inPipe[2];
    int execPipe[2];  // carries errno if exec fails; closed by a successful exec
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(execPipe, O_CLOEXEC) != 0) throw sysError("pipe2");
    if (devNullStdin_) {
        ::close(inPipe[0]);
        // No one holds the read end of the pipe any more, so writeStdin() fails with EPIPE and
        // returns false.
        inPipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int ptySlave = -1;
    if (usePty_) {
        // A fixed size keeps screen output that depends on the window the same on every machine.
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        if (::openpty(&ptyMaster_, &ptySlave, nullptr, nullptr, &ws) != 0) throw sysError("openpty");
        ::fcntl(ptyMaster_, F_SETFD, FD_CLOEXEC);
        ::fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
        // The terminal replaces the pipe and the files.
        ::close(inPipe[0]);
        // Three separate copies of the terminal, so that the dup2 calls and the closing after fork
        // work the same for terminal, pipe and files.
        inPipe[0] = ::dup(ptySlave);
        ::close(outFd);
        outFd = ::dup(ptySlave);
        ::close(errFd);
        errFd = ::dup(ptySlave);
        {
            std::lock_guard lock(screenMu_);
            screen_.clear();
        }
    }
    // Taken before the fork, for the child to compare with its getppid().
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw sysError("fork");
    if (pid == 0) {
        if (ptySlave >= 0) {
            // A session of its own with the terminal as its controlling terminal.
            ::setsid();
            ::ioctl(ptySlave, TIOCSCTTY, 0);
        } else {
            ::setpgid(0, 0);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test ended before prctl took effect, no death signal will ever come. The child
        // then has a different parent and leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask and ignored signals survive exec. Without this reset the server would
        // inherit whatever the test blocks, and its ignored SIGPIPE.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) std::signal(sig, SIG_DFL);
        // Comes after the reset, which includes SIGHUP. An ignored signal stays ignored across
        // exec, so the server starts out with it that way.
        if (ignoreHangup_) std::signal(SIGHUP, SIG_IGN);
        if (::dup2(inPipe[0], STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
            ::dup2(errFd, STDERR_FILENO) < 0 || ::chdir(dirStr.c_str()) != 0) {
            int e = errno;
            ssize_t w = ::write(execPipe[1], &e, sizeof e);
            (void)w;
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed, since on success it does not return.
        int e = errno;
        ssize_t w = ::write(execPipe[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    if (ptySlave < 0) ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
    // The parent must give up its copies of the child's ends. If it kept execPipe[1], the read
    // below would never see the end of the pipe; if it kept outFd, neither would a reader of the
    // stdout pipe.
    pid_ = pid;
    ::close(outFd);
    ::close(errFd);
    ::close(inPipe[0]);
    ::close(execPipe[1]);
    stdinFd_ = inPipe[1];
    if (ptySlave >= 0) {
        ::close(ptySlave);
        ::close(stdinFd_);  // the keys come through the terminal
        stdinFd_ = -1;
        stopReader_.store(false);
        // Reads the terminal all the time, so that the server does not block on a full terminal
        // buffer while the test is busy elsewhere. The 50ms poll limits how long
        // stopScreenReader() waits for the flag to be noticed.
        screenReader_ = std::thread([this] {
            char buf[4096];
            while (!stopReader_.load()) {
                pollfd p{ptyMaster_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::read(ptyMaster_, buf, sizeof buf);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    // EIO: every holder of the terminal has closed it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                std::lock_guard lock(screenMu_);
                screen_.append(buf, static_cast<size_t>(n));
            }
        });
    }

    // Blocks until the child has got through exec or failed. A successful exec closes the last
    // write end and the read returns 0; a failure delivers the child's errno as one int.
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (n > 0) {
        // Sets exitStatus_ as well, so start() may be tried again. errno is restored from childErr
        // afterwards because the kill and wait calls may have changed it.
        killGroupAndReap();
        errno = childErr;
        throw sysError(std::string("cannot start ") + OSTREL_SERVER_BIN);
    }
}

// The one place where a server that ended by itself is noticed and reaped. Later calls return the
// stored result, and false also stands for a server that was never started.
bool ServerProcess::pollExit() {
    if (exitStatus_) return true;
    if (pid_ <= 0) return false;
    // Zeroed because waitid with WNOHANG returns 0 even if nothing has ended; si_pid then stays 0
    // and differs from pid_.
    siginfo_t info{};
    // Look without reaping first: while the leader is unreaped its process
    // group id cannot be reused, so killing the group hits only our processes.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
        return false;
    }
    ::kill(-pid_, SIGKILL);  // whatever the server started and left behind
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Signals the group and then the leader directly, in case the group signal does not reach it. The
// wait has no time limit, as SIGKILL cannot be caught or ignored.
void ServerProcess::killGroupAndReap() {
    if (pid_ <= 0 || exitStatus_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// More than a query: like pollExit(), it may reap the server and record its exit status.
bool ServerProcess::running() { return pid_ > 0 && !pollExit(); }

// A file that does not exist reads as empty, so the output can be asked for before start().
std::string ServerProcess::readFile(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ServerProcess::stdoutText() const { return readFile("stdout.txt"); }
std::string ServerProcess::stderrText() const { return readFile("stderr.txt"); }

std::string ServerProcess::describe() const {
    std::string s = "--- server stdout ---\n" + stdoutText() + "\n--- server stderr ---\n" + stderrText();
    if (usePty_) s += "\n--- terminal ---\n" + screenText();
    // Shown only if a call has already recorded the end; describe() is const and does not look for
    // itself.
    if (exitStatus_) s += "\n--- exit status " + std::to_string(*exitStatus_) + " ---";
    return s;
}

bool ServerProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything since the start of the run, so text printed before the call counts too.
    // A test waiting for a second occurrence of the same text cannot use this.
    auto found = [&] {
        return stdoutText().find(text) != std::string::npos || stderrText().find(text) != std::string::npos ||
               screenText().find(text) != std::string::npos;
    };
    for (;;) {
        const bool ended = pollExit();  // checked before reading, so the last read sees all output
        if (found()) return true;
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ServerProcess::waitUntilServing(uint16_t udpPort, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    client::UdpSocket sock("127.0.2.1");
    const client::Bytes ping{client::ptype::Ping};
    for (;;) {
        const bool ended = pollExit();
        // Sent anew in each round, because a datagram that arrives before the server has bound its
        // port is lost.
        sock.send("127.0.0.1", udpPort, ping);
        // A PONG to an earlier PING counts as well.
        while (auto reply = sock.recv(std::chrono::milliseconds(20))) {
            if (!reply->bytes.empty() && reply->bytes[0] == client::ptype::Pong) return true;
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    }
}

::testing::AssertionResult ServerProcess::waitForMetric(uint16_t metricsPort, const std::string& series,
                                                        const std::function<bool(double)>& pred,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<double> last;
    for (;;) {
        const bool ended = pollExit();
        if (auto text = scrapeMetrics(metricsPort)) {
            // A missing series gives NaN, and pred is called with it. Comparisons such as v >= 1
            // are then false and the wait goes on, but v != 0 would be true at once.
            last = sampleValue(*text, series);
            if (pred(*last)) return ::testing::AssertionSuccess();
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            auto failure = ::testing::AssertionFailure() << series;
            // Tells a wrong value from an endpoint that never answered; a failed scrape after a
            // good one leaves the last value in place.
            if (last) {
                failure << " was " << *last;
            } else {
                failure << ": the endpoint on port " << metricsPort << " never answered";
            }
            return failure << (ended ? " when the server ended" : " at the deadline");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool ServerProcess::writeStdin(std::string_view text) {
    // A pipe may take only part of the text, so the rest is offered again. With stdin closed the
    // loop does not run, and the result is true only for empty text.
    while (!text.empty() && stdinFd_ >= 0) {
        ssize_t w = ::write(stdinFd_, text.data(), text.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(w));
    }
    return text.empty();
}

void ServerProcess::stopScreenReader() {
    if (screenReader_.joinable()) {
        stopReader_.store(true);
        // The thread has to be gone before the descriptor is closed; otherwise it could read from
        // a closed number, or from another file that was given the same one.
        screenReader_.join();
    }
    if (ptyMaster_ >= 0) ::close(ptyMaster_);
    ptyMaster_ = -1;
}

// The bytes arrive as key presses and go through the terminal's line handling: in its default mode
// \x03 raises SIGINT and is not delivered as input.
bool ServerProcess::typeText(std::string_view text) {
    while (!text.empty() && ptyMaster_ >= 0) {
        ssize_t w = ::write(ptyMaster_, text.data(), text.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(w));
    }
    return text.empty();
}

std::string ServerProcess::screenText() const {
    std::lock_guard lock(screenMu_);
    return screen_;
}

// Returns the position just after the match, to be passed as `from` in the next wait so that the
// same text is not found twice. For "ready" found at 10 that is 10 + 5 = 15.
std::optional<size_t> ServerProcess::waitForScreen(std::string_view text, std::chrono::milliseconds timeout,
                                                   size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool ended = pollExit();
        if (ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the reader take the rest
        {
            std::lock_guard lock(screenMu_);
            // `from` may lie beyond what has been read so far; find() is then left out until the
            // screen has grown.
            if (from <= screen_.size()) {
                const size_t at = screen_.find(text, from);
                if (at != std::string::npos) return at + text.size();
            }
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The server sees end of input once this last write end is closed. Setting -1 makes a second call
// harmless, which the destructor and start() rely on.
void ServerProcess::closeStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

void ServerProcess::closeStdoutPipe() {
    if (stdoutReadFd_ >= 0) ::close(stdoutReadFd_);
    stdoutReadFd_ = -1;
}

void ServerProcess::signal(int sig) {
    // Goes to the server alone and not to its group. After reaping nothing is sent, because the
    // system may have given the pid to another process.
    if (pid_ > 0 && !exitStatus_) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pollExit()) {
        // A server that was never started gives nullopt at once, without waiting for the timeout.
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitStatus_;
}

namespace {

// Binding to port 0 lets the system pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the server can bind the port itself.
uint16_t freePort(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError("socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        // close() may change errno, and sysError() is to report the call that failed.
        int e = errno;
        ::close(fd);
        errno = e;
        throw sysError("bind/getsockname");
    }
    ::close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace

uint16_t ServerProcess::freeUdpPort() { return freePort(SOCK_DGRAM); }
uint16_t ServerProcess::freeTcpPort() { return freePort(SOCK_STREAM); }

std::string minimalConfig(uint16_t port, std::string_view extraServerFields, std::string_view logLevel) {
    // The fields are raw JSON put after the last server entry. The comma in front is added here,
    // so pass them without a leading or trailing one, for example "\"x\": 1".
    std::string extra = extraServerFields.empty() ? "" : ",\n    " + std::string(extraServerFields);
    return R"({
  "server": {
    "port": )" +
           std::to_string(port) + R"(,
    "bind_address": "127.0.0.1",
    "server_name": "Ostrel E2E",
    "max_users": 100,
    "public": false,
    "password_protected": false,
    "serverlist_interval": 60,
    "max_state_age": 15)" +
           extra + R"(
  },
  "timeouts": { "clientCheckInterval": 5, "clientTimeout": 30, "handshakeTimeout": 10 },
  "logging": { "logDir": "logs", "filename": "server.log", "maxSize": "10M", "maxFiles": "3", "level": ")" +
           std::string(logLevel) + R"(" },
  "validation": { "maxUsernameLength": 32, "maxRoomNameLength": 64, "allowedCharsRegex": "" }
}
)";
}

std::string withMetrics(std::string_view config, std::string_view listen) {
    // The section goes in right after the first brace and ends with a comma, so the configuration
    // must already have at least one entry.
    const size_t open = config.find('{');
    if (open == std::string_view::npos) throw std::invalid_argument("not a JSON object: " + std::string(config));
    return std::string(config.substr(0, open + 1)) + "\n  \"metrics\": {\"listen\": \"" + std::string(listen) +
           "\"}," + std::string(config.substr(open + 1));
}

std::string withMetrics(std::string_view config, uint16_t metricsPort) {
    return withMetrics(config, "127.0.0.1:" + std::to_string(metricsPort));
}

std::optional<std::string> scrapeMetrics(uint16_t port) {
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(2);
    http.set_read_timeout(5);
    auto res = http.Get("/metrics");
    // A refused connection, a timeout and any status but 200 all give nullopt, so waitForMetric()
    // can simply try again while the server is starting.
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
}

double sampleValue(const std::string& exposition, const std::string& series) {
    // The newline and the space make the whole series name match, so `up` does not find
    // `up_total`. In "\nup 1\n" the prefix is 4 characters long, the value starts at 4, the line
    // ends at 5, and stod gets "1".
    const std::string prefix = "\n" + series + " ";
    const size_t at = exposition.find(prefix);
    if (at == std::string::npos) return std::nan("");
    const size_t from = at + prefix.size();
    return std::stod(exposition.substr(from, exposition.find('\n', from) - from));
}

// The port is chosen first because both the configuration and the wait need it. The exception
// carries the server's output, as a caller gets no object to ask.
ListeningServer::ListeningServer() {
    port = ServerProcess::freeUdpPort();
    sp.writeConfig(minimalConfig(port));
    sp.start();
    if (!sp.waitUntilServing(port, std::chrono::seconds(20))) {
        throw std::runtime_error("server did not start:\n" + sp.describe());
    }
}

// SIGTERM lets the server shut down by itself, with up to 10s to do so. The result is not checked,
// so a test that cares about the exit status has to wait for it before this.
ListeningServer::~ListeningServer() {
    sp.signal(SIGTERM);
    sp.waitExit(std::chrono::seconds(10));
}

// Like ServerProcess::readFile(), a file that cannot be opened reads as empty text, so callers
// cannot tell the two apart.
std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace ostrel::e2e
