// The encrypted envelope as the dispatcher opens it, for both kinds of key
// holder (a registered member, a handshake entry): what each refusal writes,
// what it counts, whom it charges, and that only an accepted envelope moves
// the member to the address it came from.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "net/rate_limiter.h"
#include "server_world.h"

namespace ostrel {
namespace {

using test_support::attr;
using test_support::ServerWorld;
namespace ptype = client::ptype;

constexpr uint16_t kUid = 1;

// An envelope under kUid's key whose plaintext is exactly `plain` (no room
// for the sequence number when shorter than 8 bytes).
client::Bytes sealPlain(const std::vector<uint8_t>& plain) {
    EXPECT_GE(sodium_init(), 0);
    const client::Key32 key = ServerWorld::keyOf(kUid);
    const client::Nonce12 nonce = client::clientNonce(1);
    client::Bytes out(3 + nonce.size() + plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    out[0] = ptype::Encrypted;
    out[1] = 0;
    out[2] = kUid;
    std::copy(nonce.begin(), nonce.end(), out.begin() + 3);
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 3 + nonce.size(), &clen, plain.data(), plain.size(),
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    return out;
}

client::Bytes junk() {
    client::Bytes d(60, 0xab);
    d[0] = ptype::Encrypted;
    d[1] = 0;
    d[2] = kUid;
    return d;
}

enum class Holder { Member, Handshake };
enum class Fault { Undecryptable, ShortPlaintext, Replayed };

TEST(DispatchEnvelope, EachRefusalLogsCountsAndChargesAsItsHolderRequires) {
    struct Case {
        const char* name;
        Holder holder;
        Fault fault;
        const char* message;
        std::vector<std::pair<std::string, std::string>> attrs;
        uint64_t undecryptable, replayed;  // drop counters after the whole burst
        uint64_t addressRefused;           // datagrams the address's limit refused
    };
    // Every case sends the faulty envelope kLimit + 3 times from one address
    // (a replay case first sends it once as a valid one). A member's faulty
    // envelopes count against the address one by one; a handshake's envelopes
    // all count against their address before they are opened, the valid
    // first one as well.
    const uint64_t n = RateLimiter::kLimit;
    const std::vector<Case> cases = {
        {"member, fails to open",
         Holder::Member,
         Fault::Undecryptable,
         "Could not decrypt the package",
         {{"uid", "1"}, {"error", "authentication error (MAC tag invalid)"}},
         n,
         0,
         3},
        {"member, plaintext shorter than the sequence number",
         Holder::Member,
         Fault::ShortPlaintext,
         "Decrypted packet too short for sequence header",
         {{"from", "ann"}},
         0,
         0,
         3},
        {"member, replayed",
         Holder::Member,
         Fault::Replayed,
         "Replay attack detected or packet too old",
         {{"user", "ann"}, {"seq", "1"}, {"lastSeq", "1"}},
         0,
         n,
         3},
        {"handshake, fails to open",
         Holder::Handshake,
         Fault::Undecryptable,
         "Could not decrypt the package",
         {{"uid", "1"}, {"error", "authentication error (MAC tag invalid)"}},
         n,
         0,
         3},
        {"handshake, plaintext shorter than the sequence number",
         Holder::Handshake,
         Fault::ShortPlaintext,
         "Decrypted handshake packet too short for sequence header",
         {{"uid", "1"}},
         0,
         0,
         3},
        {"handshake, replayed",
         Holder::Handshake,
         Fault::Replayed,
         "Replay attack detected or handshake packet too old",
         {{"uid", "1"}, {"seq", "1"}, {"lastSeq", "1"}},
         0,
         n - 1,
         4},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ServerWorld w;
        std::shared_ptr<Client> member;
        UdpAddr from;
        if (tc.holder == Holder::Member) {
            member = w.addMember(w.makeRoom("hall"), kUid, "ann");
            from = UdpAddr{test_support::kLoopback, 41999};  // not the member's address
        } else {
            auto entry = w.entryFor("hs", "hall", "");
            ASSERT_EQ(entry->UID, kUid);
            entry->HandshakeSessionID = "session-1";
            ASSERT_TRUE(w.server->handshakes().insert(entry).inserted);
            from = entry->ClientAddr;
        }
        client::ClientSession session(ServerWorld::keyOf(kUid), kUid);
        client::Bytes bad;
        switch (tc.fault) {
            case Fault::Undecryptable: bad = junk(); break;
            case Fault::ShortPlaintext: bad = sealPlain({0, 0, 0, 0, 0, 0, 1}); break;
            case Fault::Replayed: {
                // An inner type neither holder acts on beyond a log line.
                bad = session.seal(tc.holder == Holder::Member ? ptype::Heartbeat : 99);
                const UdpAddr first = tc.holder == Holder::Member ? ServerWorld::addrOf(kUid) : from;
                w.server->dispatcher().onDatagram(bad.data(), bad.size(), first);
                break;
            }
        }
        // The clocks run, so a heartbeat written by a faulty envelope would differ.
        const MonoTime heardBefore = member ? member->LastHeartbeat.load() : MonoTime{};
        const size_t sentBefore = w.transport->count();
        const uint64_t refusedBefore = w.server->rateLimiter().refusedCount();

        for (uint64_t i = 0; i < n + 3; ++i) w.server->dispatcher().onDatagram(bad.data(), bad.size(), from);

        auto lines = w.capture->find(tc.message);
        ASSERT_EQ(lines.size(), 1u);  // debounced
        EXPECT_EQ(lines[0].level, LogLevel::Warn);
        for (const auto& [k, v] : tc.attrs) EXPECT_EQ(attr(lines[0], k), v) << k;
        EXPECT_EQ(w.server->dispatchDrops().undecryptable.load(), tc.undecryptable);
        EXPECT_EQ(w.server->dispatchDrops().replayed.load(), tc.replayed);
        EXPECT_EQ(w.server->dispatchDrops().memberRateLimited.load(), 0u);
        EXPECT_EQ(w.server->rateLimiter().refusedCount() - refusedBefore, tc.addressRefused);
        EXPECT_EQ(w.transport->count(), sentBefore);  // nothing answers a faulty envelope
        if (member) {
            EXPECT_EQ(member->RemoteAddr.load(), ServerWorld::addrOf(kUid));
            EXPECT_EQ(member->LastHeartbeat.load(), heardBefore);
        }
    }
}

// An accepted envelope moves the member to the address it came from and
// refreshes its heartbeat, whatever its inner packet; a handshake entry's
// address is not followed.
TEST(DispatchEnvelope, AnAcceptedEnvelopeFollowsTheMembersAddress) {
    ServerWorld w;
    auto member = w.addMember(w.makeRoom("hall"), kUid, "ann");
    client::ClientSession session(ServerWorld::keyOf(kUid), kUid);
    const UdpAddr moved{0x7f000002, 41000};
    const MonoTime sentAt = MonoClock::now();
    const client::Bytes d = session.seal(99);  // unknown inner type: logged, and still accepted
    w.server->dispatcher().onDatagram(d.data(), d.size(), moved);
    EXPECT_EQ(member->RemoteAddr.load(), moved);
    EXPECT_GE(member->LastHeartbeat.load(), sentAt);
    auto unknown = w.capture->find("Unknown packet type received inside an encrypted package");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(attr(unknown[0], "type"), "99");
    EXPECT_EQ(attr(unknown[0], "from"), "ann");

    auto entry = w.entryFor("hs", "hall", "");
    entry->HandshakeSessionID = "session-2";
    ASSERT_TRUE(w.server->handshakes().insert(entry).inserted);
    const UdpAddr recorded = entry->ClientAddr;
    const UdpAddr otherPort{recorded.ip, 41001};
    client::ClientSession hs(ServerWorld::keyOf(entry->UID), entry->UID);
    const client::Bytes h = hs.seal(99);
    w.server->dispatcher().onDatagram(h.data(), h.size(), otherPort);
    auto phase = w.capture->find("An unexpected encrypted packet was received during the handshake phase");
    ASSERT_EQ(phase.size(), 1u);
    EXPECT_EQ(attr(phase[0], "type"), "99");
    EXPECT_EQ(attr(phase[0], "from"), "127.0.0.1:41001");
    EXPECT_EQ(w.server->handshakes().findByUid(entry->UID)->ClientAddr, recorded);
}

}  // namespace
}  // namespace ostrel
