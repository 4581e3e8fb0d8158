// The log pipeline of the real binary when its standard output goes away
// (`ostrel-server | head` after head has exited).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "client/wire_client.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::UdpSocket;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::readTextFile;
using ostrel::e2e::ServerProcess;

namespace {

size_t countOccurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

template <class Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

}  // namespace

TEST(ClosedStandardOutput, ServerKeepsAnsweringAndLoggingToItsFileAndStopsCleanly) {
    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
    // At DEBUG every PING is logged, so each one is also written to the closed console.
    sp.writeConfig(minimalConfig(port, {}, "DEBUG"));
    sp.pipeStdout();
    sp.start();
    const auto logFile = sp.dir() / "logs" / "server.log";
    ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();

    sp.closeStdoutPipe();
    // The lines of this test's own PINGs (not those of the wait above).
    const std::string ping = "Public PING request from=127.0.0.5:";
    const size_t before = countOccurrences(readTextFile(logFile), ping);
    UdpSocket sock("127.0.0.5");
    constexpr size_t kPings = 5;
    for (size_t i = 0; i < kPings; ++i) {
        ASSERT_TRUE(sock.send("127.0.0.1", port, Bytes{152}));
        auto reply = sock.recv(5s);
        ASSERT_TRUE(reply.has_value()) << "no PONG to ping " << i << "\n" << sp.describe();
        ASSERT_FALSE(reply->bytes.empty());
        EXPECT_EQ(reply->bytes[0], 153);
    }
    // The console gets each line before the file does: once the file holds
    // them all, the writes to the closed output have been made.
    ASSERT_TRUE(pollUntil([&] { return countOccurrences(readTextFile(logFile), ping) >= before + kPings; }, 20s))
        << readTextFile(logFile);
    ASSERT_TRUE(sock.send("127.0.0.1", port, Bytes{152}));
    EXPECT_TRUE(sock.recv(5s).has_value()) << sp.describe();
    EXPECT_TRUE(sp.running());

    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(20s), std::optional<int>(0)) << sp.describe();
    // The last line was queued just before the process ended: the shutdown flushed it.
    EXPECT_NE(readTextFile(logFile).find("The server has been safely shut down"), std::string::npos);
}
