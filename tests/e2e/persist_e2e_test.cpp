// Persistence seen from outside: the real binary saves at SIGTERM, restores at
// its next start and its clients carry on without a handshake; a SIGKILL in
// the middle of a burst of saves loses no committed save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/test_client.h"
#include "e2e/room_clients.h"
#include "e2e/server_process.h"
#include "e2e/state_db.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::Packet;
using ostrel::client::TestClient;
namespace ptype = ostrel::client::ptype;
using ostrel::e2e::integrityCheck;
using ostrel::e2e::occurrences;
using ostrel::e2e::ServerProcess;

namespace {

constexpr auto kJoinBound = 20s;
constexpr auto kQuiet = 700ms;

// The sealed row of the one stored room, read with a connection of the test's
// own (empty when there is none or the file cannot be read).
Bytes storedRoomRow(const std::filesystem::path& db) {
    Bytes out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 200);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT data_encrypted FROM rooms", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
            out.assign(p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// A server in its own directory, listening on a port of its own from the start of each test.
class PersistE2E : public ::testing::Test {
protected:
    void SetUp() override {
        sp.writeConfig(ostrel::e2e::minimalConfig(port));
        startListening();
    }
    // Starts the server (again) in the same directory and waits until it answers.
    void startListening() {
        sp.start();
        ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
    }
    // Waits for the line that ends the restore at start-up (the lines before
    // it are written by then); returns the output so far.
    std::string restoredOutput(const std::string& counts) {
        EXPECT_TRUE(sp.waitForOutput("State restoration complete " + counts, 20s)) << sp.describe();
        return sp.stdoutText();
    }
    std::unique_ptr<TestClient> joined(const std::string& name, const std::string& room) {
        std::string error;
        auto c = ostrel::e2e::joinSynced(port, name, room, kJoinBound, error);
        if (!c) ADD_FAILURE() << error << "\n" << sp.describe();
        return c;
    }

    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
};

TEST_F(PersistE2E, MembersCarryOnAfterARestartWithoutAHandshake) {
    const std::string firstRun = restoredOutput("rooms=0 clients=0");
    EXPECT_EQ(occurrences(firstRun, "Generating new Identity Vault..."), 1u) << firstRun;
    struct stat st {};
    ASSERT_EQ(::stat((sp.dir() / "data" / "vault.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto anna = joined("anna", "persist-room");
    auto bert = joined("bert", "persist-room");
    ASSERT_TRUE(anna && bert);
    ostrel::e2e::settle({anna.get(), bert.get()}, kQuiet);
    // A heartbeat of the old run, to be sent again after the restart.
    const Bytes oldHeartbeat = anna->session().seal(ptype::Heartbeat);
    ASSERT_TRUE(anna->sendDatagram(oldHeartbeat));
    ASSERT_TRUE(anna->waitFor(ptype::HeartbeatAck, 5s));
    ostrel::e2e::settle({anna.get(), bert.get()}, kQuiet);
    const uint64_t annaLast = anna->session().lastInboundSeq();
    const uint64_t bertLast = bert->session().lastInboundSeq();

    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(10s), 0) << sp.describe();

    ASSERT_NO_FATAL_FAILURE(startListening());
    const std::string secondRun = restoredOutput("rooms=1 clients=2");
    EXPECT_EQ(occurrences(secondRun, "Generating new Identity Vault..."), 0u) << secondRun;

    // The old datagram is a repeat for the restored window: no answer.
    ASSERT_TRUE(anna->sendDatagram(oldHeartbeat));
    for (const Packet& p : anna->drain(kQuiet)) EXPECT_NE(p.type, ptype::HeartbeatAck) << "a repeat was answered";

    // The session goes on: the answer's counter lies past the saved one by
    // the restore's jump (at least 2^40).
    ASSERT_TRUE(anna->sendEncryptedRaw(ptype::Heartbeat));
    auto ack = anna->waitFor(ptype::HeartbeatAck, 5s);
    ASSERT_TRUE(ack) << sp.describe();
    EXPECT_TRUE(ack->accepted);
    EXPECT_GT(ack->seq, annaLast + (uint64_t{1} << 40));

    // And the two restored members hear each other.
    ASSERT_TRUE(bert->sendInner(Bytes{ptype::Audio, 0, 0, 'h', 'i'}));
    auto heard =
        anna->waitFor([](const Packet& q) { return q.encrypted && q.accepted && q.type == ptype::Audio; }, 5s);
    ASSERT_TRUE(heard) << sp.describe();
    EXPECT_EQ(heard->payload,
              (Bytes{static_cast<uint8_t>(bert->uid() >> 8), static_cast<uint8_t>(bert->uid()), 'h', 'i'}));
    EXPECT_EQ(heard->seq, ack->seq + 1);
    ASSERT_TRUE(anna->sendInner(Bytes{ptype::Audio, 0, 0, 'y', 'o'}));
    auto back =
        bert->waitFor([](const Packet& q) { return q.encrypted && q.accepted && q.type == ptype::Audio; }, 5s);
    ASSERT_TRUE(back) << sp.describe();
    EXPECT_GT(back->seq, bertLast + (uint64_t{1} << 40));

    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(10s), 0);
}

TEST_F(PersistE2E, KillDuringABurstOfSavesLosesNoCommittedSave) {
    auto anna = joined("anna", "burst-room");
    ASSERT_TRUE(anna);
    const auto db = sp.dir() / "data" / "server_state.db";

    // Every share-token request saves the state. While the requests come, a
    // reader of its own notes each committed version of the room's row.
    std::vector<Bytes> seen;
    auto look = [&] {
        Bytes row = storedRoomRow(db);
        if (!row.empty() && (seen.empty() || seen.back() != row)) seen.push_back(std::move(row));
    };
    // The kill comes once a few saves were seen, with more requests just sent
    // (bounded, and below the 300 datagrams a second one address may send).
    auto request = [&, i = 0]() mutable {
        return anna->sendEncrypted(ptype::ShareTokenRequest, {{"transactionId", "burst-" + std::to_string(i++)}});
    };
    // Saves run at the lowest priority: on a loaded machine they may take a
    // while, so the requests go on (paced) until three were seen.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (int sent = 1; seen.size() < 3 && std::chrono::steady_clock::now() < limit; ++sent) {
        ASSERT_TRUE(request());
        if (sent % 5 == 0) look();
        std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(request());
    sp.signal(SIGKILL);
    for (int i = 0; i < 10; ++i) request();
    ASSERT_EQ(sp.waitExit(10s), 128 + SIGKILL);
    // At least two, or "never an older one" below compares with nothing.
    ASSERT_GE(seen.size(), 2u) << "saves seen during the burst: " << seen.size();

    // The file opens whole, and holds the last save seen committed or a later
    // one: never an older one.
    EXPECT_EQ(integrityCheck(db), "ok");
    const Bytes after = storedRoomRow(db);
    ASSERT_FALSE(after.empty());
    const auto older = std::find(seen.begin(), seen.end() - 1, after);
    EXPECT_EQ(older, seen.end() - 1) << "the database went back to save " << (older - seen.begin()) << " of "
                                     << seen.size();

    // The next start restores it in full.
    ASSERT_NO_FATAL_FAILURE(startListening());
    const std::string out = restoredOutput("rooms=1 clients=1");
    EXPECT_EQ(out.find("Failed to decrypt room data"), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed to unmarshal room data"), std::string::npos) << out;
    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(10s), 0);
}

// A final save that fails (here: a table dropped under the running server,
// as a broken disk would make the write fail) is reported, and the exit
// status says so.
TEST_F(PersistE2E, AFailedFinalSaveEndsWithStatusOne) {
    auto anna = joined("anna", "doomed-room");
    ASSERT_TRUE(anna);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((sp.dir() / "data" / "server_state.db").c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    EXPECT_EQ(sqlite3_exec(h, "DROP TABLE metadata", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    sp.signal(SIGTERM);
    ASSERT_EQ(sp.waitExit(15s), 1) << sp.describe();
    const std::string out = sp.stdoutText();
    EXPECT_NE(out.find("The final state save failed: the server exits with status 1"), std::string::npos) << out;
    EXPECT_NE(out.find("The server has been safely shut down"), std::string::npos) << out;
}

TEST(PersistStartE2E, AVaultThatCannotBeReadStopsTheStart) {
    ServerProcess sp;
    sp.writeConfig(ostrel::e2e::minimalConfig(ServerProcess::freeUdpPort()));
    std::filesystem::create_directories(sp.dir() / "data" / "vault.bin");
    sp.start();
    ASSERT_EQ(sp.waitExit(10s), 1) << sp.describe();
    const std::string out = sp.stdoutText();
    EXPECT_NE(out.find("Failed to initialize SQLite persistence error=failed to derive encryption key: vault "
                       "data/vault.bin is not a regular file: it is a directory"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("THE SERVER IS LISTENING"), std::string::npos);
}

}  // namespace
