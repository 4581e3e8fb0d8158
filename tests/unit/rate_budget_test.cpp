// Who pays for a datagram: a registered member's authentic datagrams count
// against its own budget, everything else against the source address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rate_limiter.h"
#include "server_world.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test_support::ServerWorld;

size_t heartbeatAcks(ServerWorld& w, uint16_t uid) {
    return test_support::ofType(w.repliesTo(uid), client::ptype::HeartbeatAck).size();
}

TEST(RateBudget, MembersBehindOneAddressEachHaveTheirOwnBudget) {
    ServerWorld w;
    auto room = w.makeRoom("nat");
    // Every member of the world sends from 127.0.0.1 (ports differ).
    constexpr uint16_t kMembers = 3;
    for (uint16_t uid = 1; uid <= kMembers; ++uid) w.addMember(room, uid, "m" + std::to_string(uid));
    constexpr int kEach = 250;  // together well past one address's budget
    for (int i = 0; i < kEach; ++i) {
        for (uint16_t uid = 1; uid <= kMembers; ++uid) w.fromMember(uid, client::ptype::Heartbeat, "");
    }
    for (uint16_t uid = 1; uid <= kMembers; ++uid) EXPECT_EQ(heartbeatAcks(w, uid), size_t(kEach)) << uid;
    EXPECT_TRUE(w.capture->find("Rate limit exceeded").empty());
}

TEST(RateBudget, JunkWithAMembersAddressDoesNotSilenceTheMember) {
    ServerWorld w;
    auto room = w.makeRoom("spoofed");
    w.addMember(room, 1, "victim");
    for (int i = 0; i < 2 * RateLimiter::kLimit; ++i) {
        w.undecryptableFromMember(1);
        if (i % 4 == 0) w.fromMember(1, client::ptype::Heartbeat, "");
    }
    // The junk used up the address's budget, not the member's.
    EXPECT_EQ(heartbeatAcks(w, 1), size_t(2 * RateLimiter::kLimit / 4));
    ASSERT_EQ(w.capture->find("Rate limit exceeded").size(), 1u);
    EXPECT_EQ(test_support::attr(w.capture->find("Rate limit exceeded")[0], "ip"), "127.0.0.1");
    // And the address stays limited for clear traffic until its window passes.
    const uint8_t ping[] = {client::ptype::Ping};
    const size_t sentBefore = w.transport->sent().size();
    w.server->dispatcher().onDatagram(ping, sizeof ping, ServerWorld::addrOf(1));
    EXPECT_EQ(w.transport->sent().size(), sentBefore);
}

TEST(RateBudget, AMemberPastItsBudgetIsLimitedAlone) {
    ServerWorld w;
    auto room = w.makeRoom("chatty");
    w.addMember(room, 1, "chatty");
    w.addMember(room, 2, "quiet");
    for (int i = 0; i < RateLimiter::kLimit + 50; ++i) w.fromMember(1, client::ptype::Heartbeat, "");
    w.fromMember(2, client::ptype::Heartbeat, "");
    EXPECT_EQ(heartbeatAcks(w, 1), size_t(RateLimiter::kLimit));
    EXPECT_EQ(heartbeatAcks(w, 2), 1u);
    ASSERT_EQ(w.capture->find("Rate limit exceeded").size(), 1u);
    EXPECT_EQ(test_support::attr(w.capture->find("Rate limit exceeded")[0], "uid"), "1");
    // A new window admits the member again.
    TestClock::advance(1100ms);
    w.fromMember(1, client::ptype::Heartbeat, "");
    EXPECT_EQ(heartbeatAcks(w, 1), size_t(RateLimiter::kLimit) + 1);
}

}  // namespace
}  // namespace ostrel
