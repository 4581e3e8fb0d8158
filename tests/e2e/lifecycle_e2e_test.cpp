// The process's life from the outside: start-up banner, listening banner,
// the log file, shutdown on SIGTERM and SIGINT, and start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/wire_client.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::readTextFile;
using ostrel::e2e::ServerProcess;

namespace {

// Messages of the log lines in order ("YYYY-MM-DD HH:MM:SS LEVEL: message..." -> "LEVEL: message...").
std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The rotation task announces itself concurrently with the banner: leave it out.
        if (line.find("The daily log rotation mechanism has been activated") != std::string::npos) continue;
        if (line.size() > 20 && line[4] == '-' && line[13] == ':') out.push_back(line.substr(20));
    }
    return out;
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& want, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == want) return i;
    }
    return std::string::npos;
}

const std::string kRule(54, '=');

}  // namespace

TEST(Lifecycle, BannersLogFileAndShutdownOnSigterm) {
    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
    sp.writeConfig(minimalConfig(port));
    sp.start();
    ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();

    // The data directory exists, the log file too, readable by the owner alone.
    EXPECT_TRUE(std::filesystem::is_directory(sp.dir() / "data"));
    const auto logPath = sp.dir() / "logs" / "server.log";
    struct stat st {};
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(10s), 0) << sp.describe();
    const std::string out = sp.stdoutText();
    auto lines = logMessages(out);
    // Start-up banner, in order.
    size_t start = indexOf(lines, "INFO: Starting the Ostrel server version=0.97.1-beta");
    ASSERT_NE(start, std::string::npos) << sp.describe();
    EXPECT_EQ(lines[start - 1], "INFO: " + kRule);
    EXPECT_EQ(lines[start - 2], "INFO: ");
    EXPECT_EQ(lines[start + 1], "INFO: Logger configured level=INFO logDir=logs");
    EXPECT_EQ(lines[start + 2], "INFO: Data directory configured path=data");
    EXPECT_EQ(lines[start + 3], "INFO: " + kRule);
    EXPECT_EQ(lines[start + 4], "INFO: ");
    // Listening banner; without public_address only bind_address and public_server.
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    size_t listen = indexOf(lines, "INFO: \033[44m\033[97m THE SERVER IS LISTENING \033[0m", start);
    ASSERT_NE(listen, std::string::npos) << out;
    ASSERT_LT(listen + 4, lines.size()) << out;
    EXPECT_EQ(lines[listen + 1], "INFO: \033[44m\033[97m Network Status: \033[0m\033[44m\033[97m bind_address=" +
                                     bind + " public_server=false\033[0m");
    EXPECT_EQ(lines[listen + 2],
              "INFO: \033[44m\033[97m Protocol & Security: \033[0m\033[44m\033[97m protocol=6 min_protocol=5 "
              "password_protected=false\033[0m");
    EXPECT_EQ(lines[listen + 3],
              "INFO: \033[44m\033[97m Server Identity: \033[0m\033[44m\033[97m name=Ostrel E2E\033[0m");
    EXPECT_EQ(lines[listen + 4], "INFO: " + kRule);

    // Then the shutdown, in order.
    EXPECT_NE(out.find("\nInterrupt signal received...\n"), std::string::npos);
    size_t save = indexOf(lines, "INFO: Saving final server state...", listen);
    size_t down = indexOf(lines, "INFO: Shutting down the server...");
    size_t done = indexOf(lines, "INFO: The server has been safely shut down");
    ASSERT_NE(save, std::string::npos) << out;
    ASSERT_NE(down, std::string::npos) << out;
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_LT(save, down);
    EXPECT_LT(down, done);

    // The log file holds the same lines without colour codes around levels.
    auto fileLines = logMessages(readTextFile(logPath));
    EXPECT_NE(indexOf(fileLines, "INFO: Starting the Ostrel server version=0.97.1-beta"), std::string::npos);
    EXPECT_NE(indexOf(fileLines, "INFO: The server has been safely shut down"), std::string::npos);
}

TEST(Lifecycle, SigintShutsDownToo) {
    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
    sp.writeConfig(minimalConfig(port));
    sp.start();
    ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
    sp.signal(SIGINT);
    ASSERT_EQ(sp.waitExit(10s), 0) << sp.describe();
    EXPECT_NE(sp.stdoutText().find("The server has been safely shut down"), std::string::npos);
}

// Standard output is a file here, as under a service manager: nothing clears
// a terminal, so the clearing sequence never reaches the log.
TEST(Lifecycle, WithoutATerminalTheScreenIsNotCleared) {
    ServerProcess sp;
    sp.setEnv("TERM", "xterm");  // a terminal type that `clear` has a sequence for
    const uint16_t port = ServerProcess::freeUdpPort();
    sp.writeConfig(minimalConfig(port));
    sp.start();
    ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(10s), 0) << sp.describe();
    EXPECT_EQ(sp.stdoutText().find("\x1b[2J"), std::string::npos);
}

TEST(Lifecycle, PortInUseIsCritical) {
    ostrel::client::UdpSocket holder("127.0.0.1", 0);
    ServerProcess sp;
    sp.writeConfig(minimalConfig(holder.localPort()));
    sp.start();
    ASSERT_EQ(sp.waitExit(10s), 1) << sp.describe();
    EXPECT_NE(
        sp.stdoutText().find("The server encountered a critical error error=error while listening on UDP port: "),
        std::string::npos)
        << sp.describe();
}

TEST(Lifecycle, UncreatableLogDirIsReportedAndTheServerRuns) {
    ServerProcess sp;
    sp.writeFile("blocker", "a plain file");
    const uint16_t port = ServerProcess::freeUdpPort();
    std::string cfg = minimalConfig(port);
    auto pos = cfg.find("\"logDir\": \"logs\"");
    ASSERT_NE(pos, std::string::npos);
    cfg.replace(pos, std::string("\"logDir\": \"logs\"").size(), "\"logDir\": \"blocker/logs\"");
    sp.writeConfig(cfg);
    sp.start();
    ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(10s), 0);
    EXPECT_NE(sp.stderrText().find("ERROR The log directory could not be created error="), std::string::npos)
        << sp.describe();
}

// The identity key is made at every start and kept nowhere: a restart in the
// same directory, with the vault and the database of the first run in data/,
// presents another key.
TEST(Lifecycle, IdentityKeyDiffersBetweenRuns) {
    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
    sp.writeConfig(minimalConfig(port));
    std::string keys[2];
    for (auto& key : keys) {
        sp.start();
        ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
        ostrel::client::UdpSocket sock("127.0.0.1", 0);
        const uint8_t unknown[] = {254, 0x12, 0x34, 0, 0, 0};
        sock.send("127.0.0.1", port, unknown);
        auto reply = sock.recv(5s);
        ASSERT_TRUE(reply.has_value());
        auto pkt = ostrel::client::parseClear(reply->bytes);
        ASSERT_TRUE(pkt && pkt->type == 8);
        auto json = ostrel::client::parseJson(pkt->payload);
        ASSERT_TRUE(json);
        key = (*json)["new_identity"].get<std::string>();
        EXPECT_EQ(ostrel::client::base64Decode(key)->size(), 32u);
        sp.signal(SIGTERM);
        ASSERT_EQ(sp.waitExit(10s), 0);
        // The second start finds what the first one stored.
        ASSERT_TRUE(std::filesystem::exists(sp.dir() / "data" / "vault.bin"));
        ASSERT_TRUE(std::filesystem::exists(sp.dir() / "data" / "server_state.db"));
    }
    EXPECT_NE(keys[0], keys[1]);
}
