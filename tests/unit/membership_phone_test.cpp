// Phone-call notices, on a Server without a socket.
#include <set>

#include "membership_fixture.h"

namespace ostrel::membership_test {
namespace {

struct Kind {
    const char* name;
    void (Server::*broadcast)(const std::shared_ptr<Client>&, const std::string&);
    const char* attempt;
    const char* summary;
};

const Kind kKinds[] = {
    {"start", &Server::broadcastPhoneCallNotificationReliably, "Attempting to reliably send PHONE_CALL_NOTIFY",
     "Reliable PHONE_CALL_NOTIFY notification distribution initiated"},
    {"end", &Server::broadcastPhoneCallEndNotificationReliably, "Attempting to reliably send PHONE_CALL_END_NOTIFY",
     "Reliable PHONE_CALL_END_NOTIFY notification distribution initiated"},
};

TEST(MembershipPhoneCalls, OneNoticePerOtherRegisteredMemberEachWithItsOwnId) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        MembershipWorld w;
        auto room = w.makeRoom("hall");
        auto ann = w.addMember(room, 1, "ann");
        w.addMember(room, 2, "bob");
        w.addMember(room, 3, "cy");
        w.addMember(room, 4, "dee");
        w.addMember(room, 5, "gone");
        w.unregister(5);  // listed, not registered: nothing, no record
        auto other = w.makeRoom("other");
        w.addMember(other, 8, "far");

        (w.server.get()->*kind.broadcast)(ann, "Ann Caller");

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
        MembershipWorld w;
        auto room = w.makeRoom("solo");
        auto ann = w.addMember(room, 1, "ann");
        (w.server.get()->*kind.broadcast)(ann, "ann");
        EXPECT_EQ(w.capture->find(kind.summary).size(), 1u);
        EXPECT_TRUE(w.capture->find(kind.attempt).empty());
        EXPECT_TRUE(w.pendingTxIds().empty());

        {
            std::unique_lock lock(w.server->roomsMutex);
            w.server->rooms.clear();
        }
        (w.server.get()->*kind.broadcast)(ann, "ann");
        EXPECT_EQ(w.capture->find(kind.summary).size(), 1u);
    }
}

}  // namespace
}  // namespace ostrel::membership_test
