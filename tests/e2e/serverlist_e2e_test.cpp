// The server list and the real process: the installation settings from the
// environment, the announcement at start-up, the unregistration between the
// shutdown's lines, and a list that never answers (the real 10 s limit).
#include <gtest/gtest.h>
#include <signal.h>

#include "client/wire_client.h"
#include "e2e/server_process.h"
#include "unit/serverlist_service.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::UdpSocket;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::readTextFile;
using ostrel::e2e::ServerProcess;

namespace {

constexpr const char* kToken = "E2eTokenE2eTokenE2eToken";

void pointAt(ServerProcess& sp, const std::string& baseUrl, const ostrel::test_support::ServerListService& service) {
    sp.setEnv("OSTREL_SERVERLIST_URL", baseUrl);
    sp.setEnv("OSTREL_SERVERLIST_TOKEN", kToken);
    sp.setEnv("OSTREL_SERVERLIST_ROOT_KEY", service.rootKeyB64());
    sp.setEnv("OSTREL_SERVERLIST_CA_FILE", service.caFile().string());
}

// Starts the server with the extra "server" members, aimed at baseUrl with
// the service's root key and CA file; returns its port once it answers. With
// metricsPort, the metrics endpoint listens there.
uint16_t startAimedAt(ServerProcess& sp, std::string_view extraServerFields, const std::string& baseUrl,
                      const ostrel::test_support::ServerListService& service, uint16_t metricsPort = 0) {
    const uint16_t port = ServerProcess::freeUdpPort();
    const std::string config = minimalConfig(port, extraServerFields);
    sp.writeConfig(metricsPort ? ostrel::e2e::withMetrics(config, metricsPort) : config);
    pointAt(sp, baseUrl, service);
    sp.start();
    EXPECT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
    return port;
}

size_t posOf(const std::string& text, const std::string& needle) {
    const size_t p = text.find(needle);
    EXPECT_NE(p, std::string::npos) << needle;
    return p;
}

}  // namespace

TEST(ServerListProcess, AnnouncesAtStartAndUnregistersBetweenTheShutdownLines) {
    ostrel::test_support::ServerListService service;
    ServerProcess sp;
    const uint16_t metricsPort = ServerProcess::freeTcpPort();
    const uint16_t port = startAimedAt(sp, R"("public": true, "public_address": "203.0.113.5")", service.baseUrl(),
                                       service, metricsPort);
    // The announcement's reply has been verified.
    ASSERT_TRUE(sp.waitForMetric(
        metricsPort, R"(ostrel_serverlist_announcements_total{result="success"})", [](double n) { return n == 1; },
        20s))
        << sp.describe();
    EXPECT_TRUE(
        sp.waitForOutput("ServerList: server successfully registered (heartbeat) status=200 total_successes=1", 10s))
        << sp.describe();
    const auto announce = service.requests().at(0);
    EXPECT_EQ(announce.path, "/announce");
    EXPECT_EQ(announce.field("ip"), "203.0.113.5");
    EXPECT_EQ(announce.field("port"), std::to_string(port));
    EXPECT_EQ(announce.field("name"), "Ostrel E2E");

    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(15s), 0) << sp.describe();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/delete");
    EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kToken);

    const std::string out = sp.stdoutText();
    const size_t saving = posOf(out, "INFO: Saving final server state...");
    const size_t shutting = posOf(out, "INFO: Shutting down the server...");
    const size_t attempt = posOf(out, "INFO: ServerList: Attempting to unregister server...");
    const size_t done = posOf(out, "INFO: ServerList: server successfully unregistered (clean shutdown)");
    const size_t last = posOf(out, "INFO: The server has been safely shut down");
    EXPECT_LT(saving, shutting);
    EXPECT_LT(shutting, attempt);
    EXPECT_LT(attempt, done);
    EXPECT_LT(done, last);
    EXPECT_EQ(out.find(kToken), std::string::npos);
    EXPECT_EQ(readTextFile(sp.dir() / "logs" / "server.log").find(kToken), std::string::npos);
}

TEST(ServerListProcess, AServerThatIsNotPublicNeverCallsTheListThroughStartAndShutdown) {
    ostrel::test_support::ServerListService service;
    ServerProcess sp;
    startAimedAt(sp, R"("public": false, "serverlist_interval": 1)", service.baseUrl(), service);
    std::this_thread::sleep_for(1500ms);  // past the first ticks
    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(15s), 0) << sp.describe();
    EXPECT_EQ(service.count(), 0u);
    EXPECT_EQ(sp.stdoutText().find("ServerList"), std::string::npos) << sp.stdoutText();
}

TEST(ServerListProcess, AListThatNeverAnswersDelaysOnlyTheShutdownByAtMostTenSeconds) {
    ostrel::test_support::ServerListService service;  // for its CA file and root key only
    ostrel::test_support::SilentListener silent;
    ServerProcess sp;
    const uint16_t port = startAimedAt(sp, R"("public": true, "serverlist_interval": 1)", silent.baseUrl(), service);

    // Announcements hang on the list; discovery pings are still answered at once.
    std::this_thread::sleep_for(1500ms);
    UdpSocket sock("127.0.0.1");
    sock.send("127.0.0.1", port, Bytes{152});
    const auto pong = sock.recv(1s);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->bytes.at(0), 153);

    const auto t0 = std::chrono::steady_clock::now();
    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(20s), 0) << sp.describe();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 13s);
    const std::string out = sp.stdoutText();
    EXPECT_NE(out.find("ServerList: Attempting to unregister server..."), std::string::npos);
    EXPECT_EQ(out.find("ServerList: server successfully unregistered"), std::string::npos);
    // The announcement abandoned by the shutdown leaves no line either.
    EXPECT_EQ(out.find("ServerList: no connection to server list"), std::string::npos) << out;
}
