#pragma once
// Runs the real ostrel-server binary for end-to-end tests.
//
// Each ServerProcess owns a fresh temporary working directory. Write the files
// the server should find there (config.json), then start() it: the child runs
// in that directory with standard output and standard error going to files in
// it ("stdout.txt", "stderr.txt") and standard input from a pipe the test
// holds (the console ends the server when its input ends, so the pipe stays
// open until closeStdin() or destruction). The child gets TERM=dumb and its
// own process group; it is also killed if the thread that started it exits.
// pipeStdout() replaces the file for standard output by a pipe whose read end
// the test holds, so that a test can close it under the running server.
// usePty() runs the server on a pseudo-terminal instead, as an operator would:
// standard input, output and error are the terminal (80x24, its controlling
// terminal in a session of its own), the test types with typeText() and reads
// the screen with screenText(); a thread of the test keeps reading the screen
// so the server never waits for it.
// The destructor kills the whole group (SIGKILL) if the server is still
// running and removes the directory (set OSTREL_E2E_KEEP=1 to keep it).
//
//   ostrel::e2e::ServerProcess sp;
//   const uint16_t port = ostrel::e2e::ServerProcess::freeUdpPort();
//   sp.writeConfig(ostrel::e2e::minimalConfig(port));
//   sp.start();
//   ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
//   sp.signal(SIGTERM);
//   EXPECT_EQ(sp.waitExit(10s), 0);
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::e2e {

class ServerProcess {
public:
    ServerProcess();  // creates the temporary directory; starts nothing
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // Writes a file relative to the working directory (parents created).
    void writeFile(const std::filesystem::path& relPath, std::string_view text);
    void writeConfig(std::string_view json) { writeFile("config.json", json); }

    // Sets or overrides an environment variable of the child (TERM=dumb by default).
    void setEnv(std::string name, std::string value);

    // Before start(): the child's standard output becomes the write end of a
    // pipe instead of "stdout.txt" (stdoutText() then stays empty). The test
    // holds the read end and reads nothing from it; the pipe takes 64 KiB.
    void pipeStdout() { pipeStdout_ = true; }
    // Closes the read end: the server's later writes to standard output fail
    // with EPIPE (or end it with SIGPIPE if it does not ignore that signal).
    void closeStdoutPipe();

    // Before start(): standard input from /dev/null instead of the pipe.
    void stdinFromDevNull() { devNullStdin_ = true; }
    // Before start(): the child starts with SIGHUP ignored, as under nohup
    // (otherwise every signal starts with its default action).
    void startIgnoringHangup() { ignoreHangup_ = true; }
    // Before start(): run on a pseudo-terminal (see above).
    void usePty() { usePty_ = true; }
    // The terminal's controlling side (-1 without usePty()); tcgetattr() on it
    // reads the terminal's settings.
    int ptyMaster() const { return ptyMaster_; }
    // Sends keys to the terminal.
    bool typeText(std::string_view text);
    // Everything the server wrote to the terminal so far.
    std::string screenText() const;
    // Waits until the screen, from byte `from` on, contains the text; returns
    // the position just after it, or nullopt at the deadline (or once the
    // process has ended without writing it).
    std::optional<size_t> waitForScreen(std::string_view text, std::chrono::milliseconds timeout, size_t from = 0);

    // Starts the binary (OSTREL_SERVER_BIN) with the given arguments. Throws
    // std::runtime_error if it cannot be started or is still running. After the
    // server has ended it can be started again in the same directory (its
    // files stay; "stdout.txt" and "stderr.txt" start empty).
    void start(std::vector<std::string> args = {});

    pid_t pid() const { return pid_; }

    // True while the process has not exited.
    bool running();

    // Polls standard output and standard error until one of them contains the
    // text. Returns false at the deadline, or as soon as the process has exited
    // without writing it.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

    // Sends a discovery PING to 127.0.0.1:udpPort every 20 ms until a PONG
    // comes back: the server then reads and answers datagrams (the socket is
    // bound, the periodic tasks and the console have been started). The PINGs
    // come from 127.0.2.1, an address no test sends from, so that they share
    // no rate-limit window with a test's own datagrams. Returns false at the
    // deadline, or as soon as the process has exited.
    bool waitUntilServing(uint16_t udpPort, std::chrono::milliseconds timeout);

    // Reads the metrics endpoint on 127.0.0.1:metricsPort (see withMetrics)
    // until the value of the sample `series` (name and labels as exposed, e.g.
    // R"(ostrel_handshakes_refused_total{reason="server_full"})") satisfies
    // pred. Fails at the deadline, or as soon as the process has exited, with
    // the last value read.
    ::testing::AssertionResult waitForMetric(uint16_t metricsPort, const std::string& series,
                                             const std::function<bool(double)>& pred,
                                             std::chrono::milliseconds timeout);

    std::string stdoutText() const;
    std::string stderrText() const;
    // Both outputs, labelled, for assertion messages.
    std::string describe() const;

    // Sends text to the server's standard input (the console).
    bool writeStdin(std::string_view text);
    void closeStdin();

    // Sends a signal to the server process.
    void signal(int sig);

    // Waits for the process to end. Returns its exit status (128 + the signal
    // number if it was killed by a signal), or nullopt at the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

    // A UDP port on 127.0.0.1 that was free a moment ago (bind to port 0, read it, close).
    static uint16_t freeUdpPort();
    // The same for TCP (for the metrics endpoint).
    static uint16_t freeTcpPort();

private:
    std::string readFile(const char* name) const;
    bool pollExit();  // reaps the child if it has ended
    void killGroupAndReap();
    void stopScreenReader();

    std::filesystem::path dir_;
    std::vector<std::pair<std::string, std::string>> env_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    bool pipeStdout_ = false;
    int stdoutReadFd_ = -1;
    std::optional<int> exitStatus_;
    bool usePty_ = false;
    bool devNullStdin_ = false;
    bool ignoreHangup_ = false;
    int ptyMaster_ = -1;
    std::thread screenReader_;
    std::atomic<bool> stopReader_{false};
    mutable std::mutex screenMu_;
    std::string screen_;
};

// How often `what` stands in `text` (overlapping places count).
inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The whole content of a file ("" when it cannot be read).
std::string readTextFile(const std::filesystem::path& path);

// A valid configuration text: the given port on 127.0.0.1, a valid server name,
// max_users 100, no password, not public, clientCheckInterval 5, clientTimeout 30,
// and the log directory "logs" relative to the working directory (so inside the
// temporary directory). extraServerFields is inserted into the "server" object
// as JSON members, e.g. R"("password_protected": true, "password_hash": "...")";
// a key given there replaces the default of the same name (the later key wins).
// logLevel is the logging "level" text.
std::string minimalConfig(uint16_t port, std::string_view extraServerFields = {},
                          std::string_view logLevel = "INFO");

// The configuration text with a "metrics" section whose "listen" is the given
// text, e.g. withMetrics(minimalConfig(port), metricsPort).
std::string withMetrics(std::string_view config, std::string_view listen);
// The endpoint on 127.0.0.1:metricsPort.
std::string withMetrics(std::string_view config, uint16_t metricsPort);

// One GET /metrics on 127.0.0.1:port; nullopt unless it is answered with 200.
std::optional<std::string> scrapeMetrics(uint16_t port);

// The value of one sample ("name{labels} value") in an exposition text; NaN when absent.
double sampleValue(const std::string& exposition, const std::string& series);

// A server started with minimalConfig on a free port, answering PINGs once
// constructed (throws otherwise), stopped with SIGTERM when destroyed.
struct ListeningServer {
    ServerProcess sp;
    uint16_t port = 0;
    ListeningServer();
    ~ListeningServer();
};

}  // namespace ostrel::e2e
