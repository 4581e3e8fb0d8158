// The server's half of the key agreement, checked from the client's side with
// libsodium: the session key is the plain X25519 shared secret, a low-order
// client key gives 32 zero bytes, and the signature covers every decoded
// client-key byte followed by the server's ephemeral key.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "handshake/key_agreement.h"

namespace {

using ostrel::handshake::agreeServerKeyHalf;

struct Identity {
    std::array<uint8_t, 32> pub{};
    std::array<uint8_t, 64> priv{};
    Identity() {
        EXPECT_EQ(sodium_init() >= 0, true);
        crypto_sign_keypair(pub.data(), priv.data());
    }
};

std::string b64(const std::vector<uint8_t>& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

bool verifies(const Identity& id, std::vector<uint8_t> message, const std::array<uint8_t, 32>& serverPub,
              const std::array<uint8_t, 64>& sig) {
    message.insert(message.end(), serverPub.begin(), serverPub.end());
    return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), id.pub.data()) == 0;
}

TEST(HandshakeKeyAgreement, SessionKeyIsTheSharedSecretAndSignatureCoversClientKeyThenServerKey) {
    Identity id;
    std::array<uint8_t, 32> clientSecret{}, clientPub{};
    randombytes_buf(clientSecret.data(), clientSecret.size());
    crypto_scalarmult_base(clientPub.data(), clientSecret.data());
    std::vector<uint8_t> clientBytes(clientPub.begin(), clientPub.end());

    auto half = agreeServerKeyHalf(b64(clientBytes), id.priv);

    std::array<uint8_t, 32> clientSide{};
    ASSERT_EQ(crypto_scalarmult(clientSide.data(), clientSecret.data(), half.serverPublicKey.data()), 0);
    EXPECT_EQ(half.sessionKey, clientSide);
    EXPECT_TRUE(verifies(id, clientBytes, half.serverPublicKey, half.signature));

    // A fresh server scalar every time.
    auto again = agreeServerKeyHalf(b64(clientBytes), id.priv);
    EXPECT_NE(again.serverPublicKey, half.serverPublicKey);
    EXPECT_NE(again.sessionKey, half.sessionKey);
}

// The server's random bytes of one attempt come from one draw: both fields
// fresh every time, and the agreement uses the scalar drawn and wipes it.
TEST(HandshakeKeyAgreement, OneDrawGivesTheScalarAndTheSessionIdBytes) {
    using ostrel::handshake::drawHandshakeRandom;
    using ostrel::handshake::HandshakeRandom;
    Identity id;
    HandshakeRandom a, b;
    drawHandshakeRandom(a);
    drawHandshakeRandom(b);
    EXPECT_NE(a.ephemeralScalar, b.ephemeralScalar);
    EXPECT_NE(a.sessionIdBytes, b.sessionIdBytes);
    EXPECT_NE(a.sessionIdBytes, (std::array<uint8_t, 16>{}));

    std::array<uint8_t, 32> clientSecret{}, clientPub{};
    randombytes_buf(clientSecret.data(), clientSecret.size());
    crypto_scalarmult_base(clientPub.data(), clientSecret.data());
    const std::array<uint8_t, 32> scalar = a.ephemeralScalar;
    const std::array<uint8_t, 16> idBytes = a.sessionIdBytes;
    auto half = agreeServerKeyHalf(b64(std::vector<uint8_t>(clientPub.begin(), clientPub.end())), id.priv, a);

    std::array<uint8_t, 32> serverPub{}, serverSide{};
    crypto_scalarmult_base(serverPub.data(), scalar.data());
    ASSERT_EQ(crypto_scalarmult(serverSide.data(), scalar.data(), clientPub.data()), 0);
    EXPECT_EQ(half.serverPublicKey, serverPub);
    EXPECT_EQ(half.sessionKey, serverSide);
    EXPECT_EQ(a.ephemeralScalar, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(a.sessionIdBytes, idBytes);
}

TEST(HandshakeKeyAgreement, LowOrderClientKeysGiveAnAllZeroSessionKey) {
    Identity id;
    const std::array<uint8_t, 32> zero{};
    // u = 0, u = 1 and a point of order 8: libsodium refuses them, the server
    // uses the raw all-zero result.
    std::vector<std::vector<uint8_t>> keys = {
        std::vector<uint8_t>(32, 0),
        [] {
            std::vector<uint8_t> k(32, 0);
            k[0] = 1;
            return k;
        }(),
        {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
         0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    };
    for (const auto& key : keys) {
        for (int round = 0; round < 4; ++round) {  // never whatever the output held before
            auto half = agreeServerKeyHalf(b64(key), id.priv);
            EXPECT_EQ(half.sessionKey, zero);
            EXPECT_TRUE(verifies(id, key, half.serverPublicKey, half.signature));
        }
    }
}

TEST(HandshakeKeyAgreement, LenientDecodingUsesWhateverBytesWereDecoded) {
    Identity id;
    const std::array<uint8_t, 32> zero{};
    std::vector<uint8_t> forty(40);
    for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i + 1);

    struct Case {
        std::string text;
        std::vector<uint8_t> decoded;  // what the signature must cover
        bool zeroKey;                  // the padded key is the zero point
    };
    const std::vector<Case> cases = {
        // 40 bytes: all signed, the first 32 are the key.
        {b64(forty), forty, false},
        // Garbage after three groups: the 9 decoded bytes, zero-padded to 32.
        {"AAAAAAAAAAAA!!not base64", std::vector<uint8_t>(9, 0), true},
        // Nothing decodable: an empty message part, an all-zero key.
        {"%%%", {}, true},
        {"", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto half = agreeServerKeyHalf(c.text, id.priv);
        EXPECT_TRUE(verifies(id, c.decoded, half.serverPublicKey, half.signature));
        if (c.zeroKey) {
            EXPECT_EQ(half.sessionKey, zero);
        }
    }

    // The 40-byte key agrees like its first 32 bytes.
    std::array<uint8_t, 32> clientSecret{};
    randombytes_buf(clientSecret.data(), clientSecret.size());
    std::array<uint8_t, 32> pub{};
    crypto_scalarmult_base(pub.data(), clientSecret.data());
    std::vector<uint8_t> longKey(pub.begin(), pub.end());
    longKey.insert(longKey.end(), {9, 9, 9, 9, 9, 9});
    auto half = agreeServerKeyHalf(b64(longKey), id.priv);
    std::array<uint8_t, 32> clientSide{};
    ASSERT_EQ(crypto_scalarmult(clientSide.data(), clientSecret.data(), half.serverPublicKey.data()), 0);
    EXPECT_EQ(half.sessionKey, clientSide);
    EXPECT_TRUE(verifies(id, longKey, half.serverPublicKey, half.signature));
}

}  // namespace
