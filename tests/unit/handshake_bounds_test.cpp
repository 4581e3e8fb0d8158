// What handshakes may hold: entries per source address, entries still waiting
// for JOIN_REQUEST, and seats against max_users.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handshake_client.h"
#include "server_world.h"
#include "session/handshake_table.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

// Takes a real UID out of the pool, so a table built on the same UIDManager can be seen giving it
// back. The dereference relies on the pool still having a free UID. The port is fixed, so entries
// differ by IP and session id.
std::shared_ptr<HandshakeEntry> entryFrom(UIDManager& uids, uint32_t ip, const std::string& session) {
    auto e = std::make_shared<HandshakeEntry>();
    e->UID = *uids.get();
    e->ClientAddr = UdpAddr{ip, 5000};
    e->HandshakeSessionID = session;
    return e;
}

TEST(HandshakeBounds, TheTableCapsEachAddressAndPushesOutTheOldestWaitingEntry) {
    UIDManager uids;
    ClientTable clients;
    HandshakeTable table(uids, clients, HandshakeLimits{.perAddress = 2, .waitingJoinRequest = 3});
    const uint32_t a = 0x7f000002, b = 0x7f000003, c = 0x7f000004;

    auto a1 = entryFrom(uids, a, "a1"), a2 = entryFrom(uids, a, "a2"), a3 = entryFrom(uids, a, "a3");
    EXPECT_TRUE(table.insert(a1).inserted);
    EXPECT_TRUE(table.insert(a2).inserted);
    EXPECT_FALSE(table.insert(a3).inserted);  // the address holds two
    // The refused insert leaves the count untouched: still a1 and a2, not 3.
    EXPECT_EQ(table.countFrom(a), 2);

    // a1 passes its join check: it no longer waits for JOIN_REQUEST.
    ASSERT_EQ(table.markWaitingAck("a1", AcceptedJoin{"ann", "hall", "", "tx-a1", ""}, MonoClock::now(), 10),
              HandshakeTable::Marked::Yes);
    const uint32_t d = 0x7f000005;
    auto b1 = entryFrom(uids, b, "b1"), c1 = entryFrom(uids, c, "c1"), d1 = entryFrom(uids, d, "d1");
    // With a1 out of the waiting set, b1 and c1 bring it to exactly 3, the limit, so neither
    // insert evicts. The next one, d1, would make 4 and costs the oldest waiting entry its place.
    EXPECT_FALSE(table.insert(b1).evicted);
    EXPECT_FALSE(table.insert(c1).evicted);  // waiting now: a2, b1, c1
    auto pushed = table.insert(d1);
    ASSERT_TRUE(pushed.inserted);
    ASSERT_TRUE(pushed.evicted);
    EXPECT_EQ(pushed.evicted->HandshakeSessionID, "a2");
    // Eviction also returns the UID to the pool; otherwise each pushed-out handshake would use one
    // up for good.
    EXPECT_FALSE(uids.isUsed(a2->UID));
    EXPECT_FALSE(table.findBySession("a2"));
    EXPECT_TRUE(table.findBySession("a1"));  // past its join check: never pushed out
    EXPECT_EQ(table.countFrom(a), 1);
    // An entry whose JOIN_REQUEST is being checked is passed over.
    b1->CheckInFlight.store(true);
    // Waiting now are b1, c1 and d1. The oldest, b1, is in flight, so making room for e1 takes c1
    // instead.
    auto e1 = entryFrom(uids, 0x7f000006, "e1");
    pushed = table.insert(e1);
    ASSERT_TRUE(pushed.evicted);
    EXPECT_EQ(pushed.evicted->HandshakeSessionID, "c1");
    // The same a3 that was refused earlier: evicting a2 left its address with a1 alone, 1 of 2.
    EXPECT_TRUE(table.insert(a3).inserted);  // the address has room again
}

TEST(HandshakeBounds, AnAddressWithTooManyAttemptsIsAnsweredLikeAFullServer) {
    ServerWorld w;
    const int cap = w.server->handshakes().limits().perAddress;
    std::vector<std::unique_ptr<HandshakeClient>> clients;
    // Each client has its own port on one IP, so the cap must be counted by IP alone. connect()
    // returns only after the server's reply, so all the entries are in the table before the extra
    // attempt.
    for (int i = 0; i < cap; ++i) {
        clients.push_back(
            std::make_unique<HandshakeClient>(w, UdpAddr{0x7f000002, static_cast<uint16_t>(6000 + i)}));
        ASSERT_TRUE(clients.back()->connect()) << i;
    }
    const UdpAddr extra{0x7f000002, 7000};
    HandshakeClient one_more(w, extra);
    EXPECT_FALSE(one_more.connect());
    auto refusals = ofType(w.repliesTo(extra, client::Key32{}), ptype::ForceDisconnect);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].payload, R"({"reason":"SERVER_FULL"})");
    EXPECT_TRUE(ofType(w.repliesTo(extra, client::Key32{}), ptype::Ack).empty());
    // The client sees the same reason for both refusals; only these counters tell the address cap
    // from a full server.
    EXPECT_EQ(w.server->handshake().refusals().perAddressLimit.load(), 1u);
    EXPECT_EQ(w.server->handshake().refusals().serverFull.load(), 0u);
    // Another address is served.
    HandshakeClient elsewhere(w, UdpAddr{0x7f000003, 7000});
    EXPECT_TRUE(elsewhere.connect());
    // The entries from the capped address plus the one from elsewhere; the refused attempt left
    // none behind.
    EXPECT_EQ(w.server->handshakes().size(), size_t(cap) + 1);
}

TEST(HandshakeBounds, ConcurrentHandshakesNeverTakeMoreSeatsThanMaxUsers) {
    Config cfg;
    cfg.Server.MaxUsers = 1;
    ServerWorld w(cfg);
    std::vector<std::unique_ptr<HandshakeClient>> clients;
    for (uint16_t i = 0; i < 5; ++i) {
        // Separate IPs keep the per-address cap out of play, so only max_users can refuse here.
        clients.push_back(std::make_unique<HandshakeClient>(w, UdpAddr{0x7f000002u + i, 5000}));
        ASSERT_TRUE(clients.back()->connect());  // nobody holds a seat yet
    }
    // All joins are sent before any outcome is read, so their checks can overlap and compete for
    // the single seat.
    for (size_t i = 0; i < clients.size(); ++i) clients[i]->join("u" + std::to_string(i), "hall");
    // An empty string means no answer yet, which lets the poll below call this repeatedly.
    auto outcome = [&](HandshakeClient& c) {
        auto r = c.replies();
        if (!ofType(r, ptype::JoinAccepted).empty()) return std::string("accepted");
        auto f = ofType(r, ptype::ForceDisconnect);
        return f.empty() ? std::string() : jsonString(f[0].payload, "reason");
    };
    // Every client must have its answer before counting, or a pending one would reach the
    // SERVER_FULL comparison with an empty reason.
    ASSERT_TRUE(pollUntil([&] {
        for (auto& c : clients) {
            if (outcome(*c).empty()) return false;
        }
        return true;
    }));
    size_t accepted = 0;
    for (auto& c : clients) {
        const std::string o = outcome(*c);
        if (o == "accepted") {
            ++accepted;
        } else {
            EXPECT_EQ(o, "SERVER_FULL");
        }
    }
    EXPECT_EQ(accepted, 1u);
    // The accepted client has not sent its ACK, yet its seat is already taken.
    EXPECT_EQ(w.server->clients().seatsTaken(), 1);
    EXPECT_EQ(w.server->handshakes().size(), 1u);  // the refused ones are gone
    // A seat whose handshake is never acknowledged comes free with the entry.
    for (int i = 0; i < HandshakeTable::kMaxAckExpiries; ++i) {
        // The clock moves just past one ACK wait per round, so each check sees a single expiry;
        // the entry and its seat go after kMaxAckExpiries of them.
        TestClock::advance(HandshakeTable::kAckWait + std::chrono::milliseconds(100));
        w.server->handshake().checkTimeouts();
    }
    EXPECT_EQ(w.server->handshakes().size(), 0u);
    EXPECT_EQ(w.server->clients().seatsTaken(), 0);
}

TEST(HandshakeBounds, AnAdmittedClientKeepsItsSeat) {
    Config cfg;
    cfg.Server.MaxUsers = 1;
    ServerWorld w(cfg);
    HandshakeClient first(w, UdpAddr{0x7f000002, 5000});
    ASSERT_TRUE(first.connect());
    const std::string tx = first.join("ann", "hall");
    // The ACK answers JOIN_ACCEPTED, which arrives asynchronously, so it must be awaited first.
    ASSERT_TRUE(pollUntil([&] { return !first.joinAccepted().empty(); }));
    first.ack(tx);
    ASSERT_TRUE(pollUntil([&] { return w.server->clients().count() == 1; }));
    // Still 1 after admission: the seat passes from handshake to member without being counted
    // twice or released.
    EXPECT_EQ(w.server->clients().seatsTaken(), 1);
    // The next attempt meets a full server at its CONNECTION_REQUEST.
    const UdpAddr second{0x7f000003, 5000};
    HandshakeClient late(w, second);
    EXPECT_FALSE(late.connect());
    auto refusals = ofType(w.repliesTo(second, client::Key32{}), ptype::ForceDisconnect);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].payload, R"({"reason":"SERVER_FULL"})");
}

}  // namespace
}  // namespace ostrel::test_support
