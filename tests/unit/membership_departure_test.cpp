// Departures, kicks, room management, role changes, client time-outs and the
// empty-room check, on a server over the in-memory transport.
#include <functional>
#include <future>
#include <map>
#include <tuple>

#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

// Hands back the task's future, so a test can tell a departure that is still waiting from one that
// has finished. Callers that only need the outcome wait on it at once.
std::future<void> depart(ServerWorld& w, uint16_t uid, std::string reason) {
    return w.runTask(w.server->membership().disconnect(uid, std::move(reason)));
}

// ---- departure ------------------------------------------------------------------

TEST(MembershipDeparture, UnregistersPurgesThenPostsTheLeaveWithoutHoldingALockWhileTheQueueIsFull) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto owner = w.addMember(room, 1, "ann");
    auto leaver = w.addMember(room, 7, "dan");
    // Gives the leaver a pending entry, so that the isPending check further down shows a removal
    // and does not pass trivially.
    room->addPending(leaver);
    {
        // dan's key in ann's inbox.
        auto inbox = w.inbox(room, 1);
        // The lock must end with this block: the departure rewrites this inbox and would block on
        // it.
        std::unique_lock lock(inbox->inboxMutex);
        inbox->EncryptedKeys = {{7, "x"}};
        inbox->Version = 1;
        // The hash has to match the entries just written, because the server keeps list, version
        // and hash in step. Starting at version 1, one removal gives version 2 in the notice.
        inbox->Hash = calculateInboxHash(inbox->EncryptedKeys);
    }
    // A full queue makes the leave event wait.
    for (size_t i = 0; i < kRoomEventQueueCapacity; ++i) ASSERT_TRUE(RoomWorkers::tryPost(*room, ClientEvent{}));
    // Read before the departure starts, so the later checks compare against it and do not rely on
    // a fixed number of clients.
    const int32_t clientsBefore = w.server->clients().count();

    auto done = depart(w, 7, "Disconnection upon customer request");
    // The removal notice is sent reliably and nobody acknowledges it here, so its transaction id
    // stays in the table. One id means the purge has already run, although the leave event still
    // has no place in the queue.
    ASSERT_TRUE(pollUntil([&] { return w.pendingTxIds().size() == 1u; }));
    // The removal notice was started before the leave event could be posted.
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(w.capture->find("A notification has been sent about the key being removed from your inbox.").size(),
              1u);
    std::vector<Reply> notices;
    // An id in the table does not prove that the datagram has gone out, so the payload is polled
    // for separately.
    ASSERT_TRUE(pollUntil([&] {
        notices = ofType(w.repliesTo(1), ptype::InboxRemoveNotify);
        return !notices.empty();
    }));
    // Version 1 plus one removal gives 2. The purge leaves ann's list without entries, so the hash
    // is the MD5 of empty input.
    EXPECT_EQ(notices[0].payload, R"({"transactionId":")" + w.pendingTxIds()[0] +
                                      R"(","fromUidToRemove":7,"newListVersion":2,)"
                                      R"("newListHash":"d41d8cd98f00b204e9800998ecf8427e"})");

    // Registry, UID, pending entry and inbox are gone already.
    EXPECT_FALSE(w.registered(7));
    // Exactly one client fewer: the count and the registry change together, before the leave event
    // is posted.
    EXPECT_EQ(w.server->clients().count(), clientsBefore - 1);
    EXPECT_FALSE(w.server->uids().isUsed(7));
    EXPECT_FALSE(room->isPending(7));
    EXPECT_EQ(w.inbox(room, 7), nullptr);
    auto inbox = w.inbox(room, 1);
    {
        std::shared_lock lock(inbox->inboxMutex);
        EXPECT_TRUE(inbox->EncryptedKeys.empty());
        EXPECT_EQ(inbox->Version, 2u);
        EXPECT_EQ(inbox->Hash, "d41d8cd98f00b204e9800998ecf8427e");
    }

    // While it waits, nothing it could hold is held: the room's and the inbox's
    // own locks are free, and operations that take the clients table, the rooms
    // directory, the inbox maps and every inbox of the room for writing complete.
    {
        // With try_to_lock a lock that is still held shows up as a failed expectation instead of a
        // hanging test. The block releases all four before the probe starts, since the probe needs
        // the inbox for writing as well.
        std::unique_lock b(RoomLocksForTest::list(*room), std::try_to_lock);
        std::unique_lock c(RoomLocksForTest::pending(*room), std::try_to_lock);
        std::unique_lock d(RoomLocksForTest::tokens(*room), std::try_to_lock);
        std::unique_lock e(inbox->inboxMutex, std::try_to_lock);
        EXPECT_TRUE(b.owns_lock() && c.owns_lock() && d.owns_lock() && e.owns_lock());
    }
    // Runs on a thread of its own, so a lock held by the waiting departure appears as a time-out
    // below. The calls are chosen to change nothing: no client has UID 65000 and the predicate
    // matches no room.
    auto probe = std::async(std::launch::async, [&] {
        w.server->clients().setRole(65000, 0);
        w.server->rooms().removeWhere({}, [](const Room&) { return false; });
        Client nobody;
        nobody.UID = 65000;
        w.server->inboxes().purgeOnDeparture(room->UID, nobody);
    });
    // This has to be checked while the queue is still full. Once a slot is free the departure may
    // finish, and a completed probe would no longer say anything about the locks it holds while
    // waiting.
    EXPECT_EQ(probe.wait_for(2s), std::future_status::ready);

    // Room in the queue lets it finish; the leave event is the last one queued.
    ASSERT_TRUE(room->worker->events.try_receive([](asio::error_code, ClientEvent) {}));
    // One free slot is enough, because the leave event is the only post that is waiting.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    probe.wait();
    auto rest = ServerWorld::takeEvents(*room);
    // One filler event was taken out and the leave event went in, so the queue is back at its
    // capacity and the leave event is at its end.
    ASSERT_EQ(rest.size(), kRoomEventQueueCapacity);
    const ClientEvent& left = rest.back();
    EXPECT_EQ(left.Type, ClientEventType::ClientLeft);
    EXPECT_EQ(left.ClientUID, 7);
    EXPECT_EQ(left.Username, "dan");
    // A leave event carries an empty key and role 0, unlike a role change event, which carries the
    // member's key and its new role.
    EXPECT_EQ(left.PublicKey, "");
    EXPECT_EQ(left.Role, 0);

    auto lines = w.capture->find("Client disconnected");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(attr(lines[0], "username"), "dan");
    EXPECT_EQ(attr(lines[0], "reason"), "Disconnection upon customer request");

    // A second departure of the same client does nothing and logs nothing.
    depart(w, 7, "again").wait();
    EXPECT_EQ(w.capture->find("Client disconnected").size(), 1u);
    EXPECT_EQ(w.server->clients().count(), clientsBefore - 1);
    // The queue was emptied by takeEvents above, so an event found here could only come from the
    // second departure.
    EXPECT_TRUE(ServerWorld::takeEvents(*room).empty());
}

// The local pointer keeps the room object alive after dropRooms, so its inboxes and queue can
// still be inspected. The client is unregistered and logged all the same; only the steps that need
// to find the room are left out.
TEST(MembershipDeparture, ARoomThatIsGoneSkipsTheRoomSteps) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    w.addMember(room, 3, "cat");
    w.dropRooms();
    depart(w, 3, "Timeout").wait();
    EXPECT_FALSE(w.registered(3));
    EXPECT_EQ(w.capture->find("Client disconnected").size(), 1u);
    // The inbox purge is one of the skipped steps, so the member's inbox is still in the detached
    // room object.
    EXPECT_NE(w.inbox(room, 3), nullptr);
    EXPECT_TRUE(ServerWorld::takeEvents(*room).empty());
}

// ---- kicks ------------------------------------------------------------------------

TEST(MembershipKick, NoticeAtOnceDepartureHalfASecondLater) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    w.addMember(room, 4, "eve");
    // Taken before the kick, so the measured time covers the whole delay and cannot come out
    // shorter than it.
    const auto start = std::chrono::steady_clock::now();
    w.server->membership().kick(4, "too loud");
    // The kick returns at once and the client is still registered at that point; only the later
    // departure removes it.
    EXPECT_TRUE(w.registered(4));

    // Clients end the session on INVALID_PASSWORD and show its reason.
    auto notice = w.repliesTo(4);
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0].type, ptype::InvalidPassword);
    EXPECT_EQ(notice[0].payload, R"({"reason":"too loud"})");

    auto kick = w.capture->find("Kicking a client from the server");
    ASSERT_EQ(kick.size(), 1u);
    EXPECT_EQ(attr(kick[0], "user"), "eve");
    EXPECT_EQ(attr(kick[0], "uid"), "4");
    EXPECT_EQ(attr(kick[0], "room"), "hall");
    EXPECT_EQ(attr(kick[0], "reason"), "too loud");

    ASSERT_TRUE(pollUntil([&] { return !w.registered(4); }));
    // The limit lies 50 ms below the half second to tolerate small timing differences. There is no
    // upper limit, since a busy machine may run the departure late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    // Waits for the record itself, so the test does not depend on the order of unregistering and
    // logging before it reads the first match.
    ASSERT_TRUE(w.waitLog("Client disconnected"));
    // The departure puts "Kicked: " before the reason, while the notice and the kick record carry
    // the bare text.
    EXPECT_EQ(attr(w.capture->find("Client disconnected")[0], "reason"), "Kicked: too loud");
}

// An unregistered UID only produces a warning. A registered client whose room is gone is still
// kicked, and only the room name in the record changes.
TEST(MembershipKick, UnknownUidAndUnknownRoom) {
    ServerWorld w;
    w.server->membership().kick(99, "x");
    auto warn = w.capture->find("Attempting to kick a non-existent customer");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(attr(warn[0], "uid"), "99");

    auto room = w.makeRoom("gone");
    w.addMember(room, 5, "fay");
    w.dropRooms();
    w.server->membership().kick(5, "x");
    auto kick = w.capture->find("Kicking a client from the server");
    ASSERT_EQ(kick.size(), 1u);
    // The fixed text logged when the client's room cannot be found.
    EXPECT_EQ(attr(kick[0], "room"), "Nieznany");
}

// ---- room management --------------------------------------------------------------

// Room "a": 1 admin, 2 admin, 3 member, 4 member, 5 role 1. Room "b": 9 member.
struct ManagementCase {
    const char* name;
    uint16_t sender;
    std::string body;
    // Compared in the order of the records; an empty list means that no kick may be logged.
    std::vector<uint16_t> kicked;  // "Kicking a client..." records, by uid
    int target;                    // uid whose role is checked afterwards, or 0
    int targetRoleAfter;           // expected role of `target`
    // Set when the target is not registered at all. A target in another room, such as uid 9,
    // produces neither a kick record nor this warning.
    bool unknownKickWarning = false;
    bool acked = true;  // the sender gets an ACK of its transaction
};

// Role 2 may kick, promote and demote within its own room, itself included. Role 1 may kick a
// plain member but not an admin, and may not promote. Role 0 may not kick. Refused requests are
// acknowledged like accepted ones; only the body that cannot be parsed gets no ACK.
TEST(MembershipRoomManagement, PermissionRules) {
    const std::vector<ManagementCase> cases = {
        {"member cannot kick", 3, R"({"transactionId":"t","action":"kick","targetUid":4})", {}, 4, 0},
        {"admin kicks member", 1, R"({"transactionId":"t","action":"kick","targetUid":4,"reason":"r"})", {4}, 0, 0},
        {"admin kicks admin", 1, R"({"transactionId":"t","action":"kick","targetUid":2})", {2}, 0, 0},
        {"admin kicks itself", 1, R"({"transactionId":"t","action":"kick","targetUid":1})", {1}, 0, 0},
        {"role 1 kicks member", 5, R"({"transactionId":"t","action":"kick","targetUid":4})", {4}, 0, 0},
        {"role 1 cannot kick admin", 5, R"({"transactionId":"t","action":"kick","targetUid":2})", {}, 2, 2},
        {"other room untouched", 1, R"({"transactionId":"t","action":"kick","targetUid":9})", {}, 9, 0},
        {"unregistered target", 1, R"({"transactionId":"t","action":"kick","targetUid":77})", {}, 0, 0, true},
        {"admin promotes", 1, R"({"transactionId":"t","action":"promote_admin","targetUid":4})", {}, 4, 2},
        {"role 1 cannot promote", 5, R"({"transactionId":"t","action":"promote_admin","targetUid":4})", {}, 4, 0},
        {"admin demotes admin", 1, R"({"transactionId":"t","action":"demote_admin","targetUid":2})", {}, 2, 0},
        {"admin demotes itself", 2, R"({"transactionId":"t","action":"demote_admin","targetUid":2})", {}, 2, 0},
        {"no promotion across rooms",
         1,
         R"({"transactionId":"t","action":"promote_admin","targetUid":9})",
         {},
         9,
         0},
        {"action compared exactly", 1, R"({"transactionId":"t","action":"Kick","targetUid":4})", {}, 4, 0},
        {"unparseable body", 1, R"({"transactionId":"t","action":"kick","targetUid":"4"})", {}, 4, 0, false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case needs a new server, because kicks and role changes would otherwise carry over
        // into the next one.
        ServerWorld w;
        auto a = w.makeRoom("a");
        auto b = w.makeRoom("b");
        std::map<uint16_t, std::shared_ptr<Client>> m;
        m[1] = w.addMember(a, 1, "adm1", 2);
        m[2] = w.addMember(a, 2, "adm2", 2);
        m[3] = w.addMember(a, 3, "mem3");
        m[4] = w.addMember(a, 4, "mem4");
        m[5] = w.addMember(a, 5, "mod5", 1);
        m[9] = w.addMember(b, 9, "mem9");

        // A role change runs on a task of its own, which sets the role before its first wait.
        w.onIo([&] {
            w.server->membership().handleRoomManagement(
                ServerWorld::as(m[tc.sender]), ServerWorld::inner(wire::PacketType::ROOM_MANAGEMENT, tc.body));
        });

        if (tc.target != 0) {
            EXPECT_EQ(m[tc.target]->Role.load(), tc.targetRoleAfter);
        }
        std::vector<uint16_t> kicked;
        for (const auto& r : w.capture->find("Kicking a client from the server")) {
            kicked.push_back(static_cast<uint16_t>(std::stoi(attr(r, "uid"))));
            // The reason in the request is not used: the case that sends "r" is logged with this
            // fixed text too.
            EXPECT_EQ(attr(r, "reason"), "Kicked by room admin");
        }
        EXPECT_EQ(kicked, tc.kicked);
        EXPECT_EQ(w.capture->find("Attempting to kick a non-existent customer").size(),
                  tc.unknownKickWarning ? 1u : 0u);
        auto acks = ofType(w.repliesTo(tc.sender), ptype::Ack);
        // This must be an ASSERT, since the payload check below reads the first element.
        ASSERT_EQ(acks.size(), tc.acked ? 1u : 0u);
        if (tc.acked) {
            EXPECT_EQ(acks[0].payload, R"({"transactionId":"t"})");
        }
    }
}

TEST(MembershipRoles, RoleChangeSetsTheRoleAndPostsItsEvent) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto c = w.addMember(room, 6, "gus");
    auto f = w.runTask(w.server->roomWorkers().changeRole(room, 6, 2));
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(c->Role.load(), 2);
    // Events stay queued until a test takes them, so this returns exactly what the role change
    // posted.
    auto events = ServerWorld::takeEvents(*room);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, ClientEventType::ClientRoleChanged);
    EXPECT_EQ(events[0].ClientUID, 6);
    EXPECT_EQ(events[0].Username, "gus");
    EXPECT_EQ(events[0].PublicKey, "PK-gus");
    EXPECT_EQ(events[0].Role, 2);
    auto lines = w.capture->find("User role updated");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(attr(lines[0], "user"), "gus");
    EXPECT_EQ(attr(lines[0], "newRole"), "2");
    EXPECT_EQ(attr(lines[0], "room"), "hall");

    // An unregistered UID: nothing at all.
    w.runTask(w.server->roomWorkers().changeRole(room, 60, 2)).wait();
    // The earlier takeEvents left the queue empty, so an event here would come from the
    // unregistered UID.
    EXPECT_TRUE(ServerWorld::takeEvents(*room).empty());
    EXPECT_EQ(w.capture->find("User role updated").size(), 1u);
}

// ---- client time-outs -----------------------------------------------------------------

TEST(MembershipTimeouts, OnlyClientsSilentForLongerThanTheTimeoutAreDropped) {
    Config cfg;
    // With 10 s allowed, 8 s of silence is kept and 12 s is dropped. The 2 s on either side keep
    // the test's own running time from changing the outcome.
    cfg.Timeouts.ClientTimeout = 10;
    cfg.Timeouts.ClientCheckInterval = 1;
    ServerWorld w(cfg);
    auto room = w.makeRoom("hall");
    auto quiet = w.addMember(room, 1, "quiet");
    auto gone = w.addMember(room, 2, "gone");
    const auto now = MonoClock::now();
    // Moving the heartbeat into the past stands in for waiting.
    quiet->LastHeartbeat.store(now - 8s);
    gone->LastHeartbeat.store(now - 12s);

    w.server->membership().checkClientTimeouts();
    ASSERT_TRUE(pollUntil([&] { return !w.registered(2); }));
    auto lines = w.capture->find("Client disconnected");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(attr(lines[0], "username"), "gone");
    EXPECT_EQ(attr(lines[0], "reason"), "Timeout");
    EXPECT_TRUE(w.registered(1));
}

// ---- empty rooms ------------------------------------------------------------------------

TEST(MembershipEmptyRooms, DeletedOnlyWhenEmptyForLongerThanTheTimeout) {
    struct Case {
        const char* name;
        std::chrono::seconds emptyFor;  // 0: no timer
        std::chrono::seconds timeout;
        bool deleted;
    };
    // The age is compared with the room's own timeout: 60 s is kept under 120 s, 125 s is not. A
    // timeout of 0 does not mean immediate deletion but 5 s, so 3 s is kept and 7 s is deleted.
    const std::vector<Case> cases = {
        {"no timer", 0s, 5s, false},
        {"emptied 4 s ago", 4s, 5s, false},
        {"emptied 7 s ago", 7s, 5s, true},
        {"restored empty, 60 s", 60s, 120s, false},
        {"restored empty, 125 s", 125s, 120s, true},
        {"zero timeout counts as 5 s, 3 s", 3s, 0s, false},
        {"zero timeout counts as 5 s, 7 s", 7s, 0s, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ServerWorld w;
        auto room = w.makeRoom("r");
        // A default MonoTime means that no timer runs. Otherwise the start is put back by
        // emptyFor, so 7 s with a timeout of 5 s is already 2 s overdue.
        room->setEmptyTimer(EmptyTimer{tc.emptyFor == 0s ? MonoTime{} : MonoClock::now() - tc.emptyFor, tc.timeout});
        const int32_t before = w.server->rooms().count();
        w.server->membership().checkEmptyRooms();
        EXPECT_EQ(w.server->rooms().find(room->UID) == nullptr, tc.deleted);
        EXPECT_EQ(w.server->rooms().count(), before - (tc.deleted ? 1 : 0));
        // The worker's done channel is closed on deletion, so its state shows whether the worker
        // was told to stop. The test's own pointer keeps the room readable after it has left the
        // directory.
        EXPECT_EQ(room->worker->done.is_open(), !tc.deleted);
        auto lines = w.capture->find("Automatically deleted an empty room and stopped its worker");
        ASSERT_EQ(lines.size(), tc.deleted ? 1u : 0u);
        if (tc.deleted) {
            EXPECT_EQ(attr(lines[0], "name"), "r");
            EXPECT_EQ(attr(lines[0], "uid"), room->UID);
        }
    }
}

// Removal works in two steps: candidates are collected first and tested again when they are
// removed. Each case changes the room between the two, as a join at that moment would.
TEST(MembershipEmptyRooms, EmptinessIsCheckedAgainUnderTheLocksBeforeRemoval) {
    using Change = std::function<void(ServerWorld&, Room&)>;
    // Adds a pending entry whose client may or may not be in the registry. Only an entry of a
    // registered client keeps the room; a stale one does not stop the deletion.
    auto pendingClient = [](ServerWorld& w, Room& r, bool registered) {
        auto c = std::make_shared<Client>();
        c->UID = 8;
        c->RoomUID = r.UID;
        if (registered) w.server->clients().insert(c);
        r.addPending(c);
    };
    // The last element tells whether the room is still deleted after the change.
    const std::vector<std::tuple<const char*, Change, bool>> cases = {
        {"unchanged", [](ServerWorld&, Room&) {}, true},
        {"pending entry of a client no longer registered",
         [&](ServerWorld& w, Room& r) { pendingClient(w, r, false); }, true},
        {"list no longer empty",
         [](ServerWorld& w, Room& r) {
             w.listMember(r, wire::UserInListInfo{8, "late", "", 0});
         },
         false},
        {"a client pending", [&](ServerWorld& w, Room& r) { pendingClient(w, r, true); }, false},
        {"timer cleared",
         [](ServerWorld&, Room& r) {
             r.setEmptyTimer(EmptyTimer{MonoTime{}, kStandardDeleteTimeout});
         },
         false},
        {"timer restarted",
         [](ServerWorld&, Room& r) {
             // The room is empty again from this moment, so its age starts near zero and is below
             // the timeout.
             r.setEmptyTimer(EmptyTimer{MonoClock::now(), kStandardDeleteTimeout});
         },
         false},
    };
    for (const auto& [name, change, expectDeleted] : cases) {
        SCOPED_TRACE(name);
        ServerWorld w;
        auto room = w.makeRoom("r");
        // Ten seconds is past the standard timeout, which the single candidate asserted below
        // confirms.
        room->setEmptyTimer(EmptyTimer{MonoClock::now() - 10s, kStandardDeleteTimeout});
        auto candidates = w.server->membership().collectExpiredEmptyRooms(MonoClock::now());
        ASSERT_EQ(candidates.size(), 1u);
        change(w, *room);
        // The return value is the number of rooms actually removed, not the number of candidates
        // passed in.
        EXPECT_EQ(w.server->membership().removeEmptyRooms(candidates), expectDeleted ? 1u : 0u);
        EXPECT_EQ(w.server->rooms().find(room->UID) == nullptr, expectDeleted);
        EXPECT_EQ(room->worker->done.is_open(), !expectDeleted);
        EXPECT_EQ(w.server->rooms().count(), expectDeleted ? 0 : 1);
    }
}

}  // namespace
}  // namespace ostrel::test_support
