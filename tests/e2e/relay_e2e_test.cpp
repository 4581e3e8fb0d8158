// The audio relay seen from real clients: who hears a frame, what its bytes
// are, and which sequence counters it moves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/test_client.h"
#include "e2e/room_clients.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::Packet;
using ostrel::client::TestClient;
namespace ptype = ostrel::client::ptype;
using ostrel::e2e::ServerProcess;

namespace {

// Long enough for a join on a loaded 2-core machine (a room worker applies
// joins every 200 ms, and a synchronisation may have to start over).
constexpr auto kJoinBound = 20s;
// How long a client must stay silent before the room counts as settled.
constexpr auto kQuiet = 700ms;

class RelayE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ServerProcess();
        port_ = ServerProcess::freeUdpPort();
        server_->writeConfig(ostrel::e2e::minimalConfig(port_));
        server_->start();
        ASSERT_TRUE(server_->waitUntilServing(port_, 20s)) << server_->describe();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // A client that has joined `room` and verified its member list (LIST_SYNC_OK).
    // Every reliable packet it reads is acknowledged at once.
    std::unique_ptr<TestClient> joinSynced(const std::string& name, const std::string& room) {
        std::string error;
        auto c = ostrel::e2e::joinSynced(port_, name, room, kJoinBound, error);
        if (!c) {
            ADD_FAILURE() << error << "\n" << server_->describe();
            return nullptr;
        }
        members_.push_back(c.get());
        return c;
    }

    // Waits until no member has received anything for kQuiet.
    void settle() { ostrel::e2e::settle(members_, kQuiet); }

    // The next AUDIO packet this client accepts, within the bound.
    static std::optional<Packet> nextAudio(TestClient& c, std::chrono::milliseconds bound = 5s) {
        return c.waitFor([](const Packet& q) { return q.encrypted && q.accepted && q.type == ptype::Audio; }, bound);
    }

    // Checks that nothing more reaches c after what it has read: its HEARTBEAT
    // is answered before any further AUDIO, and the answer carries the number
    // right after `last`, so no other encrypted packet went to c in between.
    static void expectNothingMoreThan(TestClient& c, uint64_t last, const char* what) {
        ASSERT_TRUE(c.sendEncryptedRaw(ptype::Heartbeat));
        auto ack = c.waitFor(
            [](const Packet& q) {
                return q.encrypted && q.accepted && (q.type == ptype::HeartbeatAck || q.type == ptype::Audio);
            },
            5s);
        ASSERT_TRUE(ack) << "member " << c.uid() << ": no answer to its HEARTBEAT";
        EXPECT_EQ(ack->type, ptype::HeartbeatAck) << "member " << c.uid() << " received " << what;
        EXPECT_EQ(ack->seq, last + 1) << "member " << c.uid() << " received " << what;
    }

    static uint8_t uidHi(uint16_t uid) { return static_cast<uint8_t>(uid >> 8); }
    static uint8_t uidLo(uint16_t uid) { return static_cast<uint8_t>(uid); }

    static inline ServerProcess* server_ = nullptr;
    static inline uint16_t port_ = 0;
    std::vector<TestClient*> members_;
};

TEST_F(RelayE2E, FrameReachesEveryOtherMemberStampedAndUnchangedAndMovesOnlyTheirCounters) {
    auto a = joinSynced("anna", "stamp-room");
    auto b = joinSynced("bert", "stamp-room");
    auto c = joinSynced("cleo", "stamp-room");
    ASSERT_TRUE(a && b && c);
    settle();
    const uint64_t aLast = a->session().lastInboundSeq();
    const uint64_t bLast = b->session().lastInboundSeq();
    const uint64_t cLast = c->session().lastInboundSeq();

    // Bytes 1-2 carry a made-up UID; the rest must arrive as sent.
    const Bytes frame = {ptype::Audio, 0xAB, 0xCD, 0x00, 0x01, 0xFE, 0xFF, 0x7F, 0x80, 'o', 'p', 'u', 's'};
    ASSERT_TRUE(a->sendInner(frame));

    const Bytes expected = {
        uidHi(a->uid()), uidLo(a->uid()), 0x00, 0x01, 0xFE, 0xFF, 0x7F, 0x80, 'o', 'p', 'u', 's'};
    for (auto [who, last] : {std::pair{b.get(), bLast}, std::pair{c.get(), cLast}}) {
        auto p = nextAudio(*who);
        ASSERT_TRUE(p) << "member " << who->uid() << " heard nothing";
        EXPECT_EQ(p->payload, expected);
        // 3 header bytes (254 and UID 0), 12 nonce, 8 sequence, 13 inner, 16 tag.
        EXPECT_EQ(p->raw.size(), 52u);
        EXPECT_EQ(p->raw[0], 254);
        EXPECT_EQ(p->raw[1], 0);
        EXPECT_EQ(p->raw[2], 0);
        // The recipient's own counter moved by exactly one, and the nonce is
        // four zero bytes followed by that number.
        EXPECT_EQ(p->seq, last + 1);
        const Bytes nonce(p->nonce.begin(), p->nonce.end());
        Bytes want(12, 0);
        for (int i = 0; i < 8; ++i) want[4 + i] = static_cast<uint8_t>((last + 1) >> (56 - 8 * i));
        EXPECT_EQ(nonce, want);
    }

    // The sender hears nothing of its own frame and its counter has not moved;
    // each recipient heard the frame once and nothing after it.
    expectNothingMoreThan(*a, aLast, "its own frame");
    expectNothingMoreThan(*b, bLast + 1, "a second frame");
    expectNothingMoreThan(*c, cLast + 1, "a second frame");
}

TEST_F(RelayE2E, LengthsAtTheLowerLimit) {
    auto a = joinSynced("ada", "short-room");
    auto b = joinSynced("bob", "short-room");
    ASSERT_TRUE(a && b);
    settle();
    const uint64_t bLast = b->session().lastInboundSeq();

    // One byte and two bytes leave no room for the sender's UID: dropped. Three
    // bytes (no audio at all) are relayed as three bytes. The two frames that
    // arrive are exactly the three- and the four-byte one: nothing else was
    // relayed. (Two receive workers may hand them on in either order.)
    ASSERT_TRUE(a->sendInner(Bytes{ptype::Audio}));
    ASSERT_TRUE(a->sendInner(Bytes{ptype::Audio, 0x11}));
    ASSERT_TRUE(a->sendInner(Bytes{ptype::Audio, 0x22, 0x33}));
    ASSERT_TRUE(a->sendInner(Bytes{ptype::Audio, 0x44, 0x55, 0x66}));

    auto one = nextAudio(*b);
    auto two = nextAudio(*b);
    ASSERT_TRUE(one && two);
    if (one->payload.size() > two->payload.size()) std::swap(one, two);
    EXPECT_EQ(one->payload, (Bytes{uidHi(a->uid()), uidLo(a->uid())}));
    EXPECT_EQ(one->raw.size(), 3u + 12 + 8 + 3 + 16);
    EXPECT_EQ(two->payload, (Bytes{uidHi(a->uid()), uidLo(a->uid()), 0x66}));
    expectNothingMoreThan(*b, bLast + 2, "a frame of one or two bytes");
}

TEST_F(RelayE2E, OnlyTheSendersRoomHearsAndASuspendedMemberStillHearsAndSpeaks) {
    auto a = joinSynced("amy", "room-one");
    auto b = joinSynced("ben", "room-one");
    auto d = joinSynced("dan", "room-two");
    auto e = joinSynced("eve", "room-two");
    ASSERT_TRUE(a && b && d && e);

    // A wrong list hash suspends ben (ListSynced false) without removing him.
    ASSERT_TRUE(b->sendEncrypted(ptype::ListSyncHashVerification,
                                 {{"uid", b->uid()}, {"clientListHash", "00000000000000000000000000000000"}}));
    ASSERT_TRUE(b->waitFor(ptype::ListSyncMismatch, 5s));
    settle();
    const uint64_t dLast = d->session().lastInboundSeq();
    const uint64_t eLast = e->session().lastInboundSeq();

    ASSERT_TRUE(a->sendInner(Bytes{ptype::Audio, 0, 0, 'a'}));
    auto heard = nextAudio(*b);
    ASSERT_TRUE(heard) << "the suspended member heard nothing";
    EXPECT_EQ(heard->payload, (Bytes{uidHi(a->uid()), uidLo(a->uid()), 'a'}));

    ASSERT_TRUE(b->sendInner(Bytes{ptype::Audio, 0, 0, 'b'}));
    auto reply = nextAudio(*a);
    ASSERT_TRUE(reply) << "the suspended member's frame was not relayed";
    EXPECT_EQ(reply->payload, (Bytes{uidHi(b->uid()), uidLo(b->uid()), 'b'}));

    // The other room's members hear only their own room: the first frame dan
    // gets is eve's, sent after the frames of room one.
    ASSERT_TRUE(e->sendInner(Bytes{ptype::Audio, 0, 0, 'e'}));
    auto own = nextAudio(*d);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->payload, (Bytes{uidHi(e->uid()), uidLo(e->uid()), 'e'}));
    expectNothingMoreThan(*d, dLast + 1, "a frame of room one");
    expectNothingMoreThan(*e, eLast, "a frame");
}

}  // namespace
