// Junk datagrams against a server on the in-memory transport: what they cost
// in log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rate_limiter.h"
#include "server_world.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test_support::ServerWorld;

TEST(JunkDatagrams, ABurstFromOneAddressWritesAHandfulOfLines) {
    ServerWorld w;
    const UdpAddr from{0x7f000009, 6000};
    // One to three bytes each, every kind reaching a different log line.
    struct Kind {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const Kind kinds[] = {
        {{99, '{'}, "An unexpected, unencrypted packet was received."},
        {{254, 0}, "Too short encrypted packet received"},
        {{1, 'x', '\n'}, "Invalid payload CONNECTION_REQUEST"},
        {{5, '\x1b'}, "Invalid payload ACK, unable to route"},
        {{254, 0x30, 0x39}, "Received encrypted packet from unknown UID. Sending STALE_PROBE, uid: 12345"},
    };
    constexpr size_t kBurst = 1000;
    const size_t before = w.capture->all().size();
    for (size_t i = 0; i < kBurst; ++i) {
        // A new rate-limiter window before the limit is reached, so that every
        // datagram gets past the limiter to its handler. The debouncer runs on
        // the real clock, which this does not move.
        if (i % (RateLimiter::kLimit / 2) == 0) TestClock::advance(1100ms);
        const auto& d = kinds[i % std::size(kinds)].bytes;
        w.server->dispatcher().onDatagram(d.data(), d.size(), from);
    }
    const auto records = w.capture->all();
    std::string written;
    for (size_t i = before; i < records.size(); ++i) written += records[i].message + "\n";
    SCOPED_TRACE(written);
    EXPECT_TRUE(w.capture->find("Rate limit exceeded").empty());
    for (const auto& k : kinds) EXPECT_FALSE(w.capture->find(k.message).empty()) << k.message;
    // One line per kind, and one more each if the burst outlasted the 3 s window
    // on a slow machine.
    EXPECT_LE(records.size() - before, 2 * std::size(kinds));
}

// The socket never delivers more than the largest datagram; one that a
// transport hands over anyway is dropped before any handler (the decryption
// buffers hold exactly that much).
TEST(JunkDatagrams, ADatagramLongerThanTheLargestIsDroppedUnread) {
    ServerWorld w;
    const UdpAddr from{0x7f00000a, 6000};
    for (size_t len : {wire::kMaxDatagram, wire::kMaxDatagram + 1, size_t{4096}}) {
        std::vector<uint8_t> d(len, 0);
        d[0] = 254;  // an envelope under unknown UID 12345: answered by STALE_PROBE when read
        d[1] = 0x30;
        d[2] = 0x39;
        const size_t before = w.transport->count();
        w.server->dispatcher().onDatagram(d.data(), d.size(), from);
        EXPECT_EQ(w.transport->count() - before, len <= wire::kMaxDatagram ? 1u : 0u) << len << " bytes";
    }
    EXPECT_FALSE(w.capture->find("Too long packet received, dropping it").empty());
}

TEST(JunkDatagrams, AStreamOfAbandonedHandshakesWritesAHandfulOfLines) {
    ServerWorld w;
    constexpr uint32_t kAttempts = 200;
    for (uint32_t i = 0; i < kAttempts; ++i) {
        auto eph = client::EphemeralKeys::generate();
        auto d = client::clearDatagram(client::ptype::ConnectionRequest,
                                       client::connectionRequestPayload(client::randomUuid(), eph.publicKey));
        w.server->dispatcher().onDatagram(d.data(), d.size(), UdpAddr{0x7f010000 + i, 5000});
    }
    ASSERT_TRUE(test_support::pollUntil([&] { return w.server->handshakes().size() == kAttempts; }));
    TestClock::advance(HandshakeTable::kJoinRequestWait + 1s);
    w.server->handshake().checkTimeouts();
    EXPECT_EQ(w.server->handshakes().size(), 0u);
    for (const char* message : {"New connection attempt (handshake, step 1/3)",
                                "Client did not send JOIN_REQUEST within the specified time, deleting the entry"}) {
        const auto lines = w.capture->find(message);
        EXPECT_GE(lines.size(), 1u) << message;
        EXPECT_LE(lines.size(), 2u) << message;
    }
}

}  // namespace
}  // namespace ostrel
