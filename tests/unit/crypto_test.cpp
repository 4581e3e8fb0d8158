// Crypto wrappers and encodings (known-answer vectors), and the client-side handshake and hash
// helpers checked against literal texts and against the server's wrappers.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/wire_client.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/ed25519.h"
#include "crypto/uuid.h"
#include "crypto/x25519.h"

using namespace ostrel;
using namespace ostrel::crypto;

namespace {

// Reads two digits per byte. A single digit left at the end is ignored, and a pair that does not
// start with a hex digit makes stoi throw.
std::vector<uint8_t> hexBytes(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}
// Shorter input is filled up with zero bytes at the end, which the peer key test uses. The text
// must not hold more than N bytes, as the copy has no limit of its own.
template <size_t N>
std::array<uint8_t, N> hexArray(std::string_view hex) {
    std::array<uint8_t, N> a{};
    auto v = hexBytes(hex);
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// Fixed secrets must give the known public keys, and each side's secret with the other's public
// key must give the same shared value.
TEST(X25519, KnownVectorsAndBothSidesAgree) {
    const auto alice = hexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = hexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alicePub = x25519PublicKey(alice);
    const auto bobPub = x25519PublicKey(bob);
    EXPECT_EQ(alicePub, hexArray<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bobPub, hexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const auto shared = hexArray<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(x25519SharedSecret(alice, bobPub), shared);
    EXPECT_EQ(x25519SharedSecret(bob, alicePub), shared);

    // Generated keys have no known answer, so the pair is checked against itself and against a
    // second one.
    auto kp = x25519Generate();
    EXPECT_EQ(kp.publicKey, x25519PublicKey(kp.secretKey));
    EXPECT_NE(kp.publicKey, x25519Generate().publicKey);
}

// X25519 clears the low three bits of the secret, making it a multiple of 8. A point whose order
// divides 8 is therefore mapped to the neutral element, encoded as zeros. The wrapper hands this
// result back and reports no failure, so a caller that must reject such keys has to compare with
// zero.
TEST(X25519, LowOrderPointsGiveTheAllZeroSecret) {
    const X25519Key zero{};
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
    };
    // A random secret will do, because the result does not depend on it.
    const auto secret = x25519Generate().secretKey;
    for (const char* hex : lowOrder) EXPECT_EQ(x25519SharedSecret(secret, hexArray<32>(hex)), zero) << hex;
}

TEST(X25519, PeerKeyTakesTheFirst32BytesZeroPadded) {
    // The bytes count from 1 to 40, so k[31] == 32 shows that the first 32 were taken and the last
    // eight dropped.
    std::vector<uint8_t> longer(40);
    for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i + 1);
    auto k = x25519KeyFromBytes(longer);
    EXPECT_EQ(k[0], 1);
    EXPECT_EQ(k[31], 32);
    auto shortKey = x25519KeyFromBytes(std::vector<uint8_t>{9, 9, 9});
    // hexArray pads with zeros in the same way, so this compares all 32 bytes.
    EXPECT_EQ(shortKey, hexArray<32>("090909"));
}

TEST(Ed25519, KnownVectorSignsAndVerifies) {
    const auto kp =
        ed25519FromSeed(hexArray<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(kp.publicKey, hexArray<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // The known vector signs a message of no bytes, so the wrapper has to accept an empty view.
    const auto sig = ed25519Sign(kp.secretKey, std::string_view());
    EXPECT_EQ(sig, hexArray<64>("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc6"
                                "1e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_TRUE(ed25519Verify(kp.publicKey, std::string_view(), sig));

    const auto other = ed25519Generate();
    const auto msg = bytes("client key || server key");
    const auto s2 = ed25519Sign(other.secretKey, msg);
    EXPECT_TRUE(ed25519Verify(other.publicKey, msg, s2));
    EXPECT_FALSE(ed25519Verify(kp.publicKey, msg, s2));                                   // other key
    EXPECT_FALSE(ed25519Verify(other.publicKey, bytes("client key || server kez"), s2));  // other message
    // A signature one byte short must be turned down by its length; the check may not read a 64th
    // byte.
    EXPECT_FALSE(ed25519Verify(other.publicKey, msg, std::span<const uint8_t>(s2.data(), 63)));
}

TEST(Base64, StandardEncodingAndStrictDecoding) {
    struct Case {
        const char* plain;
        const char* text;
    };
    // The last row reaches the end of the alphabet: fb ef be splits into four groups of 111110,
    // which is 62, written as +.
    const Case cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                          {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xef\xbe", "++++"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(std::string_view(c.plain)), c.text);
        auto back = base64Decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, bytes(c.plain));
    }
    // Strict decoding refuses missing padding, foreign characters and bytes above 0x7f. "Zh==" has
    // correct padding, but h leaves a set bit among the four unused ones, so it would be a second
    // spelling of "f". The literals are split because a hex escape would otherwise take the
    // following A as another digit.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v!", "Zm9v\n",
                            "A\x94"
                            "AA",
                            "Zm9v\xff"
                            "AAA"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

// The lenient decoder works in groups of four characters. The first faulty group ends the decoding
// and gives nothing itself, while the bytes of earlier groups stay.
TEST(Base64, LenientDecodingKeepsWhatWasDecodedBeforeTheFault) {
    struct Case {
        const char* text;
        std::vector<uint8_t> want;
    };
    // In "Zm9v Zm9v" the second group is " Zm9". The space spoils it, so the result is "foo" and
    // decoding does not resume after the space.
    const Case cases[] = {
        {"AAAA!!!", {0, 0, 0}},
        {"Zm9vYmFy", bytes("foobar")},
        {"Zm8=", bytes("fo")},
        {"Zg==", bytes("f")},
        {"Zg==Zm9v", bytes("f")},   // data ends at the padding
        {"Zm9vYg", bytes("foo")},   // an unpadded final group gives nothing
        {"Zm9vZg=", bytes("foo")},  // incomplete padding gives nothing
        {"Zm9v Zm9v", bytes("foo")},
        {"Zm9vY-Fy", bytes("foo")},  // URL-safe characters are not standard Base64
        {"", {}},
        {"!", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(base64DecodeLenient(c.text), c.want) << c.text;

    // The appending form keeps what the buffer held.
    std::vector<uint8_t> buf = {7};
    // The incomplete group "Yg" adds nothing, and the 7 already in the buffer stays in front.
    base64DecodeLenientAppend("Zm9vYg", buf);
    EXPECT_EQ(buf, (std::vector<uint8_t>{7, 'f', 'o', 'o'}));

    // Every valid padded text decodes to its bytes.
    std::vector<uint8_t> data;
    // The byte is added after the check, so data holds len bytes each time and the lengths 0 to 40
    // cover all three kinds of padding. The values are fixed and wrap at 256: for len 7, 270
    // becomes 14.
    for (int len = 0; len <= 40; ++len) {
        EXPECT_EQ(base64DecodeLenient(base64Encode(data)), data) << len;
        data.push_back(static_cast<uint8_t>(len * 37 + 11));
    }
}

TEST(Base64, UrlSafeUnpadded) {
    // 16 bytes are 128 bits: 21 full characters and two bits left over. Filled up with zeros,
    // those give 110000, which is 48, the letter w. Without padding the text has 22 characters.
    const std::vector<uint8_t> ones(16, 0xff);
    EXPECT_EQ(base64UrlEncodeUnpadded(ones), "_____________________w");
    std::vector<uint8_t> mixed;
    // Five times three bytes give 20 characters of value 62, written as - in this alphabet. The
    // final 0xfb adds one more and the closing w.
    for (int i = 0; i < 5; ++i) mixed.insert(mixed.end(), {0xfb, 0xef, 0xbe});
    mixed.push_back(0xfb);
    const std::string text = base64UrlEncodeUnpadded(mixed);
    EXPECT_EQ(text, "---------------------w");
    EXPECT_EQ(text.size(), 22u);
}

TEST(Uuid, VersionFourTextForm) {
    // The third group has to start with 4, the version, and the fourth with 8, 9, a or b, the four
    // digits whose top bits are 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = newUuidV4();
        ASSERT_EQ(u.size(), 36u);
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // A repeated value would leave the set smaller than the number of draws.
    EXPECT_EQ(seen.size(), 200u);
    // Formatting alone changes no bits: the third group keeps its 6, while uuidV4FromRandom below
    // turns it into 4.
    EXPECT_EQ(uuidToString(hexArray<16>("00112233445566778899aabbccddeeff")),
              "00112233-4455-6677-8899-aabbccddeeff");

    // Bytes drawn elsewhere get the version nibble and the variant bits, the
    // other bits as drawn.
    const std::pair<const char*, const char*> marked[] = {
        {"00000000000000000000000000000000", "00000000-0000-4000-8000-000000000000"},
        {"ffffffffffffffffffffffffffffffff", "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {"00112233445566778899aabbccddeeff", "00112233-4455-4677-8899-aabbccddeeff"},
    };
    // The zeros show which bits are set and the ones which are cleared: 0 becomes 4 and 8, f
    // becomes 4 and b. In the last row 88 already starts with the bits 10 and stays.
    for (const auto& [random, want] : marked) EXPECT_EQ(uuidToString(uuidV4FromRandom(hexArray<16>(random))), want);
}

TEST(Digest, KnownVectors) {
    // The digests are compared as text, which also fixes lower-case hex.
    EXPECT_EQ(md5Hex(std::string_view()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256Hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- client-side helpers ----------------------------------------------------------------

TEST(ClientPayloads, LiteralJsonTexts) {
    // The bytes 0 to 31 give a key whose Base64 text can be written out in the expected datagram.
    // That datagram is one type byte followed directly by the JSON.
    client::Key32 key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(
        client::clearDatagram(client::ptype::ConnectionRequest, client::connectionRequestPayload("tx1", key)),
        bytes("\x01{\"transactionId\":\"tx1\",\"clientEphKey\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"}"));

    // The fields not set here must be missing from the JSON, not sent as empty values. The
    // protocol number is the exception: it has a default, 6. Comparing the dumped text also fixes
    // the order of the fields.
    client::JoinRequestFields f;
    f.uid = 3;
    f.username = "ann";
    f.roomName = "r";
    f.transactionId = "t";
    f.handshakeSessionId = "h";
    EXPECT_EQ(
        client::joinRequestPayload(f).dump(),
        R"({"uid":3,"username":"ann","roomName":"r","transactionId":"t","handshakeSessionId":"h","protocol":6})");
    // Once set, the optional fields appear at fixed places among the others, such as roomPassword
    // right after roomName, and protocol now shows the 5 given here.
    f.roomPassword = "pw";
    f.prevTransactionId = "p";
    f.token = "tok";
    f.protocol = 5;
    f.serverPassword = "sp";
    EXPECT_EQ(
        client::joinRequestPayload(f).dump(),
        R"({"uid":3,"username":"ann","roomName":"r","roomPassword":"pw","transactionId":"t",)"
        R"("handshakeSessionId":"h","prevTransactionId":"p","token":"tok","protocol":5,"serverPassword":"sp"})");
    EXPECT_EQ(client::serverPasswordCheckPayload(3, "sp", "h").dump(),
              R"({"uid":3,"serverPassword":"sp","handshakeSessionId":"h"})");
    EXPECT_EQ(client::ackPayload("x").dump(), R"({"transactionId":"x"})");
    // A ping has no payload, so the datagram is the type byte alone.
    EXPECT_EQ(client::clearDatagramRaw(client::ptype::Ping), std::vector<uint8_t>{152});
}

TEST(ClientHandshake, AgreesWithTheServerSideWrappers) {
    // Server side made with the server's wrappers, client side with the client library.
    const auto identity = ed25519Generate();
    // The client's key pair for this exchange. Its public half travels in the request, and the
    // secret half is needed again at the end to derive the session key.
    const auto eph = client::EphemeralKeys::generate();
    const std::string clientKeyText = client::connectionRequestPayload("t", eph.publicKey)["clientEphKey"];

    // The server's steps start from the text the client sent, not from its key array, so an
    // encoding mistake on either side would show.
    const auto decoded = base64DecodeLenient(clientKeyText);
    const auto server = x25519Generate();
    const auto serverSession = x25519SharedSecret(server.secretKey, x25519KeyFromBytes(decoded));
    // The signature covers the client's public key followed by the server's, in that order. The
    // client has to rebuild the same bytes to verify it.
    std::vector<uint8_t> signedMsg = decoded;
    signedMsg.insert(signedMsg.end(), server.publicKey.begin(), server.publicKey.end());
    const auto sig = ed25519Sign(identity.secretKey, signedMsg);

    const std::string pendingText =
        R"({"uid":1,"handshakeSessionId":"hs","prevTransactionId":"t","serverEphKey":")" +
        base64Encode(server.publicKey) + R"(","signature":")" + base64Encode(sig) + R"("})";
    auto pending = client::parseJoinRequestPending(nlohmann::json::parse(pendingText));
    // Parsing returns an empty result for a malformed reply, so this has to hold before pending is
    // dereferenced.
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->uid, 1);
    EXPECT_EQ(pending->handshakeSessionId, "hs");
    EXPECT_EQ(pending->prevTransactionId, "t");
    // The client puts in its own key, which the reply does not carry, and the identity key it
    // expects.
    EXPECT_TRUE(client::verifyPendingSignature(*pending, eph.publicKey, identity.publicKey));
    EXPECT_FALSE(client::verifyPendingSignature(*pending, eph.publicKey, ed25519Generate().publicKey));
    auto otherClientKey = eph.publicKey;
    // One flipped bit in the client key must break the signature. This ties the reply to this
    // client's request, so a reply made for another key does not verify.
    otherClientKey[0] ^= 1;
    EXPECT_FALSE(client::verifyPendingSignature(*pending, otherClientKey, identity.publicKey));

    // Each side combines its own secret with the other's public key, and both must arrive at the
    // same session key.
    EXPECT_EQ(client::x25519(eph.secretKey, pending->serverEphKey), serverSession);

    // Refused are a UID beyond 65535, a key and signature that decode to three bytes, and missing
    // fields. Parsing reports each by an empty result.
    for (const char* bad : {R"({"uid":70000,"handshakeSessionId":"hs","serverEphKey":"","signature":""})",
                            R"({"uid":1,"handshakeSessionId":"hs","serverEphKey":"AAAA","signature":"AAAA"})",
                            R"({"handshakeSessionId":"hs"})"}) {
        EXPECT_FALSE(client::parseJoinRequestPending(nlohmann::json::parse(bad))) << bad;
    }
}

TEST(ClientHashes, ListAndInboxRecipes) {
    // Input "7ann212bob0": sorted by uid, public keys left out.
    const auto users = nlohmann::json::parse(
        R"([{"uid":12,"username":"bob","role":0},{"uid":7,"username":"ann","publicKey":"K","role":2}])");
    // The sort is by number: 7 comes before 12, where sorting as text would put 12 first. Each
    // user adds uid, name and role with no separators, "7ann2" and then "12bob0".
    EXPECT_EQ(client::listHash(users), "93e179a108bb0a327626047601142e1c");
    EXPECT_EQ(client::listHash(nlohmann::json::array()), "d41d8cd98f00b204e9800998ecf8427e");
    // A null value counts as an empty list and gives the same digest, that of no input.
    EXPECT_EQ(client::listHash(nlohmann::json()), "d41d8cd98f00b204e9800998ecf8427e");

    // Input "1ab12c", in the order given.
    const auto keys =
        nlohmann::json::parse(R"([{"fromUid":1,"encryptedKey":"ab"},{"fromUid":12,"encryptedKey":"c"}])");
    // Each entry adds the sender's UID and the encrypted key. Nothing is sorted here, so the same
    // keys in another order would give another hash.
    EXPECT_EQ(client::inboxHash(keys), "9090506497f45b53db729ccd2eb072e8");
    EXPECT_EQ(client::inboxHash(nlohmann::json::array()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(client::md5Hex("1ab12c"), md5Hex(std::string_view("1ab12c")));
}

TEST(ClientSessionWindow, SameRulesAsTheServer) {
    // One session runs through all the steps, so each result depends on the numbers accepted
    // before it. After 100, number 37 is 63 behind and still accepted, while 36 is 64 behind and
    // too old. After 200 the limit has moved to 137, which is accepted once and refused when
    // repeated.
    client::ClientSession cs;
    const std::pair<uint64_t, bool> steps[] = {{0, true},   {0, false},  {100, true}, {37, true},
                                               {36, false}, {200, true}, {137, true}, {137, false}};
    for (const auto& [s, want] : steps) EXPECT_EQ(cs.acceptSeq(s), want) << s;
}
