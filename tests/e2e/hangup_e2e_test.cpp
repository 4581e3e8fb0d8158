// SIGHUP (the terminal or the SSH session went away) ends the server like
// SIGTERM, with the final save; started under nohup, the server ignores it.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "client/test_client.h"
#include "e2e/room_clients.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::TestClient;
namespace ptype = ostrel::client::ptype;
using ostrel::e2e::ServerProcess;

namespace {

constexpr auto kListenBound = 20s;
constexpr auto kExitBound = 10s;
constexpr auto kJoinBound = 20s;

// A listening server in its own directory with one client joined to a room.
class HangupE2E : public ::testing::Test {
protected:
    void startWithAJoinedClient() {
        sp.writeConfig(ostrel::e2e::minimalConfig(port));
        sp.start();
        ASSERT_TRUE(sp.waitUntilServing(port, kListenBound)) << sp.describe();
        std::string error;
        client = ostrel::e2e::joinSynced(port, "anna", "hangup-room", kJoinBound, error);
        ASSERT_TRUE(client) << error << "\n" << sp.describe();
    }

    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
    std::unique_ptr<TestClient> client;
};

TEST_F(HangupE2E, HangupSavesAndShutsDownLikeSigterm) {
    ASSERT_NO_FATAL_FAILURE(startWithAJoinedClient());
    sp.signal(SIGHUP);
    ASSERT_EQ(sp.waitExit(kExitBound), 0) << sp.describe();
    const std::string out = sp.stdoutText();
    EXPECT_NE(out.find("\nInterrupt signal received...\n"), std::string::npos) << out;
    const size_t save = out.find("Saving final server state...");
    const size_t done = out.find("The server has been safely shut down");
    ASSERT_NE(save, std::string::npos) << out;
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_LT(save, done);

    sp.start();
    ASSERT_TRUE(sp.waitUntilServing(port, kListenBound)) << sp.describe();
    EXPECT_TRUE(sp.waitForOutput("State restoration complete rooms=1 clients=1", kListenBound)) << sp.describe();
    // The saved session goes on: the member's heartbeat is answered.
    ASSERT_TRUE(client->sendEncryptedRaw(ptype::Heartbeat));
    EXPECT_TRUE(client->waitFor(ptype::HeartbeatAck, 5s)) << sp.describe();
    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(kExitBound), 0) << sp.describe();
}

// nohup hands the server SIGHUP ignored: the operator asked it to outlive the
// terminal, so it keeps serving.
TEST_F(HangupE2E, StartedUnderNohupAHangupIsIgnored) {
    sp.startIgnoringHangup();
    ASSERT_NO_FATAL_FAILURE(startWithAJoinedClient());
    sp.signal(SIGHUP);
    // A round trip after the signal: a server that took it would be shutting
    // down by then (its watcher thread wakes at once).
    ASSERT_TRUE(client->sendEncryptedRaw(ptype::Heartbeat));
    ASSERT_TRUE(client->waitFor(ptype::HeartbeatAck, 5s)) << sp.describe();
    EXPECT_TRUE(sp.running());
    EXPECT_EQ(sp.stdoutText().find("Interrupt signal received"), std::string::npos) << sp.describe();

    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(kExitBound), 0) << sp.describe();
    EXPECT_NE(sp.stdoutText().find("The server has been safely shut down"), std::string::npos) << sp.describe();
}

}  // namespace
