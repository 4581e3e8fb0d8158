// The traffic counters on the receive path and the send paths, and the
// per-second figures derived from them.
#include "server_world.h"

namespace ostrel::test_support {
namespace {

TEST(StatsCounters, ReceivedDatagramsCountBeforeAnyCheck) {
    ServerWorld w;
    Stats& st = w.server->stats();
    // A 300-byte datagram of no known type is dropped, and still counted.
    const std::string junk(300, '\x7e');
    w.server->dispatcher().onDatagram(ServerWorld::bytes(junk), junk.size(), UdpAddr{kLoopback, 7777});
    EXPECT_EQ(st.totalBytesReceived.load(), 300u);
    EXPECT_EQ(st.totalPacketsReceived.load(), 1u);
    EXPECT_EQ(st.totalPacketsSent.load(), 0u);

    st.CalculateTransferPerSecond();
    EXPECT_EQ(st.currentBytesRcvdPerSecond.load(), 300u);
    EXPECT_EQ(st.currentPacketsRcvdPerSecond.load(), 1u);
    // The next second without traffic: back to zero, the totals stay.
    st.CalculateTransferPerSecond();
    EXPECT_EQ(st.currentBytesRcvdPerSecond.load(), 0u);
    EXPECT_EQ(st.currentPacketsRcvdPerSecond.load(), 0u);
    EXPECT_EQ(st.totalBytesReceived.load(), 300u);
}

TEST(StatsCounters, EveryAttemptOfAReliableSendCounts) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    Stats& st = w.server->stats();
    const uint64_t bytesBefore = st.totalBytesSent.load(), packetsBefore = st.totalPacketsSent.load();

    auto result = w.runTask(w.server->reliable().send(ann, wire::PacketType::SHARE_TOKEN_RESPONSE,
                                                      std::string(R"({"token":"t"})"), "tx-three"));
    // Three attempts: the first, then one after each 3 s without an ACK.
    for (size_t want = 1; want <= 3; ++want) {
        ASSERT_TRUE(w.waitReplies(1, [&](const auto& r) { return r.size() >= want; })) << want;
        if (want < 3) TestClock::advance(kAckWait + 100ms);
    }
    const auto sent = w.transport->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(st.totalPacketsSent.load() - packetsBefore, 3u);
    EXPECT_EQ(st.totalBytesSent.load() - bytesBefore, 3 * sent[0].bytes.size());

    w.ack("tx-three");
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace ostrel::test_support
