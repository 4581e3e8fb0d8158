// Batch rules of the room worker, with a fake client registry and a fixed clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "rooms/room_worker.h"
#include "session/client.h"
#include "wire/json_codec.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// The key is derived from the uid, so uid 2 gets "PK2". A test can then tell an entry that was
// kept from one overwritten by an event with another key. Role 2 is what these tests use for an
// admin.
wire::UserInListInfo listed(uint16_t uid, std::string name, int64_t role = 0) {
    wire::UserInListInfo u;
    u.uid = uid;
    u.username = std::move(name);
    u.publicKey = "PK" + std::to_string(uid);
    u.role = role;
    return u;
}

// An event carries its own copy of name, key and role, independent of the list entry for the same
// uid. Leave events leave the key empty and the role 0, which shows up in the departure payload
// tested below.
ClientEvent event(ClientEventType type, uint16_t uid, std::string name, int role = 0, std::string key = "") {
    ClientEvent ev;
    ev.Type = type;
    ev.ClientUID = uid;
    ev.Username = std::move(name);
    ev.PublicKey = std::move(key);
    ev.Role = role;
    return ev;
}

// Feeds applyEventBatch its inputs by hand: a member list, events, a lookup over `registry`, and
// `now`. List and registry are separate, so a test can list a member who has no client, or
// register a client who is not listed; being in one never implies the other.
class WorkerBatchTest : public ::testing::Test {
public:
    // Far enough from the clock's epoch that subtracting a silence of up to 120 s still gives a
    // positive time.
    const MonoTime now = MonoTime(std::chrono::hours(1000));

    // Registers a client without listing it. The last heartbeat is set to `now` minus `silentFor`,
    // so 61s means last heard 61 seconds before the batch. A second call with the same uid
    // replaces the first client.
    std::shared_ptr<Client> add(uint16_t uid, std::string name, bool synced, std::chrono::seconds silentFor = 0s) {
        auto c = std::make_shared<Client>();
        c->UID = uid;
        c->Username = std::move(name);
        c->ListSynced.store(synced);
        c->LastHeartbeat.store(now - silentFor);
        registry[uid] = c;
        return c;
    }
    // Reads the registry when called, not when created, so an erase made before the batch runs is
    // seen as a null client. The function holds `this` and must not outlive the fixture.
    ClientLookup lookup() {
        return [this](uint16_t uid) -> std::shared_ptr<Client> {
            auto it = registry.find(uid);
            return it == registry.end() ? nullptr : it->second;
        };
    }
    // "recipient:event:subject" for each announcement, in order.
    static std::vector<std::string> summary(const BatchOutcome& out) {
        std::vector<std::string> s;
        for (const auto& a : out.announcements) {
            // The event is printed as its number: 0 for a join, 1 for a leave, 2 for a role
            // change. "1:0:3" thus means that member 1 is told that member 3 joined.
            s.push_back(std::to_string(a.recipient->UID) + ":" + std::to_string(a.event) + ":" +
                        std::to_string(a.user.uid));
        }
        return s;
    }
    static std::vector<uint16_t> uids(const std::vector<wire::UserInListInfo>& list) {
        std::vector<uint16_t> out;
        for (const auto& u : list) out.push_back(u.uid);
        return out;
    }

    // Ordered by uid, so the promotion test, which builds its list by walking this map, gets its
    // members in ascending order.
    std::map<uint16_t, std::shared_ptr<Client>> registry;
};

TEST_F(WorkerBatchTest, JoinAndLeaveOfOneMemberInOneBatch) {
    add(1, "ann", true);
    add(2, "bob", false);
    // Member 3 left already: it is no longer registered when the batch runs.
    const std::vector<wire::UserInListInfo> current = {listed(1, "ann", 2), listed(2, "bob")};
    // Order matters within the batch: the join is applied first, so the leave finds member 3 in
    // the list and removes it again.
    auto out = applyEventBatch(
        current,
        {event(ClientEventType::ClientJoined, 3, "cid", 0, "PK3"), event(ClientEventType::ClientLeft, 3, "cid")},
        lookup(), now);
    // The join reaches the synchronised member; the leave reaches the members
    // then listed (3 itself is unregistered and gets nothing); bob is skipped twice.
    EXPECT_EQ(summary(out), (std::vector<std::string>{"1:0:3", "1:1:3"}));
    // One entry per skipped announcement, not per member: bob is unsynchronised and appears once
    // for the join and once for the leave.
    EXPECT_EQ(out.skippedRecipients, (std::vector<std::string>{"bob", "bob"}));
    EXPECT_EQ(uids(out.list), (std::vector<uint16_t>{1, 2}));
    // The joiner is gone from the final list and has no client, so nobody is left to synchronise.
    EXPECT_TRUE(out.newMembers.empty());
    EXPECT_EQ(out.promoted, nullptr);
}

TEST_F(WorkerBatchTest, NewcomerIsAnnouncedToOthersOnlyAndNotedForSynchronisation) {
    add(1, "ann", true);
    add(4, "dan", true);
    auto newcomer = add(3, "cid", false);
    auto out = applyEventBatch({listed(4, "dan"), listed(1, "ann", 2)},
                               {event(ClientEventType::ClientJoined, 3, "cid", 0, "PK3")}, lookup(), now);
    // Announcements follow the order of the list passed in (4, then 1), while the resulting list
    // is sorted by uid.
    EXPECT_EQ(summary(out), (std::vector<std::string>{"4:0:3", "1:0:3"}));
    EXPECT_EQ(uids(out.list), (std::vector<uint16_t>{1, 3, 4}));
    ASSERT_EQ(out.newMembers.size(), 1u);
    // Compares pointers: the batch must hand back the registered client itself, not a copy.
    EXPECT_EQ(out.newMembers[0], newcomer);
    EXPECT_EQ(out.list[1].publicKey, "PK3");
}

TEST_F(WorkerBatchTest, DuplicateJoinIsAnnouncedButLeavesTheListUnchanged) {
    add(1, "ann", true);
    add(2, "bob", true);
    const std::vector<wire::UserInListInfo> current = {listed(1, "ann", 2), listed(2, "bob")};
    auto out =
        applyEventBatch(current, {event(ClientEventType::ClientJoined, 2, "bob-again", 0, "NEWKEY")}, lookup(), now);
    // Member 2 was already listed, so unlike a true newcomer it is also told of its own join.
    EXPECT_EQ(summary(out), (std::vector<std::string>{"1:0:2", "2:0:2"}));
    ASSERT_EQ(out.list.size(), 2u);
    // The name and key from the event are dropped; the entry keeps "bob" and "PK2".
    EXPECT_EQ(out.list[1].username, "bob");
    EXPECT_EQ(out.list[1].publicKey, "PK2");
    // Being listed already, the member does not count as new and gets no second synchronisation.
    EXPECT_TRUE(out.newMembers.empty());
}

TEST_F(WorkerBatchTest, AnnouncementPayloadsCarryEventCodeAndSubject) {
    add(1, "ann", true);
    add(2, "bob", true);
    auto payload = [](const MemberAnnouncement& a) {
        wire::IncrementalUpdatePayload p;
        p.event = a.event;
        p.user = a.user;
        // A fixed id lets the tests compare the whole JSON text.
        p.transactionId = "tx";
        return wire::toJson(p);
    };
    // A role change reaches its subject too.
    auto promoted = applyEventBatch({listed(1, "ann", 2), listed(2, "bob")},
                                    {event(ClientEventType::ClientRoleChanged, 2, "bob", 2, "PK2")}, lookup(), now);
    ASSERT_EQ(summary(promoted), (std::vector<std::string>{"1:2:2", "2:2:2"}));
    EXPECT_EQ(payload(promoted.announcements[1]),
              R"({"event":2,"user":{"uid":2,"username":"bob","publicKey":"PK2","role":2},"transactionId":"tx"})");
    EXPECT_EQ(promoted.list[1].role, 2);

    // A departure, posted after the leaver was unregistered, reaches the others only.
    registry.erase(2);
    auto left = applyEventBatch(promoted.list, {event(ClientEventType::ClientLeft, 2, "bob")}, lookup(), now);
    ASSERT_EQ(summary(left), (std::vector<std::string>{"1:1:2"}));
    // The list passed in has bob with role 2 and a key, yet the payload shows role 0 and no key:
    // the subject of a leave comes from the event, not from the list entry.
    EXPECT_EQ(payload(left.announcements[0]),
              R"({"event":1,"user":{"uid":2,"username":"bob","role":0},"transactionId":"tx"})");
    EXPECT_EQ(uids(left.list), (std::vector<uint16_t>{1}));
}

// Uid 9 is neither listed nor registered. The role change must not add an entry for it, and ann
// must keep her role.
TEST_F(WorkerBatchTest, RoleChangeAndLeaveOfUnlistedMemberChangeNothing) {
    add(1, "ann", true);
    auto out = applyEventBatch(
        {listed(1, "ann", 2)},
        {event(ClientEventType::ClientRoleChanged, 9, "x", 2), event(ClientEventType::ClientLeft, 9, "x")}, lookup(),
        now);
    ASSERT_EQ(out.list.size(), 1u);
    EXPECT_EQ(out.list[0].role, 2);
}

TEST_F(WorkerBatchTest, AdminPromotionPicksLowestUidSynchronisedRecentlyHeardMember) {
    struct Case {
        const char* name;
        std::function<void(WorkerBatchTest&)> setup;
        int expectPromoted;  // 0: nobody
    };
    const std::vector<Case> cases = {
        {"lowest qualifying uid",
         [](WorkerBatchTest& t) {
             // Uid 2 is passed over as unsynchronised and uid 3 as silent for 61 s. Both 5 and 7
             // qualify, and the lower uid wins.
             t.add(2, "unsynced", false);
             t.add(3, "silent", true, 61s);
             t.add(5, "ok", true, 10s);
             t.add(7, "also ok", true);
         },
         5},
        {"exactly 60 s silent does not qualify",
         [](WorkerBatchTest& t) {
             // The bound is strict: 60 s of silence is already too long, 59 s still qualifies.
             t.add(3, "edge", true, 60s);
             t.add(5, "ok", true, 59s);
         },
         5},
        {"nobody qualifies",
         [](WorkerBatchTest& t) {
             t.add(3, "silent", true, 120s);
             t.add(5, "unsynced", false);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry.clear();
        add(1, "admin", true);
        c.setup(*this);
        std::vector<wire::UserInListInfo> current = {listed(1, "admin", 2)};
        // Lists everyone registered by the case with role 0, so uid 1 is the only admin and its
        // leaving forces a choice.
        for (auto& [uid, client] : registry) {
            if (uid != 1) current.push_back(listed(uid, client->Username));
        }
        registry.erase(1);  // the admin leaves
        auto out = applyEventBatch(current, {event(ClientEventType::ClientLeft, 1, "admin")}, lookup(), now);
        // Zero can stand for nobody because no case registers uid 0.
        if (c.expectPromoted == 0) {
            EXPECT_EQ(out.promoted, nullptr);
        } else {
            ASSERT_NE(out.promoted, nullptr);
            EXPECT_EQ(out.promoted->UID, c.expectPromoted);
        }
    }
}

TEST_F(WorkerBatchTest, NoPromotionWhileAnAdminIsListedOrTheRoomIsEmpty) {
    add(3, "ok", true);
    // Promotion is considered even with no events. The admin has no client here, so it is the role
    // in the list that prevents promotion, although member 3 would qualify.
    auto withAdmin = applyEventBatch({listed(2, "admin", 2), listed(3, "ok")}, {}, lookup(), now);
    EXPECT_EQ(withAdmin.promoted, nullptr);
    // Member 3 is still registered and synchronised, but no longer listed, so it cannot be
    // promoted.
    auto empty = applyEventBatch({listed(3, "ok")}, {event(ClientEventType::ClientLeft, 3, "ok")}, lookup(), now);
    EXPECT_TRUE(empty.list.empty());
    EXPECT_EQ(empty.promoted, nullptr);
}

// The timer state is two values that updateEmptyRoomTimer changes in place: when the room became
// empty, with MonoTime{} for not running, and the timeout in force.
TEST(EmptyRoomTimer, StartsClearsAndRestoresTheStandardTimeout) {
    const MonoTime now = MonoTime(std::chrono::hours(1000));
    const MonoTime earlier = now - 3s;
    struct Case {
        const char* name;
        bool listEmpty;
        MonoTime emptySince;
        std::chrono::nanoseconds timeout;
        EmptyTimerChange change;
        bool restored;
        MonoTime expectSince;
        std::chrono::nanoseconds expectTimeout;
    };
    // A start stamps `now`; a running timer keeps its earlier stamp, so repeated calls do not
    // postpone expiry. A join resets the stamp and brings 120 s back to 5 s. `restored` is true
    // only if the timeout really changed, so a join at 5 s reports Cleared alone.
    const std::vector<Case> cases = {
        {"last member left", true, MonoTime{}, 5s, EmptyTimerChange::Started, false, now, 5s},
        {"empty, timer running", true, earlier, 5s, EmptyTimerChange::None, false, earlier, 5s},
        {"restored empty keeps 120 s", true, earlier, 120s, EmptyTimerChange::None, false, earlier, 120s},
        {"join into restored empty room", false, earlier, 120s, EmptyTimerChange::Cleared, true, MonoTime{}, 5s},
        {"join into emptied room", false, earlier, 5s, EmptyTimerChange::Cleared, false, MonoTime{}, 5s},
        {"members, no timer", false, MonoTime{}, 5s, EmptyTimerChange::None, false, MonoTime{}, 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Working copies, since the call writes to both and the cases are const.
        MonoTime since = c.emptySince;
        std::chrono::nanoseconds timeout = c.timeout;
        auto out = updateEmptyRoomTimer(c.listEmpty, since, timeout, now);
        EXPECT_EQ(out.change, c.change);
        EXPECT_EQ(out.timeoutRestored, c.restored);
        EXPECT_EQ(since, c.expectSince);
        EXPECT_EQ(timeout, c.expectTimeout);
    }
}

}  // namespace
}  // namespace ostrel
