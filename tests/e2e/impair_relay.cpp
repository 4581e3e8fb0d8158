#include "e2e/impair_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace ostrel::e2e {

namespace {

// The first line the child writes, within the bound; "" otherwise.
std::string readFirstLine(int fd, std::chrono::milliseconds bound) {
    std::string line;
    // Fixed once, so a child that trickles out bytes cannot stretch the bound; each pass polls
    // only for the time left.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll both loop back, and the deadline check above decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file means the child closed its stdout before finishing a line, so there is no
        // point waiting out the bound.
        if (n <= 0) return "";
        line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

uint16_t portOf(const std::string& hostPort) {
    const size_t colon = hostPort.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)));
}

}  // namespace

// On success the caller owns both the read end in outFd and the child, which it must reap with
// waitpid. An empty stderrFile leaves the child on the parent's stderr.
pid_t spawnWithStdoutPipe(std::vector<std::string> args, int& outFd, const std::string& stderrFile) {
    int out[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copy on stdout does not
    // inherit the flag and survives. A stray write end held elsewhere would delay end of file for
    // the reader.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!stderrFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    std::vector<char*> argv;
    // The pointers borrow from args, which is a by-value copy and outlives the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a usable path.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    outFd = out[0];
    return pid;
}

ImpairRelay::ImpairRelay(uint16_t serverPort, uint64_t seed, const std::string& bothSpec,
                         const std::vector<std::string>& moreArgs)
    : seed_(seed) {
    std::vector<std::string> args = {OSTREL_IMPAIR_BIN,    "--server",    "127.0.0.1:" + std::to_string(serverPort),
                                     "--control",          "127.0.0.1:0", "--seed",
                                     std::to_string(seed), "--both",      bothSpec};
    args.insert(args.end(), moreArgs.begin(), moreArgs.end());
    int out = -1;
    pid_ = spawnWithStdoutPipe(std::move(args), out);
    // "ostrel-impair: listen H:P control H:P server H:P seed N"
    const std::string banner = readFirstLine(out, std::chrono::seconds(10));
    ::close(out);
    std::istringstream words(banner);
    std::string w, listen, control;
    while (words >> w) {
        if (w == "listen") words >> listen;
        if (w == "control") words >> control;
    }
    port_ = portOf(listen);
    controlPort_ = portOf(control);
    // A timeout or early exit also lands here through an empty banner. The destructor does not run
    // when a constructor throws, so the child is killed and reaped by hand.
    if (port_ == 0 || controlPort_ == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("ostrel-impair did not report its ports: " + banner);
    }
}

ImpairRelay::~ImpairRelay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Gives nullopt if the send fails or no reply comes within two seconds. Trailing newlines are
// stripped so that callers can compare the reply exactly.
std::optional<std::string> ImpairRelay::command(const std::string& text) {
    if (!control_.send("127.0.0.1", controlPort_, client::toBytes(text))) return std::nullopt;
    auto reply = control_.recv(std::chrono::seconds(2));
    if (!reply) return std::nullopt;
    std::string line = client::toString(reply->bytes);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

bool ImpairRelay::set(const std::string& direction, const std::string& spec) {
    // An empty optional never equals "OK", so a lost reply counts as failure just like a refusal.
    return command("set " + direction + " " + spec) == std::optional<std::string>("OK");
}

nlohmann::json ImpairRelay::stats() {
    auto reply = command("stats");
    if (!reply) return nlohmann::json::object();
    // With exceptions turned off, bad JSON comes back as a discarded value, so callers get an
    // empty object both for that and for no reply.
    auto j = nlohmann::json::parse(*reply, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace ostrel::e2e
