// Password comparisons that clients ask for: a bounded queue served in turn
// across source addresses, and one comparison at a time per handshake.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "crypto/password.h"
#include "handshake_client.h"
#include "runtime/fair_queue.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

TEST(FairJobQueue, ServesSourcesInTurnAndRefusesPastItsBounds) {
    asio::thread_pool pool(1);
    FairJobQueue q(pool, FairQueueLimits{.maxQueued = 4, .perSource = 3, .concurrency = 1});
    std::mutex mu;
    std::vector<std::string> order;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    auto job = [&](std::string name) {
        return [&, name, open] {
            open.wait();
            std::lock_guard lock(mu);
            order.push_back(name);
        };
    };
    const uint32_t A = 1, B = 2, C = 3, D = 4;
    ASSERT_TRUE(q.submit(A, job("A1")));  // runs, held at the gate
    ASSERT_TRUE(q.submit(A, job("A2")));
    ASSERT_TRUE(q.submit(A, job("A3")));
    EXPECT_FALSE(q.submit(A, job("A4")));  // A holds three
    ASSERT_TRUE(q.submit(B, job("B1")));
    ASSERT_TRUE(q.submit(C, job("C1")));
    EXPECT_FALSE(q.submit(D, job("D1")));  // four wait: the queue is full
    EXPECT_EQ(q.refused(), 2u);
    EXPECT_EQ(q.queued(), 4u);
    gate.set_value();
    pool.join();
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "A2", "B1", "C1", "A3"}));
    EXPECT_EQ(q.queued(), 0u);
    // Everything was given back: A may queue again.
    EXPECT_TRUE(q.submit(A, job("A5")));
}

Config withServerPassword(const std::string& password) {
    Config cfg;
    cfg.Server.MaxUsers = 100;
    cfg.Server.ServerPasswordEnabled = true;
    cfg.Server.ServerPasswordHash = bcryptHash(password).value();
    return cfg;
}

// Replies that end a join check: JOIN_ACCEPTED or INVALID_PASSWORD.
size_t checkReplies(HandshakeClient& c) {
    auto r = c.replies();
    return ofType(r, ptype::JoinAccepted).size() + ofType(r, ptype::InvalidPassword).size();
}

TEST(PasswordChecks, ARepeatWhileTheCheckRunsIsDropped) {
    ServerWorld w(withServerPassword("secret"));
    HandshakeClient c(w, UdpAddr{0x7f000002, 5000});
    ASSERT_TRUE(c.connect());
    client::JoinRequestFields f;
    f.username = "ann";
    f.roomName = "hall";
    f.serverPassword = "secret";
    for (int i = 0; i < 5; ++i) c.join(f);  // well within one bcrypt
    ASSERT_TRUE(pollUntil([&] { return checkReplies(c) > 0; }));
    EXPECT_TRUE(w.waitLog("JOIN_REQUEST dropped: this handshake's check is still running"));
    // Once the check is over, a repeat is checked again.
    c.join(f);
    ASSERT_TRUE(pollUntil([&] { return checkReplies(c) == 2; }));
    EXPECT_EQ(ofType(c.replies(), ptype::JoinAccepted).size(), 2u);
}

TEST(PasswordChecks, OneAddressGetsAFewChecksQueuedAndTheRestAreDroppedUnanswered) {
    ServerWorld w(withServerPassword("secret"));
    const size_t share = FairQueueLimits{}.perSource;
    std::vector<std::unique_ptr<HandshakeClient>> clients;
    for (size_t i = 0; i <= share; ++i) {
        clients.push_back(
            std::make_unique<HandshakeClient>(w, UdpAddr{0x7f000002, static_cast<uint16_t>(5000 + i)}));
        ASSERT_TRUE(clients.back()->connect());
    }
    client::JoinRequestFields wrong;
    wrong.username = "mallory";
    wrong.roomName = "hall";
    wrong.serverPassword = "guess";
    for (auto& c : clients) c->join(wrong);
    // A client at another address is checked meanwhile.
    HandshakeClient other(w, UdpAddr{0x7f000003, 5000});
    ASSERT_TRUE(other.connect());
    client::JoinRequestFields right = wrong;
    right.username = "ann";
    right.serverPassword = "secret";
    other.join(right);

    ASSERT_TRUE(pollUntil([&] { return !ofType(other.replies(), ptype::JoinAccepted).empty(); }));
    size_t answered = 0;
    ASSERT_TRUE(pollUntil([&] {
        answered = 0;
        for (auto& c : clients) answered += checkReplies(*c);
        return answered >= share;
    }));
    EXPECT_EQ(answered, share);
    EXPECT_EQ(w.server->handshake().droppedPasswordChecks(), 1u);
    EXPECT_TRUE(w.waitLog("Password check dropped: too many checks waiting"));
}

}  // namespace
}  // namespace ostrel::test_support
