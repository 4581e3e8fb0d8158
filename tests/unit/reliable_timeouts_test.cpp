// Reliable delivery on moved server time: the attempts, their spacing, the
// suspension of a silent member and the ACK that ends the wait, read from the
// datagrams on the in-memory transport and their send times.
#include <atomic>
#include <future>

#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

// Moves the clock in steps of 250 ms. Whenever the next datagram to the member
// is due (3 s after the last one), waits for it before moving on, so that each
// is stamped with the step at which it became due. Ends once `total` datagrams
// went to the member, or after `limit` of server time.
void stepUntilSent(ServerWorld& w, uint16_t uid, size_t total, std::chrono::seconds limit) {
    for (auto moved = 0ms; moved < limit; moved += 250ms) {
        auto sent = w.repliesTo(uid);
        if (sent.size() >= total) return;
        TestClock::advance(250ms);
        if (MonoClock::now() - sent.back().sentAt > kAckWait) {
            ASSERT_TRUE(w.waitReplies(uid, [&](const auto& r) { return r.size() > sent.size(); }))
                << "nothing sent after datagram " << sent.size();
        }
    }
}

std::vector<SentDatagram> rawTo(ServerWorld& w, const UdpAddr& to) {
    std::vector<SentDatagram> out;
    for (auto& d : w.transport->sent()) {
        if (d.to == to) out.push_back(std::move(d));
    }
    return out;
}

TEST(ReliableTimeouts, SixAttemptsThreeSecondsApartThenTheMemberIsSuspended) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    auto result = w.runTask(w.server->reliable().send(ann, wire::PacketType::SHARE_TOKEN_RESPONSE,
                                                      std::string(R"({"token":"t"})"), "tx-lost"));
    ASSERT_TRUE(w.waitReplies(1, [](const auto& r) { return !r.empty(); }));

    stepUntilSent(w, 1, 7, 30s);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());

    // Six copies of one sealed datagram, 3 s apart (3 s at least, at most one
    // step and some scheduling later), then the clear STALE_PROBE after one more wait.
    auto sent = w.repliesTo(1);
    ASSERT_EQ(sent.size(), 7u);
    auto raw = rawTo(w, ServerWorld::addrOf(1));
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].type, ptype::ShareTokenResponse);
        EXPECT_EQ(sent[i].payload, R"({"token":"t"})");
        EXPECT_EQ(raw[i].bytes, raw[0].bytes);
    }
    for (size_t i = 1; i < 7; ++i) {
        SCOPED_TRACE(i);
        const auto gap = sent[i].sentAt - sent[i - 1].sentAt;
        EXPECT_GE(gap, 3s);
        EXPECT_LE(gap, 3600ms);
    }
    EXPECT_FALSE(sent[6].encrypted);
    EXPECT_EQ(sent[6].type, ptype::StaleProbe);
    EXPECT_EQ(sent[6].payload, R"({"uid":1,"new_identity":")" + w.server->identityPubKeyB64() + R"("})");

    // Suspended: no incremental updates until its list is verified again, and
    // the stalled-sync scan waits to hear from it after this moment.
    EXPECT_FALSE(ann->ListSynced.load());
    EXPECT_GE(ann->LastListSyncTime.load(), sent[5].sentAt + 3s);
    EXPECT_LE(ann->LastListSyncTime.load(), sent[6].sentAt);
    auto warn = w.capture->find(
        "DELIVERY ERROR: Client not responding. SUSPENDING all future updates until client reconnects/pings and "
        "waiting for client response.");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(attr(warn[0], "user"), "ann");
    EXPECT_EQ(attr(warn[0], "uid"), "1");
    EXPECT_EQ(attr(warn[0], "IP"), "127.0.0.1");
    EXPECT_EQ(attr(warn[0], "last_tx_id"), "tx-lost");
    EXPECT_TRUE(w.pendingTxIds().empty());
    // Counted for metrics: five retransmissions, one send given up, one suspension.
    EXPECT_EQ(w.server->reliable().retransmissions(), 5u);
    EXPECT_EQ(w.server->reliable().givenUp(), 1u);
    EXPECT_EQ(w.server->reliable().suspensions(), 1u);
}

TEST(ReliableTimeouts, TheMembersAckEndsTheWaitAndNothingFollows) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    auto bob = w.addMember(room, 2, "bob");
    auto result = w.runTask(w.server->reliable().send(ann, wire::PacketType::SHARE_TOKEN_RESPONSE,
                                                      std::string(R"({"token":"t"})"), "tx-acked"));
    // Started at the same moment and never acknowledged: bob's attempts show
    // when the waits run out, and that the timers did fire.
    auto witness = w.runTask(w.server->reliable().send(bob, wire::PacketType::SHARE_TOKEN_RESPONSE,
                                                       std::string(R"({"token":"w"})"), "tx-witness"));
    ASSERT_TRUE(w.waitReplies(1, [](const auto& r) { return !r.empty(); }));
    ASSERT_TRUE(w.waitReplies(2, [](const auto& r) { return !r.empty(); }));
    TestClock::advance(2500ms);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

    // The member's client acknowledges before the first wait runs out.
    w.fromMember(1, ptype::Ack, R"({"transactionId":"tx-acked"})");
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(w.pendingTxIds(), std::vector<std::string>{"tx-witness"});

    // The send has ended: nothing more goes out to ann, however long she stays
    // quiet, while bob gets all his attempts and his STALE_PROBE (the clock
    // moved in steps, each of his attempts awaited when due).
    stepUntilSent(w, 2, 7, 30s);
    ASSERT_EQ(witness.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(witness.get());
    ASSERT_EQ(w.repliesTo(2).size(), 7u);
    EXPECT_EQ(w.repliesTo(1).size(), 1u);
    EXPECT_TRUE(ann->ListSynced.load());
    const auto warn = w.capture->find(
        "DELIVERY ERROR: Client not responding. SUSPENDING all future updates until client reconnects/pings and "
        "waiting for client response.");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(attr(warn[0], "user"), "bob");
    // bob's five retransmissions, his send given up and his suspension: none of ann's.
    EXPECT_EQ(w.server->reliable().retransmissions(), 5u);
    EXPECT_EQ(w.server->reliable().givenUp(), 1u);
    EXPECT_EQ(w.server->reliable().suspensions(), 1u);
}

// An ACK that arrives after one attempt's wait ran out and before the next wait
// begins must end the send at that next wait. (Each time-out cancels the pending
// receive of the entry's channel, and a channel whose receive was cancelled
// refuses an offer until the next receive starts: the ACK must not be lost there.)
TEST(ReliableTimeouts, AnAckBetweenTwoAttemptsEndsTheSendAtTheNextWait) {
    // The second copy is held in the transport until the ACK has been routed.
    // (Declared before the world: the hook may run until the server has stopped.)
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> copies{0};
    std::atomic<bool> holding{false};
    ServerWorld w;
    w.stamping->beforeSend = [&](const UdpAddr& to) {
        if (to == ServerWorld::addrOf(1) && ++copies == 2) {
            holding = true;
            released.wait();
        }
    };
    // A held sender is let go before the server stops, however the test ends.
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    } releaseAtEnd{release};
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");

    auto result = w.runTask(w.server->reliable().send(ann, wire::PacketType::SHARE_TOKEN_RESPONSE,
                                                      std::string(R"({"token":"t"})"), "tx-between"));
    ASSERT_TRUE(w.waitReplies(1, [](const auto& r) { return !r.empty(); }));
    TestClock::advance(kAckWait + 500ms);
    ASSERT_TRUE(pollUntil([&] { return holding.load(); }));

    w.fromMember(1, ptype::Ack, R"({"transactionId":"tx-between"})");
    ASSERT_EQ(w.capture->find("Generic ACK received").size(), 1u);
    release.set_value();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace ostrel::test_support
