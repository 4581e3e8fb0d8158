// Session cipher, replay window and packet buffers, checked against literal datagram bytes and
// against the independent client-side implementation of the wire format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/test_client.h"
#include "client/wire_client.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "wire/session_cipher.h"

using namespace ostrel;
using namespace ostrel::wire;

namespace {

// Checks the sealed datagram format from both ends: exact bytes, size limits, error texts, the
// replay window and a whole join over loopback. One SessionKeyState holds the key, the outbound
// counter and the inbound window, so a test can seal and open with the same object. Opening takes
// two calls: decryptPacket authenticates and puts the sequence number into the first 8 plaintext
// bytes, then verifyInboundSequence decides whether that number is new. The scripted server near
// the end follows that order in its own thread, and what it recorded is read only after the join.
std::vector<uint8_t> hexBytes(std::string_view hex) {
    std::vector<uint8_t> out;
    // Two digits make one byte, so an odd last digit is dropped: "abc" gives only 0xab. Writing
    // the bound as i + 1 < size also copes with an empty string, where size() - 1 would wrap round
    // to a huge value.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Bytes 0, 1, 2 up to 31. The literal datagrams in MatchesKnownBytesAndCountsFromOne depend on
// this key, so changing it means computing them again.
std::vector<uint8_t> testKey() {
    std::vector<uint8_t> k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

client::Key32 testKey32() {
    client::Key32 k{};
    auto v = testKey();
    std::copy(v.begin(), v.end(), k.begin());
    return k;
}

// A view, not a copy: the text must outlive the span. Literals and named strings do; a temporary
// std::string lasts only to the end of its full expression.
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Seals into a full-size buffer and trims it to the length sealDatagram reports. A failure is
// recorded with EXPECT, because ASSERT cannot be used in a function that returns a value; the
// caller then gets an empty vector and the test runs on.
std::vector<uint8_t> seal(SessionKeyState& st, uint8_t type, std::span<const uint8_t> payload, bool raw,
                          std::string_view label) {
    std::vector<uint8_t> out(kMaxDatagram);
    auto n = sealDatagram(st, type, payload, raw, label, out.data());
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().text);
    out.resize(n.ok() ? n.value() : 0);
    return out;
}

}  // namespace

TEST(Nonce, LabelBytesThenBigEndianSequence) {
    struct Case {
        std::string_view label;
        uint64_t seq;
        const char* hex;
    };
    // Each expected value is 12 bytes: the first four bytes of the label, zero-filled when it is
    // shorter, then the sequence number in 8 bytes. The long label is cut to "3f2a", which is 33
    // 66 32 61, and 258 ends in 01 02, so the high byte comes first.
    const Case cases[] = {
        {"", 1, "000000000000000000000001"},
        {"ab", 1, "616200000000000000000001"},
        {"ab", 0x0102030405060708ull, "616200000102030405060708"},
        {"3f2a9c1e-0000-4000-8000-000000000000", 258,
         "33663261"
         "0000000000000102"},
    };
    for (const auto& c : cases) {
        uint8_t nonce[kNonceSize];
        buildNonce(c.label, c.seq, nonce);
        EXPECT_EQ(std::vector<uint8_t>(nonce, nonce + kNonceSize), hexBytes(c.hex)) << c.label << " " << c.seq;
    }
}

// Expected datagrams were computed with an independent ChaCha20-Poly1305 implementation.
TEST(SealDatagram, MatchesKnownBytesAndCountsFromOne) {
    SessionKeyState st(testKey());
    auto heartbeatAck = seal(st, 128, {}, false, "");
    ASSERT_EQ(heartbeatAck.size(), 40u);  // 3 + 12 + 9 + 16
    // fe is 254, the ENCRYPTED type; two zero uid bytes follow, then the 12-byte nonce ending in
    // 01. The 9 encrypted bytes are the 8-byte sequence number and the type byte 128, and the last
    // 16 are the tag.
    EXPECT_EQ(heartbeatAck,
              hexBytes("fe0000000000000000000000000001695c7cd9310ab87bad2b51ea41c78b6aeffdd6b43e8e0a9f91"));
    EXPECT_EQ(st.OutboundSeq.load(), 1u);

    auto ack = seal(st, 5, bytesOf(R"({"transactionId":"x"})"), false, "ab");
    EXPECT_EQ(ack, hexBytes("fe000061620000000000000000000221d2d917586a86bd5c334e5455f6b1992c0e25ce408be2e68a3a7d"
                            "5b57efa461ae4a4de447fc9fb816eb572195b8"));
    EXPECT_EQ(st.OutboundSeq.load(), 2u);
}

TEST(SealDatagram, RawPayloadCarriesItsOwnTypeByte) {
    SessionKeyState st(testKey());
    // The payload begins with 18, the AUDIO type, and sealRaw adds no type byte of its own. The
    // datagram is therefore 31 + 8 + 7 = 46 bytes, one fewer than the same 7 bytes would take as a
    // typed payload.
    const std::vector<uint8_t> audio = {18, 0x00, 0x07, 0xde, 0xad, 0xbe, 0xef};
    std::vector<uint8_t> viaRaw(kMaxDatagram);
    auto n = sealRaw(st, audio, viaRaw.data());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 31u + 8 + audio.size());

    std::vector<uint8_t> plain(kMaxDatagram);
    // decryptPacket expects the nonce first, so the 3 header bytes are skipped. The state can open
    // its own output because one key serves both directions.
    auto p = decryptPacket(st, viaRaw.data() + 3, n.value() - 3, plain.data());
    ASSERT_TRUE(p.ok());
    std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 1};
    expected.insert(expected.end(), audio.begin(), audio.end());
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + p.value()), expected);
    EXPECT_EQ(std::vector<uint8_t>(viaRaw.begin() + 3, viaRaw.begin() + 15), hexBytes("000000000000000000000001"));
}

TEST(SealDatagram, PayloadStagedInsideTheOutputBuffer) {
    SessionKeyState st(testKey());
    std::vector<uint8_t> out(kMaxDatagram);
    const std::string json = R"({"transactionId":"in-place"})";
    // Offset 15 + 8 + 1 = 24 is where the JSON has to lie before encryption, behind the sequence
    // number and the type byte. What sealing writes in front must not damage this source, or the
    // client would open altered text.
    std::memcpy(out.data() + kCiphertextOffset + kSeqSize + 1, json.data(), json.size());  // exactly in place
    auto n = sealDatagram(st, 5, std::span<const uint8_t>(out.data() + 24, json.size()), false, "", out.data());
    ASSERT_TRUE(n.ok());
    client::ClientSession cs(testKey32(), 0);
    auto opened = cs.open(std::span<const uint8_t>(out.data(), n.value()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, 5);
    EXPECT_EQ(client::toString(opened->payload), json);
}

TEST(SealDatagram, SizeLimitIsCheckedBeforeTheCounterMoves) {
    struct Case {
        size_t payload;
        bool raw;
        bool fits;
    };
    // The limit applies to the finished datagram. A typed payload costs 40 more bytes and a raw
    // one 39, so 2008 + 40 and 2009 + 39 both give 2048, the full size, and one byte more is
    // refused.
    const Case cases[] = {
        {2008, false, true},
        {2009, false, false},  // type byte + JSON
        {2009, true, true},
        {2010, true, false},  // raw inner packet
    };
    for (const auto& c : cases) {
        SessionKeyState st(testKey());
        std::vector<uint8_t> payload(c.payload, 'x');
        // Filled with 0xAA so that a write shows: a header would put 254 into the first byte. The
        // 64 spare bytes would hold even the 2049-byte datagram that has to be refused.
        std::vector<uint8_t> out(kMaxDatagram + 64, 0xAA);
        auto n = sealDatagram(st, 38, payload, c.raw, "", out.data());
        EXPECT_EQ(n.ok(), c.fits) << c.payload << (c.raw ? " raw" : "");
        if (c.fits) {
            EXPECT_EQ(n.value(), kMaxDatagram);
            EXPECT_EQ(st.OutboundSeq.load(), 1u);
        } else {
            EXPECT_NE(n.error().text.find("too large"), std::string::npos) << n.error().text;
            EXPECT_EQ(st.OutboundSeq.load(), 0u);
            EXPECT_EQ(out[0], 0xAA);  // nothing written
        }
    }
}

TEST(SessionKey, WrongLengthIsAnErrorOnBothDirections) {
    for (size_t len : {0u, 16u, 31u, 33u}) {
        SessionKeyState st(std::vector<uint8_t>(len, 7));
        std::vector<uint8_t> out(kMaxDatagram);
        // Sealing takes its number before it finds the key unusable, so the counter reads 1,
        // whereas the size check comes earlier and leaves it at 0. A skipped number is harmless
        // for the nonce; a reused one would not be.
        auto sealed = sealDatagram(st, 16, {}, false, "", out.data());
        ASSERT_FALSE(sealed.ok()) << len;
        EXPECT_NE(sealed.error().text.find("key"), std::string::npos) << sealed.error().text;
        EXPECT_EQ(st.OutboundSeq.load(), 1u) << "the counter stays advanced";

        std::vector<uint8_t> datagram(40, 0);
        // Two bytes cannot hold a nonce and a tag, so if the length were checked first, the error
        // would be about the packet and not name the key.
        auto opened = decryptPacket(st, datagram.data(), 2, out.data());  // key checked first
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().text.find("key"), std::string::npos) << opened.error().text;
        EXPECT_FALSE(st.hasCipher());
    }
}

TEST(DecryptPacket, ShortAndAlteredInputs) {
    SessionKeyState st(testKey());
    std::vector<uint8_t> buf(kMaxDatagram);
    std::vector<uint8_t> zeros(kMinSealedSize, 0);
    // A packet needs 12 nonce bytes and 16 tag bytes. 27 is refused by length; at 28 the
    // ciphertext is empty, but the packet is long enough to reach the tag check and fails there
    // instead.
    for (size_t len : {0u, 1u, 27u}) {
        auto r = decryptPacket(st, zeros.data(), len, buf.data());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "packet too short") << len;
    }
    auto r28 = decryptPacket(st, zeros.data(), 28, buf.data());
    ASSERT_FALSE(r28.ok());
    EXPECT_EQ(r28.error().text, "authentication error (MAC tag invalid)");

    SessionKeyState sender(testKey());
    auto datagram = seal(sender, 35, {}, false, "");
    auto flipped = datagram;
    // The last byte belongs to the tag. Besides the error, the replay state must stay untouched,
    // otherwise a forged packet could move the window and shut out genuine ones.
    flipped.back() ^= 0x01;
    auto bad = decryptPacket(st, flipped.data() + 3, flipped.size() - 3, buf.data());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "authentication error (MAC tag invalid)");
    EXPECT_EQ(st.LastInboundSeq, 0u);
    EXPECT_EQ(st.InboundMask, 0u);

    // Without the 3 header bytes the full length is size - 3, so size - 4 drops the final byte and
    // the 16 bytes taken as the tag are shifted by one.
    auto cut = decryptPacket(st, datagram.data() + 3, datagram.size() - 4, buf.data());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().text, "authentication error (MAC tag invalid)");

    auto good = decryptPacket(st, datagram.data() + 3, datagram.size() - 3, buf.data());
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + good.value()), hexBytes("000000000000000123"));
}

TEST(DecryptPacket, InPlaceOverTheCiphertext) {
    SessionKeyState st(testKey());
    auto datagram = seal(st, 39, bytesOf(R"({"uid":1})"), false, "");
    // Input and output share memory here: the plaintext replaces the ciphertext from its first
    // byte. ct[0] to ct[7] then hold the sequence number, ct[8] the type, and the JSON starts at
    // ct + 9.
    uint8_t* ct = datagram.data() + kCiphertextOffset;
    auto n = decryptPacket(st, datagram.data() + 3, datagram.size() - 3, ct);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ct) + 9, n.value() - 9), R"({"uid":1})");
    EXPECT_EQ(ct[8], 39);
}

TEST(ReplayWindow, AcceptsEachNumberOnceWithinTheWindow) {
    struct Step {
        uint64_t s;
        bool accepted;
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    // last is the highest number accepted and bit i of mask stands for last - i, so the window
    // reaches back 63 numbers. After 100, number 37 is 63 behind and fits, while 36 is refused
    // although it never arrived. Going from 2 to 66 moves the window by 64, which needs a case of
    // its own, since C++ leaves shifting a 64-bit value by 64 undefined. Then 2 is too old, but 3
    // is 63 behind and accepted.
    const Scenario scenarios[] = {
        {"reordered", {{1, true}, {3, true}, {2, true}, {2, false}}},
        {"window edge", {{100, true}, {37, true}, {37, false}, {36, false}}},
        {"zero on a fresh window", {{0, true}, {0, false}}},
        {"repeat of the highest", {{5, true}, {5, false}, {4, true}, {1, true}, {1, false}}},
        {"shift by 63 keeps the oldest bit", {{1, true}, {64, true}, {1, false}, {2, true}}},
        {"shift by 64 forgets everything", {{1, true}, {2, true}, {66, true}, {65, true}, {2, false}, {3, true}}},
        {"jump clears the mask", {{100, true}, {99, true}, {200, true}, {137, true}, {199, true}, {99, false}}},
    };
    for (const auto& sc : scenarios) {
        // replayCheck updates both variables, so the steps build on one another and each scenario
        // must start afresh. With an empty mask even number 0 counts as unseen, which is why it is
        // accepted once.
        uint64_t last = 0, mask = 0;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            EXPECT_EQ(replayCheck(last, mask, sc.steps[i].s), sc.steps[i].accepted)
                << sc.name << ", step " << i << " (s=" << sc.steps[i].s << ")";
        }
    }
    uint64_t last = 0, mask = 0;
    ASSERT_TRUE(replayCheck(last, mask, 100));
    ASSERT_TRUE(replayCheck(last, mask, 99));
    ASSERT_TRUE(replayCheck(last, mask, 200));
    EXPECT_EQ(last, 200u);
    EXPECT_EQ(mask, 1u);
}

TEST(ReplayWindow, VerifyInboundSequenceReportsTheHighestNumber) {
    SessionKeyState st(testKey());
    // 99 is a value that must be overwritten. Number 3 arrives late, 4 behind 7, and sets bit 4,
    // giving 0b10001, while the reported number stays 7.
    uint64_t lastSeq = 99;
    EXPECT_TRUE(verifyInboundSequence(st, 7, &lastSeq));
    EXPECT_EQ(lastSeq, 7u);
    EXPECT_FALSE(verifyInboundSequence(st, 7, &lastSeq));
    EXPECT_TRUE(verifyInboundSequence(st, 3, &lastSeq));
    EXPECT_EQ(lastSeq, 7u);
    EXPECT_EQ(st.InboundMask, 0b10001u);

    // Mask 0b11 marks 500 and 499 as seen, so 499 is refused right after the restore. 498 is new
    // and sets bit 2, giving 0b111.
    restoreSequenceState(st, SequenceState{42, 500, 0b11});
    EXPECT_FALSE(verifyInboundSequence(st, 499));
    EXPECT_TRUE(verifyInboundSequence(st, 498));
    auto snap = sequenceState(st);
    EXPECT_EQ(snap.OutboundSeq, 42u);
    EXPECT_EQ(snap.LastInboundSeq, 500u);
    EXPECT_EQ(snap.InboundMask, 0b111u);
}

TEST(SessionCipher, ConcurrentSendersGetDistinctNumbers) {
    SessionKeyState st(testKey());  // the cipher is made by whichever thread comes first
    constexpr int kPerThread = 2000;
    std::vector<uint64_t> seqs[2];
    // Each thread appends to its own vector, so only st is shared. A failed ASSERT leaves just
    // this lambda; the vector is then too short and the count after the join fails as well.
    auto worker = [&](std::vector<uint64_t>& mine) {
        std::vector<uint8_t> out(kMaxDatagram), plain(kMaxDatagram);
        const uint8_t inner[] = {18, 0, 0, 1, 2, 3};
        for (int i = 0; i < kPerThread; ++i) {
            auto n = sealRaw(st, inner, out.data());
            ASSERT_TRUE(n.ok());
            auto p = decryptPacket(st, out.data() + 3, n.value() - 3, plain.data());
            ASSERT_TRUE(p.ok());
            mine.push_back(loadBe64(plain.data()));
        }
    };
    std::thread a(worker, std::ref(seqs[0])), b(worker, std::ref(seqs[1]));
    a.join();
    b.join();
    std::set<uint64_t> all(seqs[0].begin(), seqs[0].end());
    all.insert(seqs[1].begin(), seqs[1].end());
    // 4000 different numbers with lowest 1 and highest 4000 leave no room for a gap. A duplicate
    // would shrink the set, and as these packets carry no label, it would also mean the same nonce
    // twice under one key.
    ASSERT_EQ(all.size(), 2u * kPerThread);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 2u * kPerThread);
}

// Both directions between the server's cipher and the separately written client code.
TEST(CipherInterop, ClientSealsServerOpens) {
    SessionKeyState server(testKey());
    client::ClientSession cs(testKey32(), 0x1234);

    nlohmann::ordered_json ack;
    ack["transactionId"] = "t-1";
    auto d1 = cs.sealJson(client::ptype::Ack, ack);
    const std::vector<uint8_t> audio = {18, 0xff, 0xff, 9, 8, 7};
    auto d2 = cs.sealRaw(audio, "lbl!");
    ASSERT_EQ(d1[0], 254);
    EXPECT_EQ(loadBe16(d1.data() + 1), 0x1234);
    // Without a label the client fills the first four nonce bytes with ff, where the server uses
    // zeros. Both open, because the receiver takes the nonce from the packet.
    EXPECT_EQ(std::vector<uint8_t>(d1.begin() + 3, d1.begin() + 15), hexBytes("ffffffff0000000000000001"));

    std::vector<uint8_t> plain(kMaxDatagram);
    auto n1 = decryptPacket(server, d1.data() + 3, d1.size() - 3, plain.data());
    ASSERT_TRUE(n1.ok());
    std::vector<uint8_t> want1 = hexBytes("000000000000000105");
    const std::string json = R"({"transactionId":"t-1"})";
    want1.insert(want1.end(), json.begin(), json.end());
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + n1.value()), want1);
    EXPECT_TRUE(verifyInboundSequence(server, loadBe64(plain.data())));

    auto n2 = decryptPacket(server, d2.data() + 3, d2.size() - 3, plain.data());
    ASSERT_TRUE(n2.ok());
    std::vector<uint8_t> want2 = hexBytes("0000000000000002");
    want2.insert(want2.end(), audio.begin(), audio.end());
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + n2.value()), want2);
    EXPECT_EQ(std::vector<uint8_t>(d2.begin() + 3, d2.begin() + 15), hexBytes("6c626c210000000000000002"));
}

TEST(CipherInterop, ServerSealsClientOpens) {
    SessionKeyState server(testKey());
    client::ClientSession cs(testKey32(), 9);
    auto d1 = seal(server, 4, bytesOf(R"({"uid":9})"), false, "ab");
    auto d2 = seal(server, 128, {}, false, "");

    auto o1 = cs.open(d1);
    ASSERT_TRUE(o1);
    // The server writes uid 0 into the header; the 9 stands only in the JSON. The client opens the
    // packet although its own uid is 9.
    EXPECT_EQ(o1->uid, 0);
    EXPECT_EQ(o1->seq, 1u);
    EXPECT_EQ(o1->type, 4);
    EXPECT_EQ(client::toString(o1->payload), R"({"uid":9})");
    EXPECT_EQ(std::vector<uint8_t>(o1->nonce.begin(), o1->nonce.end()), hexBytes("616200000000000000000001"));
    EXPECT_TRUE(o1->accepted);

    auto o2 = cs.open(d2);
    ASSERT_TRUE(o2);
    EXPECT_EQ(o2->seq, 2u);
    EXPECT_EQ(o2->type, 128);
    EXPECT_TRUE(o2->payload.empty());

    // A repeat still decrypts and is handed over, only marked as not accepted. With a different
    // key, as below, there is no packet at all.
    auto again = cs.open(d1);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->accepted);

    client::ClientSession wrongKey(client::Key32{}, 9);
    EXPECT_FALSE(wrongKey.open(d1));
}

// ---- the blocking test client against a scripted server on loopback ----------------------

namespace {

// Plays the server's side of a join with the server's own cipher and crypto wrappers, then
// sends one reliable packet twice. Records what it received for the test to check.
struct ScriptedServer {
    client::UdpSocket sock{"127.0.0.1"};
    crypto::Ed25519KeyPair identity = crypto::ed25519Generate();
    std::string connectRequest, joinRequest, joinAck;
    std::vector<std::string> reliableAcks;
    std::string failure;

    // Returns the type byte and body, or nothing if the header, uid, tag or sequence number is
    // wrong. The replay check comes last, so only an authenticated number can move the window.
    // Demanding 9 plaintext bytes, 8 for the number and 1 for the type, lets callers read element
    // 0.
    std::optional<std::string> openInner(SessionKeyState& st, const client::Datagram& d, uint16_t wantUid) {
        if (d.bytes.size() < 3 || d.bytes[0] != 254 || loadBe16(d.bytes.data() + 1) != wantUid) return std::nullopt;
        std::vector<uint8_t> plain(kMaxDatagram);
        auto n = decryptPacket(st, d.bytes.data() + 3, d.bytes.size() - 3, plain.data());
        if (!n.ok() || n.value() < 9 || !verifyInboundSequence(st, loadBe64(plain.data()))) return std::nullopt;
        return std::string(plain.begin() + 8, plain.begin() + n.value());
    }

    // Each receive has a five-second limit, and a missing or wrong packet stores a reason in
    // failure and ends the run.
    void run() {
        using namespace std::chrono_literals;
        auto req = sock.recv(5s);
        if (!req || req->bytes.empty() || req->bytes[0] != 1) return void(failure = "no CONNECTION_REQUEST");
        connectRequest.assign(req->bytes.begin() + 1, req->bytes.end());
        auto j = nlohmann::json::parse(connectRequest, nullptr, false);
        if (!j.is_object()) return void(failure = "bad CONNECTION_REQUEST");
        const std::string tx = j.value("transactionId", "");
        const auto clientKey = crypto::base64DecodeLenient(j.value("clientEphKey", ""));
        const auto eph = crypto::x25519Generate();
        const auto sessionKey = crypto::x25519SharedSecret(eph.secretKey, crypto::x25519KeyFromBytes(clientKey));
        // The signature covers the client's public key followed by the server's, which ties it to
        // this exchange: one made for another client key would not verify.
        std::vector<uint8_t> msg = clientKey;
        msg.insert(msg.end(), eph.publicKey.begin(), eph.publicKey.end());
        const auto sig = crypto::ed25519Sign(identity.secretKey, msg);
        const std::string ack = "\x05{\"transactionId\":\"" + tx + "\"}";
        const std::string pending = "\x02{\"uid\":7,\"handshakeSessionId\":\"hs-1\",\"prevTransactionId\":\"" + tx +
                                    "\",\"serverEphKey\":\"" + crypto::base64Encode(eph.publicKey) +
                                    "\",\"signature\":\"" + crypto::base64Encode(sig) + "\"}";
        // The ACK goes first because the test expects it as the first connect packet. Both are
        // sent unsealed, as the client cannot derive the session key before it has serverEphKey.
        sock.send(req->host, req->port, bytesOf(ack));
        sock.send(req->host, req->port, bytesOf(pending));

        SessionKeyState st(std::vector<uint8_t>(sessionKey.begin(), sessionKey.end()));
        auto jr = sock.recv(5s);
        auto inner = jr ? openInner(st, *jr, 7) : std::nullopt;
        if (!inner || (*inner)[0] != 3) return void(failure = "no JOIN_REQUEST");
        joinRequest = inner->substr(1);
        const std::string joinTx = nlohmann::json::parse(joinRequest).value("transactionId", "");
        const std::string accepted = R"({"uid":7,"transactionId":")" + joinTx + R"(","handshakeSessionId":"hs-1",)" +
                                     R"("prevTransactionId":")" + joinTx + R"(","finalUsername":"ann7"})";
        std::vector<uint8_t> out(kMaxDatagram);
        auto n = sealDatagram(st, 4, bytesOf(accepted), false, joinTx, out.data());
        sock.send(jr->host, jr->port, std::span<const uint8_t>(out.data(), n.value()));

        auto a = sock.recv(5s);
        inner = a ? openInner(st, *a, 7) : std::nullopt;
        if (!inner || (*inner)[0] != 5) return void(failure = "no ACK of JOIN_ACCEPTED");
        joinAck = inner->substr(1);

        const std::string update =
            R"({"event":0,"user":{"uid":3,"username":"bob","role":0},"transactionId":"rel-1"})";
        // Sealed once and sent twice, like a retransmission, so both copies carry number 2 and the
        // same nonce. Sealing inside the loop would give the second copy number 3, and the client
        // would take it for a new packet.
        n = sealDatagram(st, 38, bytesOf(update), false, "rel-1", out.data());
        for (int i = 0; i < 2; ++i) sock.send(a->host, a->port, std::span<const uint8_t>(out.data(), n.value()));
        // openInner refuses repeats, so the second ACK passes only if the client sealed it anew
        // with its own number.
        for (int i = 0; i < 2; ++i) {
            auto r = sock.recv(5s);
            inner = r ? openInner(st, *r, 7) : std::nullopt;
            if (!inner || (*inner)[0] != 5) return void(failure = "missing ACK of the reliable packet");
            reliableAcks.push_back(inner->substr(1));
        }
    }
};

}  // namespace

TEST(TestClientLoopback, HandshakeJoinAndAutomaticAcks) {
    using namespace std::chrono_literals;
    ScriptedServer server;
    std::thread serverThread([&server] { server.run(); });

    client::TestClient::Options opts;
    opts.bindHost = "127.0.0.5";
    opts.autoAck = true;
    opts.timeout = 5s;
    opts.identityKey = server.identity.publicKey;
    client::TestClient tc("127.0.0.1", server.sock.localPort(), opts);
    // Results are only collected until the thread is joined. An ASSERT returning earlier would
    // destroy a joinable std::thread, which terminates the process.
    const bool connected = tc.connect();
    std::optional<client::JoinOutcome> joined;
    std::optional<client::Packet> first, repeat;
    if (connected) joined = tc.joinRoom("ann", "room", "", 6, "", "");
    if (joined) {
        first = tc.waitFor(client::ptype::IncrementalUpdate);
        repeat = tc.waitFor(client::ptype::IncrementalUpdate);
    }
    serverThread.join();

    ASSERT_TRUE(connected) << tc.lastError() << " / " << server.failure;
    EXPECT_EQ(server.failure, "");
    EXPECT_EQ(tc.uid(), 7);
    ASSERT_EQ(tc.connectPackets().size(), 2u);
    EXPECT_EQ(tc.connectPackets()[0].type, client::ptype::Ack);
    EXPECT_EQ(server.connectRequest, R"({"transactionId":")" + tc.connectTransactionId() + R"(","clientEphKey":")" +
                                         crypto::base64Encode(tc.ephemeral().publicKey) + R"("})");

    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->accepted);
    EXPECT_EQ(joined->finalUsername, "ann7");
    EXPECT_EQ(server.joinRequest, R"({"uid":7,"username":"ann","roomName":"room","transactionId":")" +
                                      joined->transactionId + R"(","handshakeSessionId":"hs-1","protocol":6})");
    EXPECT_EQ(server.joinAck, R"({"transactionId":")" + joined->transactionId + R"("})");

    ASSERT_TRUE(first);
    ASSERT_TRUE(repeat);
    EXPECT_TRUE(first->accepted);
    EXPECT_FALSE(repeat->accepted) << "the retransmitted copy is a repeat for the window";
    // JOIN_ACCEPTED took number 1. Only four label bytes fit into the nonce, so "rel-1" appears
    // below as "rel-".
    EXPECT_EQ(first->seq, 2u);
    EXPECT_EQ(std::string(first->nonce.begin(), first->nonce.begin() + 4), "rel-");
    ASSERT_EQ(server.reliableAcks.size(), 2u);
    EXPECT_EQ(server.reliableAcks[0], R"({"transactionId":"rel-1"})");
    EXPECT_EQ(server.reliableAcks[1], R"({"transactionId":"rel-1"})");
}
