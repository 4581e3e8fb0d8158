// Phone-call notices: PHONE_CALL and PHONE_CALL_END sealed by the caller's
// client and fed to the server's dispatcher, on the in-memory transport.
#include <set>

#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

struct Kind {
    const char* name;
    uint8_t request;
    uint8_t notice;
    const char* attempt;
    const char* summary;
};

const Kind kKinds[] = {
    {"start", ptype::PhoneCall, ptype::PhoneCallNotify, "Attempting to reliably send PHONE_CALL_NOTIFY",
     "Reliable PHONE_CALL_NOTIFY notification distribution initiated"},
    {"end", ptype::PhoneCallEnd, ptype::PhoneCallEndNotify, "Attempting to reliably send PHONE_CALL_END_NOTIFY",
     "Reliable PHONE_CALL_END_NOTIFY notification distribution initiated"},
};

// The caller's request: its own transaction id and the name to show.
const std::string kCall = R"({"transactionId":"call-1","username":"Ann Caller"})";

TEST(MembershipPhoneCalls, OneNoticePerOtherRegisteredMemberEachWithItsOwnId) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ServerWorld w;
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann");
        w.addMember(room, 2, "bob");
        w.addMember(room, 3, "cy");
        w.addMember(room, 4, "dee");
        w.addMember(room, 5, "gone");
        w.unregister(5);  // listed, not registered: nothing, no record
        auto other = w.makeRoom("other");
        w.addMember(other, 8, "far");

        w.fromMember(1, kind.request, kCall);

        // The caller's request is acknowledged under its own id.
        auto acks = ofType(w.repliesTo(1), ptype::Ack);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].payload, R"({"transactionId":"call-1"})");

        ASSERT_TRUE(pollUntil([&] { return w.capture->find(kind.attempt).size() == 3u; }));
        std::set<std::string> to;
        std::set<std::string> ids;
        for (const auto& r : w.capture->find(kind.attempt)) {
            EXPECT_EQ(r.level, LogLevel::Debug);
            to.insert(attr(r, "to"));
            ids.insert(attr(r, "txId"));
        }
        EXPECT_EQ(to, (std::set<std::string>{"bob", "cy", "dee"}));
        ASSERT_EQ(ids.size(), 3u);
        // Each id is a version-4 UUID and the transaction id of its reliable delivery.
        ASSERT_TRUE(pollUntil([&] { return w.pendingTxIds().size() == 3u; }));
        auto pending = w.pendingTxIds();
        EXPECT_EQ(std::set<std::string>(pending.begin(), pending.end()), ids);
        for (const auto& id : ids) {
            EXPECT_EQ(id.size(), 36u);
            EXPECT_EQ(id[14], '4');
        }
        // Each recipient's notice, under its own session, carries its id and the caller's name.
        std::set<std::string> noticeIds;
        for (uint16_t uid : {2, 3, 4}) {
            SCOPED_TRACE(uid);
            std::vector<Reply> notices;
            ASSERT_TRUE(pollUntil([&] {
                notices = ofType(w.repliesTo(uid), kind.notice);
                return !notices.empty();
            }));
            ASSERT_EQ(notices.size(), 1u);
            const std::string id = jsonString(notices[0].payload, "transactionId");
            EXPECT_EQ(notices[0].payload, R"({"transactionId":")" + id + R"(","username":"Ann Caller"})");
            noticeIds.insert(id);
        }
        EXPECT_EQ(noticeIds, ids);
        EXPECT_TRUE(w.repliesTo(5).empty());
        EXPECT_TRUE(w.repliesTo(8).empty());
        EXPECT_TRUE(ofType(w.repliesTo(1), kind.notice).empty());

        auto summary = w.capture->find(kind.summary);
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].level, LogLevel::Info);
        EXPECT_EQ(attr(summary[0], "from"), "ann");
        EXPECT_EQ(attr(summary[0], "room"), "hall");
    }
}

TEST(MembershipPhoneCalls, AloneOnlyTheSummaryAndNoRoomNothing) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ServerWorld w;
        auto room = w.makeRoom("solo");
        w.addMember(room, 1, "ann");
        w.fromMember(1, kind.request, kCall);
        EXPECT_EQ(w.capture->find(kind.summary).size(), 1u);
        EXPECT_TRUE(w.capture->find(kind.attempt).empty());
        EXPECT_TRUE(w.pendingTxIds().empty());

        // The room is gone: the request is still acknowledged, nothing else happens.
        w.dropRooms();
        w.fromMember(1, kind.request, kCall);
        EXPECT_EQ(w.capture->find(kind.summary).size(), 1u);
        auto sent = w.repliesTo(1);
        ASSERT_EQ(sent.size(), 2u);
        for (const auto& r : sent) {
            EXPECT_EQ(r.type, ptype::Ack);
            EXPECT_EQ(r.payload, R"({"transactionId":"call-1"})");
        }
        EXPECT_EQ(w.transport->count(), 2u);
    }
}

// The distinct transaction ids of the notices of one kind a member received
// (a notice left unacknowledged is sent again with the same id).
std::set<std::string> noticeIdsTo(ServerWorld& w, uint16_t uid, uint8_t notice) {
    std::set<std::string> ids;
    for (const auto& r : ofType(w.repliesTo(uid), notice)) ids.insert(jsonString(r.payload, "transactionId"));
    return ids;
}

// At most 5 requests of each kind per 10 s per member: every request is
// acknowledged, only those within the limit are announced, the other kind
// keeps its own allowance, and the window refills as server time moves on.
TEST(MembershipPhoneCalls, RequestsBeyondTheRateAreAcknowledgedButNotAnnounced) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Kind& other = &kind == &kKinds[0] ? kKinds[1] : kKinds[0];
        ServerWorld w;
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann");
        w.addMember(room, 2, "bob");
        auto request = [&](const Kind& k, int n) {
            w.fromMember(1, k.request,
                         R"({"transactionId":"call-)" + std::to_string(n) + R"(","username":"Ann Caller"})");
        };

        for (int n = 1; n <= 7; ++n) request(kind, n);
        auto acks = ofType(w.repliesTo(1), ptype::Ack);
        ASSERT_EQ(acks.size(), 7u);
        for (int n = 1; n <= 7; ++n) {
            EXPECT_EQ(acks[n - 1].payload, R"({"transactionId":"call-)" + std::to_string(n) + R"("})");
        }
        ASSERT_TRUE(pollUntil([&] { return noticeIdsTo(w, 2, kind.notice).size() == 5u; }));
        EXPECT_EQ(w.capture->find(kind.summary).size(), 5u);
        EXPECT_EQ(w.server->phoneCalls().limitedRequests(), 2u);
        auto limited = w.capture->find("Phone-call request over the rate limit, no notices sent");
        ASSERT_EQ(limited.size(), 1u);  // debounced
        EXPECT_EQ(limited[0].level, LogLevel::Warn);
        EXPECT_EQ(attr(limited[0], "uid"), "1");
        EXPECT_EQ(attr(limited[0], "user"), "ann");
        EXPECT_EQ(attr(limited[0], "limit"), "5");

        // The other kind is limited on its own.
        request(other, 8);
        ASSERT_TRUE(pollUntil([&] { return noticeIdsTo(w, 2, other.notice).size() == 1u; }));

        // Within the same 10 s still refused; one window later accepted again.
        TestClock::advance(9s);
        request(kind, 9);
        EXPECT_EQ(w.server->phoneCalls().limitedRequests(), 3u);
        TestClock::advance(1s);
        request(kind, 10);
        ASSERT_TRUE(pollUntil([&] { return noticeIdsTo(w, 2, kind.notice).size() == 6u; }));
        EXPECT_EQ(w.server->phoneCalls().limitedRequests(), 3u);
        EXPECT_EQ(ofType(w.repliesTo(1), ptype::Ack).size(), 10u);
        EXPECT_TRUE(noticeIdsTo(w, 1, kind.notice).empty());
    }
}

}  // namespace
}  // namespace ostrel::test_support
