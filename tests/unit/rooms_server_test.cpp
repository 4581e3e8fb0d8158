// Reliable sender and room admission on a server over the in-memory transport;
// outcomes are read from the services, the log and the datagrams sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "crypto/password.h"
#include "rooms/list_sync.h"
#include "rooms/token_rules.h"
#include "server_world.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

using test_support::attr;
using test_support::ofType;
using test_support::pollUntil;
using test_support::Reply;
using test_support::ServerWorld;
namespace ptype = client::ptype;

// Runs the reliable sender and room admission inside a whole server and checks what they leave
// behind in futures, service tables, log records and datagrams. Sender tests register a member by
// hand, start a send as a server task, and end it with an ACK, a sweep or a refusal. Admission
// tests hand a handshake entry to admit(), then wait for the registered client or for the log line
// of a refusal. The work runs on the runtime's threads, so a test polls for an effect before
// reading state that depends on it. A refusal logs before its cleanup is finished, so the released
// UID is awaited as well.
class WorldTest : public ::testing::Test {
protected:
    // Registered only: no room, no inbox.
    std::shared_ptr<Client> registerMember(uint16_t uid, const std::string& name) {
        auto c = std::make_shared<Client>();
        c->UID = uid;
        c->Username = name;
        // Address and key must come from addrOf and keyOf: repliesTo(uid) and waitReplies(uid)
        // pick datagrams by that address and open them with that key.
        c->RemoteAddr.store(ServerWorld::addrOf(uid));
        const auto key = ServerWorld::keyOf(uid);
        c->Session.SessionKey.assign(key.begin(), key.end());
        // Starts as true so that a test can tell whether a send has cleared it.
        c->ListSynced.store(true);
        w.server->clients().insert(c);
        return c;
    }
    // The send runs as a server task, so this returns at once and the future becomes ready when
    // the send has ended. Its pending entry may not exist yet on return; a test that needs it
    // polls w.pending() first.
    std::future<bool> startSend(std::shared_ptr<Client> member, const std::string& txId) {
        return w.runTask(w.server->reliable().send(std::move(member), wire::PacketType::SHARE_TOKEN_RESPONSE,
                                                   std::string(R"({"token":"t"})"), txId));
    }
    // Handshake entries live at port 5000 + UID or at a port chosen by the test, not at a member's
    // 40000 + UID, so repliesTo(uid) would miss their datagrams.
    std::vector<Reply> repliesToEntry(const HandshakeEntry& e) {
        return w.repliesTo(e.ClientAddr, ServerWorld::keyOf(e.UID));
    }

    // GoogleTest builds a new fixture for each test, so log counts, room counts and UIDs start
    // afresh every time.
    ServerWorld w;
};

class ReliableSenderTest : public WorldTest {};
class AdmissionTest : public WorldTest {};

// ---- reliable sender --------------------------------------------------------------

TEST_F(ReliableSenderTest, AckEndsTheSendAndRemovesItsEntry) {
    auto member = registerMember(10, "ann");
    auto result = startSend(member, "tx-1");
    // An ACK whose id has no pending entry is logged as unknown or late, as the end of this test
    // shows, so the entry has to exist before the ACK is given.
    ASSERT_TRUE(pollUntil([&] { return w.pending("tx-1"); }));
    ASSERT_TRUE(w.waitReplies(10, [](const auto& r) { return !r.empty(); }));
    w.ack("tx-1");
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(w.pending("tx-1"));
    ASSERT_EQ(w.capture->find("Generic ACK received").size(), 1u);
    EXPECT_EQ(attr(w.capture->find("Generic ACK received")[0], "tx_id"), "tx-1");

    // One datagram, sealed under the member's session.
    auto sent = w.repliesTo(10);
    ASSERT_EQ(sent.size(), 1u);
    // Both flags are needed, because openReply leaves opened true for a clear datagram too.
    EXPECT_TRUE(sent[0].encrypted && sent[0].opened);
    EXPECT_EQ(sent[0].type, ptype::ShareTokenResponse);
    EXPECT_EQ(sent[0].payload, R"({"token":"t"})");

    // The same id again is late now.
    w.ack("tx-1");
    EXPECT_EQ(w.capture->find("Unknown or late ACK received").size(), 1u);
    EXPECT_TRUE(member->ListSynced.load());
}

TEST_F(ReliableSenderTest, DuplicateTransactionIdIsRefusedAndLeavesTheFirstSendAlone) {
    auto member = registerMember(11, "bob");
    auto first = startSend(member, "tx-dup");
    // Without this wait the second send could register the id first, and the refused one would be
    // the wrong future.
    ASSERT_TRUE(pollUntil([&] { return w.pending("tx-dup"); }));
    auto second = startSend(member, "tx-dup");
    // A refused send completes by itself with false; no ACK or sweep is needed to end it.
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(second.get());
    ASSERT_EQ(
        w.capture->find("Attempting to send a packet with an already existing transactionID in pendingAcks.").size(),
        1u);
    // Both sends share one id, so a refusal that cleaned up by id would remove the first send's
    // entry and leave it without its ACK.
    EXPECT_TRUE(w.pending("tx-dup"));
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    // The refused send sent nothing.
    ASSERT_TRUE(w.waitReplies(11, [](const auto& r) { return !r.empty(); }));
    EXPECT_EQ(w.repliesTo(11).size(), 1u);

    // Two ACKs: both routed while the entry exists, one result.
    w.ack("tx-dup");
    w.ack("tx-dup");
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(first.get());
}

TEST_F(ReliableSenderTest, SendToUnregisteredMemberEndsWithoutSuspension) {
    auto member = registerMember(12, "cid");
    // This takes the client out of the table while the test still holds the object, so the send
    // gets a valid pointer to a member that is no longer registered.
    w.unregister(12);
    auto result = startSend(member, "tx-gone");
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    // Both fields stay as they were before the send: a member who has left is not handled like a
    // connected one who fails to answer, whose updates would be suspended.
    EXPECT_TRUE(member->ListSynced.load());
    EXPECT_TRUE(member->LastListSyncTime.isZero());
    ASSERT_EQ(w.capture->find("ACK sending aborted, client is no longer connected.").size(), 1u);
    EXPECT_TRUE(w.capture
                    ->find("DELIVERY ERROR: Client not responding. SUSPENDING all future updates until client "
                           "reconnects/pings and waiting for client response.")
                    .empty());
    EXPECT_FALSE(w.pending("tx-gone"));
    // Neither the packet nor a STALE_PROBE.
    EXPECT_EQ(w.transport->count(), 0u);
}

TEST_F(ReliableSenderTest, SweepClosesEntriesOlderThan120SecondsAndReleasesTheirSenders) {
    auto member = registerMember(13, "dan");
    auto old = startSend(member, "tx-old");
    // The entry must exist before the clock moves; registered after the advance, tx-old would be
    // as young as tx-young and the first sweep would take neither.
    ASSERT_TRUE(pollUntil([&] { return w.pending("tx-old"); }));
    TestClock::advance(2s);
    auto young = startSend(member, "tx-young");
    ASSERT_TRUE(pollUntil([&] { return w.pending("tx-young"); }));
    // tx-old is now 121 s old, tx-young 119 s.
    TestClock::advance(119s);
    // The sweep is called directly, so its moment is exact: 2 s + 119 s puts tx-old past the 120 s
    // limit while tx-young is still under it.
    w.server->reliable().cleanupExpired();
    ASSERT_EQ(old.wait_for(2s), std::future_status::ready);
    // A swept send completes with true, the same result as an acknowledged one, so the log record
    // is what tells the two apart.
    EXPECT_TRUE(old.get());
    auto swept = w.capture->find("Cleaning up an expired ACK transaction (no response received)");
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(attr(swept[0], "tx_id"), "tx-old");
    EXPECT_TRUE(w.pending("tx-young"));
    EXPECT_EQ(young.wait_for(0s), std::future_status::timeout);

    // Two seconds on, tx-young is 121 s old too: the next sweep releases its sender.
    TestClock::advance(2s);
    w.server->reliable().cleanupExpired();
    ASSERT_EQ(young.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(young.get());
    // The captured log keeps growing, so 2 is one record from each sweep.
    EXPECT_EQ(w.capture->find("Cleaning up an expired ACK transaction (no response received)").size(), 2u);
    EXPECT_TRUE(w.pendingTxIds().empty());
}

TEST_F(ReliableSenderTest, UndecodableAckIsLoggedAndIgnored) {
    // The text is valid JSON, but the id is a number where a string is expected, so it fails in
    // decoding, before any lookup of a transaction.
    w.ackBody(R"({"transactionId":5})");
    auto rec = w.capture->find("Invalid payload ACK");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(attr(rec[0], "from"), "127.0.0.1:9");
}

// ---- admission --------------------------------------------------------------------

TEST_F(AdmissionTest, FirstJoinerCreatesTheRoomAsAdminAndTheWorkerListsBoth) {
    auto a = w.entryFor("ann", "lobby", "");
    w.server->admission().admit(a);
    // admit() returns before the admission is complete. Waiting here makes ann the creator for
    // certain; otherwise bob could be first and become admin.
    ASSERT_TRUE(w.waitAdmitted(a->UID));
    auto b = w.entryFor("bob", "lobby", "");
    w.server->admission().admit(b);
    ASSERT_TRUE(w.waitAdmitted(b->UID));

    auto room = w.server->rooms().findByName("lobby");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->UID.size(), 36u);
    // In the text form of a UUID the version digit follows eight digits, a hyphen, four digits and
    // a hyphen, so it stands at index 14; 4 means a random UUID.
    EXPECT_EQ(room->UID[14], '4');
    EXPECT_TRUE(room->PasswordHash.empty());
    auto created = w.capture->find("A new room has been created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(attr(created[0], "hasPassword"), "false");
    EXPECT_EQ(w.server->clients().find(a->UID)->Role.load(), 2);
    EXPECT_EQ(w.server->clients().find(b->UID)->Role.load(), 0);
    EXPECT_EQ(w.server->clients().find(b->UID)->RoomUID, room->UID);
    EXPECT_EQ(w.server->clients().count(), 2);
    EXPECT_EQ(w.server->rooms().count(), 1);
    auto inbox = w.inbox(room, b->UID);
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->Hash, "d41d8cd98f00b204e9800998ecf8427e");

    // Within a few ticks the worker installs both, sorted, with their hash.
    ASSERT_TRUE(pollUntil([&] { return room->listAndHash().first.size() == 2; }));
    auto [list, hash] = room->listAndHash();
    EXPECT_EQ(list[0].uid, a->UID);
    EXPECT_EQ(list[0].role, 2);
    EXPECT_EQ(list[1].publicKey, "PUB-bob");
    EXPECT_EQ(hash, calculateListHash(list));
    // The two joins may be installed together or one after the other, so the exact version is left
    // open.
    EXPECT_GE(room->listVersion(), 1u);

    // The worker starts ann's list synchronisation: her first fragment lists her as admin.
    std::vector<Reply> fragments;
    ASSERT_TRUE(pollUntil([&] {
        fragments = ofType(repliesToEntry(*a), ptype::ListSyncFragment);
        return !fragments.empty();
    }));
    auto j = nlohmann::json::parse(fragments[0].payload);
    EXPECT_EQ(j["fragmentId"], 0);
    // nlohmann::json keeps object keys in alphabetical order, so dump() gives this fixed text
    // whatever order the server wrote the fields in.
    EXPECT_EQ(j["users"][0].dump(),
              R"({"publicKey":"PUB-ann","role":2,"uid":)" + std::to_string(a->UID) + R"(,"username":"ann"})");
}

// A room's worker sleeps while no event waits; the first event after a quiet
// spell of several ticks wakes it and is applied at its next tick.
TEST_F(AdmissionTest, AWorkerThatSleptThroughItsTicksAppliesTheNextEvent) {
    auto a = w.entryFor("ann", "quiet", "");
    w.server->admission().admit(a);
    ASSERT_TRUE(w.waitAdmitted(a->UID));
    auto room = w.server->rooms().findByName("quiet");
    ASSERT_NE(room, nullptr);
    ASSERT_TRUE(pollUntil([&] { return room->listAndHash().first.size() == 1; }));
    // Read after ann's join is installed; taken earlier, her own update would look like a change
    // during the quiet spell.
    const uint64_t version = room->listVersion();

    std::this_thread::sleep_for(3 * kRoomWorkerTick);
    EXPECT_EQ(room->listVersion(), version);  // nothing to apply, nothing installed
    auto b = w.entryFor("bob", "quiet", "");
    w.server->admission().admit(b);
    ASSERT_TRUE(w.waitAdmitted(b->UID));
    // The time starts once bob's event is queued, so the work of admission does not count against
    // the worker's limit.
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_TRUE(pollUntil([&] { return room->listAndHash().first.size() == 2; }));
    // The event is due at the next tick; ten ticks leave slack for polling and for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 10 * kRoomWorkerTick);
    EXPECT_GT(room->listVersion(), version);
}

TEST_F(AdmissionTest, RoomNamesAreCaseSensitiveAndSimultaneousCreatorsShareOneRoom) {
    std::vector<std::shared_ptr<HandshakeEntry>> entries;
    for (int i = 0; i < 4; ++i) entries.push_back(w.entryFor("u" + std::to_string(i), "Team", "pw"));
    auto other = w.entryFor("x", "team", "");
    // No wait between these calls, so the admissions can overlap and several may find that "Team"
    // does not exist yet.
    for (auto& e : entries) w.server->admission().admit(e);
    w.server->admission().admit(other);
    for (auto& e : entries) ASSERT_TRUE(w.waitAdmitted(e->UID));
    ASSERT_TRUE(w.waitAdmitted(other->UID));
    EXPECT_EQ(w.server->rooms().count(), 2);
    auto team = w.server->rooms().findByName("Team");
    ASSERT_NE(team, nullptr);
    // bcrypt salts each hash, so hashing "pw" again would give another string; the stored hash has
    // to be verified, not compared.
    EXPECT_TRUE(bcryptVerify("pw", team->PasswordHash));
    int admins = 0;
    for (auto& e : entries) {
        auto c = w.server->clients().find(e->UID);
        EXPECT_EQ(c->RoomUID, team->UID);
        // Which of the four creates the room is open, so the admins are counted: each comparison
        // adds 0 or 1, and the sum must be 1.
        admins += c->Role.load() == 2;
    }
    EXPECT_EQ(admins, 1);
    EXPECT_EQ(w.server->clients().find(other->UID)->Role.load(), 2);
}

TEST_F(AdmissionTest, RoomPasswordThatCannotBeHashedCreatesNothing) {
    // bcrypt takes at most 72 bytes of password, so 73 is the shortest length that makes the
    // hashing fail.
    auto e = w.entryFor("long", "vault", std::string(73, 'p'));
    w.server->admission().admit(e);
    ASSERT_TRUE(w.waitLog("Failed to generate password hash"));
    EXPECT_TRUE(pollUntil([&] { return !w.server->uids().isUsed(e->UID); }));  // released right after the log
    EXPECT_EQ(w.server->rooms().findByName("vault"), nullptr);
    EXPECT_EQ(w.server->clients().find(e->UID), nullptr);
    EXPECT_EQ(w.server->rooms().count(), 0);
    // The client is told, under its handshake key.
    auto sent = repliesToEntry(*e);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].opened);
    EXPECT_EQ(sent[0].type, ptype::ForceDisconnect);
    EXPECT_EQ(sent[0].payload, R"({"reason":"Server error during room creation"})");
}

// A room that appeared after the join check (which saw no room and so checked
// no credential) must not admit a client whose credential does not fit it.
TEST_F(AdmissionTest, RoomCreatedAfterTheJoinCheckRequiresTheCredential) {
    auto room = std::make_shared<Room>("0d6f2a3e-52d5-4c4b-9a57-0c7fd0b2a001", "late", w.runtime->executor());
    room->PasswordHash = bcryptHash("right").value();
    const std::string invitation = makeRoomToken(), expired = makeRoomToken();
    // The room keeps a token under its hash with just a display form of it, so the raw strings
    // stay in the test. One token expires in an hour, the other ran out a second ago.
    room->putToken(hashToken(invitation), RoomToken{tokenDisplayForm(invitation), WallClock::now() + 1h, false});
    room->putToken(hashToken(expired), RoomToken{tokenDisplayForm(expired), WallClock::now() - 1s, false});
    ASSERT_TRUE(w.server->rooms().insert(room));
    struct Case {
        const char* user;
        std::string credential;
        // The UID of the room whose credential the join check already verified, or empty when that
        // check saw no room. Admission skips the credential when it equals the UID of the room
        // found now, which is why "anything" passes in the last case.
        std::string checkedRoom;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"wrong", "wrong", "", false},     {"expired", expired, "", false},          {"right", "right", "", true},
        {"invited", invitation, "", true}, {"checked", "anything", room->UID, true},  // the join check verified this
                                                                                      // very room
    };
    uint16_t port = 6000;
    std::shared_ptr<HandshakeEntry> invited;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // The cases get ports 6001 to 6005, which keeps each client's datagrams apart although all
        // share one IP address.
        auto e = w.entryFor(c.user, "late", c.credential, ++port);
        e->CheckedRoomUID = c.checkedRoom;
        if (std::string(c.user) == "invited") invited = e;
        // Earlier refusals stay in the log, so the wait below looks for one record more than
        // before: 0 to 1 for "wrong", 1 to 2 for "expired".
        const size_t refusedBefore = w.capture->find("Access denied: invalid password or token").size();
        w.server->admission().admit(e);
        if (c.admitted) {
            ASSERT_TRUE(w.waitAdmitted(e->UID));
            EXPECT_EQ(w.server->clients().find(e->UID)->RoomUID, room->UID);
        } else {
            ASSERT_TRUE(pollUntil([&] {
                return w.capture->find("Access denied: invalid password or token").size() == refusedBefore + 1 &&
                       !w.server->uids().isUsed(e->UID);
            }));
            auto rec = w.capture->find("Access denied: invalid password or token").back();
            EXPECT_EQ(attr(rec, "user"), c.user);
            EXPECT_EQ(attr(rec, "room"), "late");
            EXPECT_EQ(w.server->clients().find(e->UID), nullptr);
            // The back-off is kept by IP address. The later cases come from the same address and
            // are still admitted, so admit() itself is not held up by it.
            EXPECT_TRUE(w.server->authBackoff().active(test_support::kLoopback, MonoClock::now()));
            auto sent = repliesToEntry(*e);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, ptype::InvalidPassword);
            EXPECT_EQ(sent[0].payload, R"({"reason":"WRONG PASSWORD OR TOKEN"})");
        }
    }
    EXPECT_EQ(w.server->rooms().count(), 1);
    // The invited client received a permanent token of its own (stored by its
    // hash only); the invitation stays.
    std::vector<Reply> responses;
    ASSERT_TRUE(pollUntil([&] {
        responses = ofType(repliesToEntry(*invited), ptype::ShareTokenResponse);
        return !responses.empty();
    }));
    const std::string own = test_support::jsonString(responses[0].payload, "token");
    ASSERT_EQ(own.size(), 22u);
    const TokenMap tokens = room->tokens();
    // The three are the invitation, the expired token and the new permanent one; joining by
    // password or by an earlier check added none.
    EXPECT_EQ(tokens.size(), 3u);
    EXPECT_EQ(std::count_if(tokens.begin(), tokens.end(), [](const auto& kv) { return kv.second.IsPermanent; }), 1);
    ASSERT_EQ(tokens.count(hashToken(own)), 1u);
    EXPECT_TRUE(tokens.at(hashToken(own)).IsPermanent);
    EXPECT_EQ(tokens.at(hashToken(own)).Token, tokenDisplayForm(own));
    EXPECT_EQ(tokens.count(hashToken(invitation)), 1u);
}

// Whatever way an admission ends, what it held comes back: the UID and the
// seat the handshake reserved on every refusal; the admitted client keeps both.
TEST_F(AdmissionTest, EveryWayOutGivesBackTheUidAndTheSeat) {
    auto locked = std::make_shared<Room>("7e1b9c3a-2f4d-4e6a-8b1c-5d3e2f1a0b99", "locked", w.runtime->executor());
    locked->PasswordHash = bcryptHash("right").value();
    ASSERT_TRUE(w.server->rooms().insert(locked));
    auto busy = std::make_shared<Room>("3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a98", "busy", w.runtime->executor());
    // Using up the once-flag with an empty function means that a later start through the same flag
    // does nothing, so the queue stays full.
    std::call_once(busy->workerOnce, [] {});  // a worker that never drains the queue
    ASSERT_TRUE(w.server->rooms().insert(busy));
    for (size_t i = 0; i < kRoomEventQueueCapacity; ++i) ASSERT_TRUE(RoomWorkers::tryPost(*busy, ClientEvent{}));

    struct Case {
        const char* name;
        const char* room;
        std::string credential;
        const char* endLine;
        bool admitted;
    };
    // All cases share one server and one growing log. Each end line differs from the others, so
    // waitLog cannot be satisfied by an earlier case.
    const std::vector<Case> cases = {
        {"password cannot be hashed", "vault", std::string(73, 'p'), "Failed to generate password hash", false},
        {"credential refused", "locked", "wrong", "Access denied: invalid password or token", false},
        {"event queue full", "busy", "", "CRITICAL: Room event queue is full! Forcing disconnect.", false},
        {"admitted", "open", "", "The client has been added to the room map and event queue.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w.server->clients().reserveSeat(100));
        // Counted with this case's seat already reserved. In the first case the count goes from 0
        // to 1 and a refusal must bring it back to 0, hence seatsBefore - 1; an admission leaves
        // it at seatsBefore.
        const int32_t seatsBefore = w.server->clients().seatsTaken();
        auto e = w.entryFor(c.name, c.room, c.credential);
        // entryFor does not set this, so the test marks the seat reserved above as belonging to
        // this entry, as after a real handshake.
        e->HoldsSeat = true;
        w.server->admission().admit(e);
        ASSERT_TRUE(w.waitLog(c.endLine));
        if (c.admitted) {
            EXPECT_TRUE(w.server->uids().isUsed(e->UID));
            EXPECT_EQ(w.server->clients().seatsTaken(), seatsBefore);
            EXPECT_NE(w.server->clients().find(e->UID), nullptr);
        } else {
            EXPECT_TRUE(pollUntil([&] { return !w.server->uids().isUsed(e->UID); }));
            EXPECT_EQ(w.server->clients().seatsTaken(), seatsBefore - 1);
            EXPECT_EQ(w.server->clients().find(e->UID), nullptr);
        }
    }
}

TEST_F(AdmissionTest, FullEventQueueRefusesTheJoinerWithServerOverloaded) {
    auto room = std::make_shared<Room>("5a0c3e61-7c1f-4f55-8d0e-3b1a7e9c2b10", "busy", w.runtime->executor());
    std::call_once(room->workerOnce, [] {});  // a worker that never drains the queue
    ASSERT_TRUE(w.server->rooms().insert(room));
    ClientEvent filler;
    filler.ClientUID = 999;
    for (size_t i = 0; i < kRoomEventQueueCapacity; ++i) ASSERT_TRUE(RoomWorkers::tryPost(*room, filler)) << i;
    // One more post must fail: this proves that the queue is really full, so the joiner's own
    // event will find no place.
    ASSERT_FALSE(RoomWorkers::tryPost(*room, filler));

    auto e = w.entryFor("late", "busy", "");
    w.server->admission().admit(e);
    ASSERT_TRUE(w.waitLog("CRITICAL: Room event queue is full! Forcing disconnect."));
    EXPECT_TRUE(pollUntil([&] { return !w.server->uids().isUsed(e->UID); }));  // undone right after the log
    auto rec = w.capture->find("CRITICAL: Room event queue is full! Forcing disconnect.")[0];
    EXPECT_EQ(attr(rec, "room"), "busy");
    EXPECT_EQ(attr(rec, "user"), "late");
    EXPECT_EQ(w.server->clients().find(e->UID), nullptr);
    EXPECT_EQ(w.server->clients().count(), 0);
    // The datagram is awaited separately, since the log line and the released UID do not show that
    // it has been sent.
    ASSERT_TRUE(pollUntil([&] { return !repliesToEntry(*e).empty(); }));
    auto sent = repliesToEntry(*e);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, ptype::ForceDisconnect);
    EXPECT_EQ(sent[0].payload, R"({"reason":"SERVER_OVERLOADED"})");
    // Everything the admission took is given back: the seat, the pending
    // entry and the inbox (the total of connections made stays counted).
    EXPECT_EQ(w.server->clients().seatsTaken(), 0);
    // The client was registered before its event was refused, so each trace of it has to be
    // undone; a leftover pending mark or inbox would belong to a UID that can be handed out again.
    EXPECT_FALSE(room->isPending(e->UID));
    EXPECT_EQ(w.inbox(room, e->UID), nullptr);
    EXPECT_EQ(w.server->stats().totalClientsConnected.load(), 1u);
}

}  // namespace
}  // namespace ostrel
