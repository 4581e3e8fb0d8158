// Bounds on reliable sends in flight, per recipient and overall, on a sender
// with small bounds over a server's services and the in-memory transport.
#include <future>
#include <optional>

#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

const char* const kDropped = "Reliable send dropped: too many in flight";

struct BoundCase {
    const char* name;
    ReliableLimits limits;
    std::vector<uint16_t> started;  // the recipient of each send that fills the bound, in order
    uint16_t refusedTo;             // the next send, refused
    size_t limitShown;
};

const BoundCase kBoundCases[] = {
    // A full recipient refuses; another recipient still gets its send.
    {"per recipient", {3, 100}, {1, 1, 1, 2}, 1, 3},
    // Every recipient below its own bound, the total at its bound.
    {"overall", {3, 5}, {1, 1, 2, 2, 3}, 3, 5},
};

TEST(ReliableBounds, BeyondABoundASendIsRefusedAtOnceCountedAndNothingElse) {
    for (const BoundCase& tc : kBoundCases) {
        SCOPED_TRACE(tc.name);
        ServerWorld w;
        auto room = w.makeRoom("hall");
        std::map<uint16_t, std::shared_ptr<Client>> members;
        for (uint16_t uid : {1, 2, 3}) members[uid] = w.addMember(room, uid, "m" + std::to_string(uid));
        LogDebouncer debouncer;
        ReliableSender sender(w.server->clients(), w.server->sender(), w.server->tasks(),
                              Logs{w.server->log(), debouncer}, tc.limits);
        // The server's tasks unwind, giving their slots back, before `sender` goes.
        struct StopTasksFirst {
            ServerWorld& w;
            ~StopTasksFirst() { w.server.reset(); }
        } stopFirst{w};

        auto start = [&](uint16_t uid, const std::string& txId) {
            return w.runTask(
                sender.send(members[uid], wire::PacketType::INBOX_ADD_NOTIFY, std::string(R"({"n":1})"), txId));
        };
        std::vector<std::future<bool>> running;
        for (size_t i = 0; i < tc.started.size(); ++i)
            running.push_back(start(tc.started[i], "tx-" + std::to_string(i)));
        ASSERT_TRUE(pollUntil([&] { return sender.sendsInFlight() == tc.started.size(); }));
        EXPECT_EQ(sender.pendingTransactionIds().size(), tc.started.size());
        EXPECT_EQ(sender.droppedSends(), 0u);

        // Refused at once: false without a wait, no entry, nothing sent.
        const size_t sentBefore = w.repliesTo(tc.refusedTo).size();
        auto refused = start(tc.refusedTo, "tx-refused");
        ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(refused.get());
        EXPECT_EQ(sender.droppedSends(), 1u);
        EXPECT_EQ(sender.sendsInFlight(), tc.started.size());
        auto ids = sender.pendingTransactionIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "tx-refused"), 0);
        auto drops = w.capture->find(kDropped);
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops[0].level, LogLevel::Warn);
        EXPECT_EQ(attr(drops[0], "uid"), std::to_string(tc.refusedTo));
        EXPECT_EQ(attr(drops[0], "user"), "m" + std::to_string(tc.refusedTo));
        EXPECT_EQ(attr(drops[0], "limit"), std::to_string(tc.limitShown));
        // Not a silence of the member's: not suspended, no STALE_PROBE.
        EXPECT_TRUE(members[tc.refusedTo]->ListSynced.load());
        EXPECT_TRUE(w.capture
                        ->find("DELIVERY ERROR: Client not responding. SUSPENDING all future updates until "
                               "client reconnects/pings and waiting for client response.")
                        .empty());
        auto after = w.repliesTo(tc.refusedTo);
        EXPECT_TRUE(ofType(after, ptype::StaleProbe).empty());
        for (size_t i = sentBefore; i < after.size(); ++i) EXPECT_NE(after[i].type, ptype::InboxAddNotify) << i;

        // A send that ends (acknowledged) gives its slot back: the same send now starts.
        std::string firstToRefused;
        for (size_t i = 0; i < tc.started.size(); ++i) {
            if (tc.started[i] == tc.refusedTo) {
                firstToRefused = "tx-" + std::to_string(i);
                break;
            }
        }
        ASSERT_FALSE(firstToRefused.empty());
        std::string ack =
            ServerWorld::packet(wire::PacketType::ACK, R"({"transactionId":")" + firstToRefused + R"("})");
        sender.handleAck(ServerWorld::as(std::make_shared<Client>(), UdpAddr{kLoopback, 9}), ServerWorld::span(ack));
        ASSERT_TRUE(pollUntil([&] { return sender.sendsInFlight() == tc.started.size() - 1; }));
        auto again = start(tc.refusedTo, "tx-again");
        ASSERT_TRUE(pollUntil([&] {
            auto now = sender.pendingTransactionIds();
            return std::count(now.begin(), now.end(), "tx-again") == 1;
        }));
        EXPECT_EQ(sender.sendsInFlight(), tc.started.size());
        EXPECT_EQ(sender.sendsInFlightTo(*members[tc.refusedTo]),
                  static_cast<size_t>(std::count(tc.started.begin(), tc.started.end(), tc.refusedTo)));
        EXPECT_EQ(sender.droppedSends(), 1u);
    }
}

}  // namespace
}  // namespace ostrel::test_support
