// Reliable sender and room admission on a Server instance without a socket
// (datagrams go nowhere); outcomes are read from the registries and the log.
#include <gtest/gtest.h>

#include "capture_log.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "crypto/password.h"
#include "delivery/reliable_sender.h"
#include "handshake/handshake_entry.h"
#include "rooms/list_sync.h"
#include "rooms/room.h"
#include "rooms/room_worker.h"
#include "rooms/tokens_util.h"
#include "server/server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

using test_support::attr;
using test_support::CaptureHandler;
using test_support::pollUntil;

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        capture = std::make_shared<CaptureHandler>();
        runtime = std::make_shared<Runtime>(2, 2);
        runtime->start();
        server = Server::NewServer(Config{}, std::make_shared<Logger>(capture), runtime);
    }
    void TearDown() override {
        runtime->stop();
        // Rooms and pending entries own channels of the io context: release
        // them while it still exists (the server owns the last reference to it).
        {
            std::unique_lock lock(server->roomsMutex);
            server->rooms.clear();
        }
        {
            std::lock_guard lock(server->pendingAcksMutex);
            server->pendingAcks.clear();
        }
        runtime.reset();
        server.reset();
    }

    std::shared_ptr<Client> registerMember(uint16_t uid, const std::string& name) {
        auto c = std::make_shared<Client>();
        c->UID = uid;
        c->Username = name;
        c->RemoteAddr.store(UdpAddr{0x7f000001, 9});
        c->Session.SessionKey.assign(32, 7);
        c->ListSynced.store(true);
        std::unique_lock lock(server->clientsMutex);
        server->clients[uid] = c;
        return c;
    }
    std::future<bool> startSend(std::shared_ptr<Client> member, const std::string& txId) {
        return asio::co_spawn(runtime->io(),
                              server->sendPacketReliably(std::move(member), wire::PacketType::SHARE_TOKEN_RESPONSE,
                                                         std::string(R"({"token":"t"})"), txId),
                              asio::use_future);
    }
    bool pending(const std::string& txId) {
        std::lock_guard lock(server->pendingAcksMutex);
        return server->pendingAcks.count(txId) != 0;
    }
    void ack(const std::string& body) {
        std::string pkt = std::string(1, static_cast<char>(wire::PacketType::ACK)) + body;
        server->handleGenericAck(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), UdpAddr{0x7f000001, 9});
    }

    std::shared_ptr<HandshakeEntry> entryFor(const std::string& user, const std::string& room,
                                             const std::string& password, uint16_t port = 5000) {
        auto e = std::make_shared<HandshakeEntry>();
        auto uid = server->uidManager.get();
        EXPECT_TRUE(uid.ok());
        e->UID = *uid;
        e->Username = user;
        e->RoomName = room;
        e->RoomPassword = password;
        e->ClientAddr = UdpAddr{0x7f000001, port};
        e->PublicKey = "PUB-" + user;
        e->Session.SessionKey.assign(32, 3);
        e->Status = HandshakeStatus::WaitingAck;
        return e;
    }
    std::shared_ptr<Room> roomNamed(const std::string& name) {
        std::shared_lock lock(server->roomsMutex);
        for (auto& [uid, r] : server->rooms) {
            if (r->RoomName == name) return r;
        }
        return nullptr;
    }
    size_t roomCount() {
        std::shared_lock lock(server->roomsMutex);
        return server->rooms.size();
    }
    // Admission is complete once the join event is queued (its last step).
    bool waitAdmitted(uint16_t uid) {
        return pollUntil([&] {
            for (const auto& r : capture->find("The client has been added to the room map and event queue.")) {
                if (attr(r, "uid") == std::to_string(uid)) return true;
            }
            return false;
        });
    }
    bool waitLog(std::string_view message, std::chrono::milliseconds limit = 10s) {
        return pollUntil([&] { return !capture->find(message).empty(); }, limit);
    }

    std::shared_ptr<CaptureHandler> capture;
    std::shared_ptr<Runtime> runtime;
    std::unique_ptr<Server> server;
};

// ---- reliable sender --------------------------------------------------------------

TEST_F(ServerFixture, AckEndsTheSendAndRemovesItsEntry) {
    auto member = registerMember(10, "ann");
    auto result = startSend(member, "tx-1");
    ASSERT_TRUE(pollUntil([&] { return pending("tx-1"); }));
    ack(R"({"transactionId":"tx-1"})");
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(pending("tx-1"));
    ASSERT_EQ(capture->find("Generic ACK received").size(), 1u);
    EXPECT_EQ(attr(capture->find("Generic ACK received")[0], "tx_id"), "tx-1");

    // The same id again is late now.
    ack(R"({"transactionId":"tx-1"})");
    EXPECT_EQ(capture->find("Unknown or late ACK received").size(), 1u);
    EXPECT_TRUE(member->ListSynced.load());
}

TEST_F(ServerFixture, DuplicateTransactionIdIsRefusedAndLeavesTheFirstSendAlone) {
    auto member = registerMember(11, "bob");
    auto first = startSend(member, "tx-dup");
    ASSERT_TRUE(pollUntil([&] { return pending("tx-dup"); }));
    auto second = startSend(member, "tx-dup");
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(second.get());
    ASSERT_EQ(capture->find("Attempting to send a packet with an already existing transactionID in pendingAcks.").size(),
              1u);
    EXPECT_TRUE(pending("tx-dup"));
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    // Two ACKs: both routed while the entry exists, one result.
    ack(R"({"transactionId":"tx-dup"})");
    ack(R"({"transactionId":"tx-dup"})");
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(first.get());
}

TEST_F(ServerFixture, SendToUnregisteredMemberEndsWithoutSuspension) {
    auto member = registerMember(12, "cid");
    {
        std::unique_lock lock(server->clientsMutex);
        server->clients.erase(12);
    }
    auto result = startSend(member, "tx-gone");
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(member->ListSynced.load());
    EXPECT_TRUE(member->LastListSyncTime.isZero());
    ASSERT_EQ(capture->find("ACK sending aborted, client is no longer connected.").size(), 1u);
    EXPECT_TRUE(capture->find("DELIVERY ERROR: Client not responding. SUSPENDING all future updates until client "
                              "reconnects/pings and waiting for client response.")
                    .empty());
    EXPECT_FALSE(pending("tx-gone"));
}

TEST_F(ServerFixture, SweepClosesEntriesOlderThan120SecondsAndReleasesTheirSenders) {
    auto member = registerMember(13, "dan");
    auto old = startSend(member, "tx-old");
    auto young = startSend(member, "tx-young");
    ASSERT_TRUE(pollUntil([&] { return pending("tx-old") && pending("tx-young"); }));
    {
        std::lock_guard lock(server->pendingAcksMutex);
        server->pendingAcks["tx-old"]->createdAt = MonoClock::now() - 121s;
        server->pendingAcks["tx-young"]->createdAt = MonoClock::now() - 119s;
    }
    server->cleanupExpiredAcks();
    ASSERT_EQ(old.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(old.get());
    auto swept = capture->find("Cleaning up an expired ACK transaction (no response received)");
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(attr(swept[0], "tx_id"), "tx-old");
    EXPECT_TRUE(pending("tx-young"));
    ack(R"({"transactionId":"tx-young"})");
    ASSERT_EQ(young.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(young.get());
}

TEST_F(ServerFixture, UndecodableAckIsLoggedAndIgnored) {
    ack(R"({"transactionId":5})");
    auto rec = capture->find("Invalid payload ACK");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(attr(rec[0], "from"), "127.0.0.1:9");
}

// ---- admission --------------------------------------------------------------------

TEST_F(ServerFixture, FirstJoinerCreatesTheRoomAsAdminAndTheWorkerListsBoth) {
    auto a = entryFor("ann", "lobby", "");
    server->finalizeClientConnection(a);
    ASSERT_TRUE(waitAdmitted(a->UID));
    auto b = entryFor("bob", "lobby", "");
    server->finalizeClientConnection(b);
    ASSERT_TRUE(waitAdmitted(b->UID));

    auto room = roomNamed("lobby");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->UID.size(), 36u);
    EXPECT_EQ(room->UID[14], '4');
    EXPECT_TRUE(room->PasswordHash.empty());
    auto created = capture->find("A new room has been created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(attr(created[0], "hasPassword"), "false");
    EXPECT_EQ(server->getClientByUID(a->UID)->Role.load(), 2);
    EXPECT_EQ(server->getClientByUID(b->UID)->Role.load(), 0);
    EXPECT_EQ(server->getClientByUID(b->UID)->RoomUID, room->UID);
    EXPECT_EQ(server->activeClients.load(), 2);
    EXPECT_EQ(server->activeRooms.load(), 1);
    {
        std::shared_lock lock(room->inboxesMutex);
        ASSERT_EQ(room->Inboxes.count(b->UID), 1u);
        EXPECT_EQ(room->Inboxes.at(b->UID)->Hash, "d41d8cd98f00b204e9800998ecf8427e");
    }

    // Within a few ticks the worker installs both, sorted, with their hash.
    ASSERT_TRUE(pollUntil([&] { return GetClientListAndHash(*room).first.size() == 2; }));
    auto [list, hash] = GetClientListAndHash(*room);
    EXPECT_EQ(list[0].uid, a->UID);
    EXPECT_EQ(list[0].role, 2);
    EXPECT_EQ(list[1].publicKey, "PUB-bob");
    EXPECT_EQ(hash, calculateListHash(list));
    EXPECT_GE(room->clientListVersion.load(), 1u);
}

TEST_F(ServerFixture, RoomNamesAreCaseSensitiveAndSimultaneousCreatorsShareOneRoom) {
    std::vector<std::shared_ptr<HandshakeEntry>> entries;
    for (int i = 0; i < 4; ++i) entries.push_back(entryFor("u" + std::to_string(i), "Team", "pw"));
    auto other = entryFor("x", "team", "");
    for (auto& e : entries) server->finalizeClientConnection(e);
    server->finalizeClientConnection(other);
    for (auto& e : entries) ASSERT_TRUE(waitAdmitted(e->UID));
    ASSERT_TRUE(waitAdmitted(other->UID));
    EXPECT_EQ(roomCount(), 2u);
    auto team = roomNamed("Team");
    ASSERT_NE(team, nullptr);
    EXPECT_TRUE(bcryptVerify("pw", team->PasswordHash));
    int admins = 0;
    for (auto& e : entries) {
        auto c = server->getClientByUID(e->UID);
        EXPECT_EQ(c->RoomUID, team->UID);
        admins += c->Role.load() == 2;
    }
    EXPECT_EQ(admins, 1);
    EXPECT_EQ(server->getClientByUID(other->UID)->Role.load(), 2);
}

TEST_F(ServerFixture, RoomPasswordThatCannotBeHashedCreatesNothing) {
    auto e = entryFor("long", "vault", std::string(73, 'p'));
    server->finalizeClientConnection(e);
    ASSERT_TRUE(waitLog("Failed to generate password hash"));
    EXPECT_TRUE(pollUntil([&] { return !server->uidManager.isUsed(e->UID); }));  // released right after the log
    EXPECT_EQ(roomNamed("vault"), nullptr);
    EXPECT_EQ(server->getClientByUID(e->UID), nullptr);
    EXPECT_EQ(server->activeRooms.load(), 0);
}

// A room that appeared after the join check (which saw no room and so checked
// no credential) must not admit a client whose credential does not fit it.
TEST_F(ServerFixture, RoomCreatedAfterTheJoinCheckRequiresTheCredential) {
    auto room = std::make_shared<Room>();
    room->UID = "0d6f2a3e-52d5-4c4b-9a57-0c7fd0b2a001";
    room->RoomName = "late";
    room->PasswordHash = bcryptHash("right").value();
    room->worker = makeRoomWorkerState(runtime->executor());
    const std::string invitation = makeRoomToken(), expired = makeRoomToken();
    room->Tokens[hashToken(invitation)] = RoomToken{tokenDisplayForm(invitation),
                                                     std::chrono::system_clock::now() + 1h, false};
    room->Tokens[hashToken(expired)] = RoomToken{tokenDisplayForm(expired), std::chrono::system_clock::now() - 1s,
                                                  false};
    {
        std::unique_lock lock(server->roomsMutex);
        server->rooms[room->UID] = room;
    }
    struct Case {
        const char* user;
        std::string credential;
        std::string checkedRoom;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"wrong", "wrong", "", false},
        {"expired", expired, "", false},
        {"right", "right", "", true},
        {"invited", invitation, "", true},
        {"checked", "anything", room->UID, true},  // the join check verified this very room
    };
    uint16_t port = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto e = entryFor(c.user, "late", c.credential, ++port);
        e->CheckedRoomUID = c.checkedRoom;
        const size_t refusedBefore = capture->find("Access denied: invalid password or token").size();
        server->finalizeClientConnection(e);
        if (c.admitted) {
            ASSERT_TRUE(waitAdmitted(e->UID));
            EXPECT_EQ(server->getClientByUID(e->UID)->RoomUID, room->UID);
        } else {
            ASSERT_TRUE(pollUntil([&] {
                return capture->find("Access denied: invalid password or token").size() == refusedBefore + 1 &&
                       !server->uidManager.isUsed(e->UID);
            }));
            auto rec = capture->find("Access denied: invalid password or token").back();
            EXPECT_EQ(attr(rec, "user"), c.user);
            EXPECT_EQ(attr(rec, "room"), "late");
            EXPECT_EQ(server->getClientByUID(e->UID), nullptr);
            std::lock_guard lock(server->authFailuresMutex);
            EXPECT_EQ(server->authFailures.count(0x7f000001), 1u);
        }
    }
    EXPECT_EQ(roomCount(), 1u);
    // The invited client received a permanent token of its own; the invitation stays.
    std::shared_lock lock(room->tokensMutex);
    EXPECT_EQ(room->Tokens.size(), 3u);
    EXPECT_EQ(std::count_if(room->Tokens.begin(), room->Tokens.end(),
                            [](const auto& kv) { return kv.second.IsPermanent; }),
              1);
    EXPECT_EQ(room->Tokens.count(hashToken(invitation)), 1u);
}

TEST_F(ServerFixture, FullEventQueueRefusesTheJoinerWithServerOverloaded) {
    auto room = std::make_shared<Room>();
    room->UID = "5a0c3e61-7c1f-4f55-8d0e-3b1a7e9c2b10";
    room->RoomName = "busy";
    room->worker = makeRoomWorkerState(runtime->executor());
    std::call_once(room->workerOnce, [] {});  // a worker that never drains the queue
    {
        std::unique_lock lock(server->roomsMutex);
        server->rooms[room->UID] = room;
    }
    ClientEvent filler;
    filler.ClientUID = 999;
    for (size_t i = 0; i < kRoomEventQueueCapacity; ++i) ASSERT_TRUE(server->tryPostEvent(*room, filler)) << i;
    ASSERT_FALSE(server->tryPostEvent(*room, filler));

    auto e = entryFor("late", "busy", "");
    server->finalizeClientConnection(e);
    ASSERT_TRUE(waitLog("CRITICAL: Room event queue is full! Forcing disconnect."));
    EXPECT_TRUE(pollUntil([&] { return !server->uidManager.isUsed(e->UID); }));  // undone right after the log
    auto rec = capture->find("CRITICAL: Room event queue is full! Forcing disconnect.")[0];
    EXPECT_EQ(attr(rec, "room"), "busy");
    EXPECT_EQ(attr(rec, "user"), "late");
    EXPECT_EQ(server->getClientByUID(e->UID), nullptr);
    EXPECT_EQ(server->activeClients.load(), 0);
    // Not undone: the pending entry, the inbox and the connection count.
    EXPECT_EQ(server->stats.totalClientsConnected.load(), 1u);
    std::shared_lock pendingLock(room->pendingMutex);
    EXPECT_EQ(room->pendingClients.count(e->UID), 1u);
}

}  // namespace
}  // namespace ostrel
