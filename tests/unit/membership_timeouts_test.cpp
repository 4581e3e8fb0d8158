// Membership time-outs on moved server time: silent clients, empty rooms,
// stalled list synchronisations and expiring invitations. Each check is
// called directly at server times on both sides of its limit.
#include "rooms/token_rules.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

// ---- client time-out --------------------------------------------------------------

TEST(ClientTimeouts, DroppedOnlyAfterMoreThanTheTimeoutOfSilence) {
    Config cfg;
    cfg.Timeouts.ClientTimeout = 10;
    cfg.Timeouts.ClientCheckInterval = 1;
    ServerWorld w(cfg);
    auto room = w.makeRoom("hall");
    w.addMember(room, 1, "ann");
    w.addMember(room, 2, "bob");
    // The check runs on an io thread as the scheduler runs it; the departures it
    // starts take the client out of the table before their first wait.
    auto check = [&] { w.onIo([&] { w.server->membership().checkClientTimeouts(); }); };

    TestClock::advance(9500ms);
    w.fromMember(2, ptype::Heartbeat, "");  // bob is heard from; any accepted packet counts
    ASSERT_EQ(ofType(w.repliesTo(2), ptype::HeartbeatAck).size(), 1u);
    check();
    EXPECT_TRUE(w.registered(1));
    EXPECT_TRUE(w.registered(2));

    TestClock::advance(1s);  // ann silent for 10.5 s, bob for 1 s
    check();
    EXPECT_FALSE(w.registered(1));
    EXPECT_TRUE(w.registered(2));
    auto lines = w.capture->find("Client disconnected");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(attr(lines[0], "username"), "ann");
    EXPECT_EQ(attr(lines[0], "reason"), "Timeout");
    EXPECT_FALSE(w.server->uids().isUsed(1));
}

// ---- empty rooms --------------------------------------------------------------------

TEST(EmptyRoomTimeouts, DeletedMoreThanFiveSecondsAfterEmptyingUnlessSomebodyJoined) {
    ServerWorld w;
    auto join = [&](const std::string& user) {
        auto e = w.entryFor(user, "hall", "");
        w.server->admission().admit(e);
        EXPECT_TRUE(w.waitAdmitted(e->UID));
        return e->UID;
    };
    auto leave = [&](uint16_t uid) {
        EXPECT_EQ(w.runTask(w.server->membership().disconnect(uid, "bye")).wait_for(5s), std::future_status::ready);
    };
    // The room's worker notes when the room became empty (zero: not empty, no timer).
    auto timerRunning = [&](const std::shared_ptr<Room>& room, bool running) {
        return pollUntil([&] { return (room->emptyTimer().since != MonoTime{}) == running; });
    };
    auto roomThere = [&](const std::shared_ptr<Room>& room) { return w.server->rooms().find(room->UID) == room; };

    const uint16_t ann = join("ann");
    auto room = w.server->rooms().findByName("hall");
    ASSERT_NE(room, nullptr);
    ASSERT_TRUE(pollUntil([&] { return room->listAndHash().first.size() == 1; }));
    leave(ann);
    ASSERT_TRUE(timerRunning(room, true));
    // The worker logs right after it installs the list.
    ASSERT_TRUE(pollUntil(
        [&] { return w.capture->find("The room is now empty, starting the timer to delete").size() == 1; }));
    auto started = w.capture->find("The room is now empty, starting the timer to delete")[0];
    EXPECT_EQ(attr(started, "room"), "hall");
    EXPECT_EQ(attr(started, "uid"), room->UID);
    EXPECT_EQ(attr(started, "timeout"), "5s");

    // A member arrives within the timeout: the timer is cleared and the room stays.
    TestClock::advance(3s);
    const uint16_t bob = join("bob");
    ASSERT_TRUE(timerRunning(room, false));
    EXPECT_TRUE(w.waitLog("Client joined empty room, canceling timer to delete"));
    TestClock::advance(3s);  // 6 s after the room emptied
    w.server->membership().checkEmptyRooms();
    EXPECT_TRUE(roomThere(room));

    // Emptied again: still there 4.5 s later, gone 5.5 s later, its worker stopped.
    leave(bob);
    ASSERT_TRUE(timerRunning(room, true));
    EXPECT_TRUE(pollUntil(
        [&] { return w.capture->find("The room is now empty, starting the timer to delete").size() == 2; }));
    TestClock::advance(4500ms);
    w.server->membership().checkEmptyRooms();
    EXPECT_TRUE(roomThere(room));
    EXPECT_TRUE(w.capture->find("Automatically deleted an empty room and stopped its worker").empty());
    TestClock::advance(1s);
    w.server->membership().checkEmptyRooms();
    EXPECT_FALSE(roomThere(room));
    EXPECT_EQ(w.server->rooms().count(), 0);
    auto deleted = w.capture->find("Automatically deleted an empty room and stopped its worker");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(attr(deleted[0], "name"), "hall");
    EXPECT_EQ(attr(deleted[0], "uid"), room->UID);
    EXPECT_TRUE(w.waitLog("Keeping the worker for peace."));
}

// ---- stalled synchronisations -----------------------------------------------------

TEST(StalledSyncs, RestartedOnceConnectedForTenSecondsAndHeardFromSinceTheLastTry) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    auto bob = w.addMember(room, 2, "bob");
    // Both unverified, their last try at connection; neither heard from since.
    for (auto& c : {ann, bob}) {
        c->ListSynced.store(false);
        c->LastListSyncTime.store(c->ConnectionMono);
    }
    const char* kRestart = "Unsynchronized client activity detected. Re-initiating list synchronization.";

    TestClock::advance(9500ms);
    w.fromMember(1, ptype::Heartbeat, "");  // ann shows life, bob stays silent
    w.server->listSync().checkStalledSyncs();
    EXPECT_TRUE(w.capture->find(kRestart).empty());

    TestClock::advance(1s);  // connected for 10.5 s
    w.server->listSync().checkStalledSyncs();
    auto restarted = w.capture->find(kRestart);
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(attr(restarted[0], "username"), "ann");
    EXPECT_EQ(attr(restarted[0], "uid"), "1");

    // ann receives the room's list; bob nothing.
    std::vector<Reply> fragments;
    ASSERT_TRUE(pollUntil([&] {
        fragments = ofType(w.repliesTo(1), ptype::ListSyncFragment);
        return !fragments.empty();
    }));
    const std::string tx = jsonString(fragments[0].payload, "transactionId");
    EXPECT_EQ(fragments[0].payload, R"({"transactionId":")" + tx +
                                        R"(","fragmentId":0,"isLast":true,"users":[)"
                                        R"({"uid":1,"username":"ann","publicKey":"PK-ann","role":0},)"
                                        R"({"uid":2,"username":"bob","publicKey":"PK-bob","role":0}]})");
    EXPECT_TRUE(w.repliesTo(2).empty());

    // While that synchronisation runs, the scan leaves ann alone.
    ASSERT_TRUE(ann->ListSyncing.load());
    w.server->listSync().checkStalledSyncs();
    EXPECT_EQ(w.capture->find(kRestart).size(), 1u);
}

// ---- invitations ----------------------------------------------------------------------

TEST(TokenExpiry, AnInvitationAdmitsForOneHourAndIsThenCleanedUp) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    const std::string body = R"({"transactionId":"req"})";
    w.server->tokens().handleShareTokenRequest(ServerWorld::as(ann),
                                               ServerWorld::inner(wire::PacketType::SHARE_TOKEN_REQUEST, body));
    std::vector<Reply> responses;
    ASSERT_TRUE(pollUntil([&] {
        responses = ofType(w.repliesTo(1), ptype::ShareTokenResponse);
        return !responses.empty();
    }));
    const std::string token = jsonString(responses[0].payload, "token");
    w.ack(jsonString(responses[0].payload, "transactionId"));
    ASSERT_TRUE(pollUntil([&] { return w.pendingTxIds().empty(); }));
    const std::string key = hashToken(token);
    auto stored = [&] { return room->findToken(key).has_value(); };

    TestClock::advance(std::chrono::minutes(59) + 30s);
    EXPECT_TRUE(room->tokenAdmits(key, WallClock::now()));
    w.server->tokens().cleanupExpiredTokens();
    EXPECT_TRUE(stored());

    TestClock::advance(1min);  // one hour and 30 s after the request
    EXPECT_FALSE(room->tokenAdmits(key, WallClock::now()));
    w.server->tokens().cleanupExpiredTokens();
    EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace ostrel::test_support
