#include "handshake/key_agreement.h"

#include <sodium.h>

#include <cstddef>
#include <span>
#include <vector>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/sodium.h"
#include "crypto/x25519.h"

namespace ostrel::handshake {

HandshakeRandom::~HandshakeRandom() { sodium_memzero(ephemeralScalar.data(), ephemeralScalar.size()); }

void drawHandshakeRandom(HandshakeRandom& out) {
    crypto::ensureSodium();
    // Both fields are arrays of bytes, adjacent in the record with no padding
    // between them; one call fills both.
    static_assert(offsetof(HandshakeRandom, sessionIdBytes) == sizeof(HandshakeRandom::ephemeralScalar));
    static_assert(sizeof(HandshakeRandom) == 48);
    randombytes_buf(out.ephemeralScalar.data(), sizeof(HandshakeRandom));
}

ServerKeyHalf agreeServerKeyHalf(std::string_view clientEphKeyB64, const std::array<uint8_t, 64>& identityPrivKey,
                                 HandshakeRandom& random) {
    // The signed message: the decoded client key bytes, then the server's key,
    // in one buffer. A decoding error is not one: the bytes decoded before it
    // are the key.
    std::vector<uint8_t> message;
    message.reserve(clientEphKeyB64.size() / 4 * 3 + 3 + crypto::kX25519KeySize);
    crypto::base64DecodeLenientAppend(clientEphKeyB64, message);
    const std::span<const uint8_t> clientBytes(message.data(), message.size());

    ServerKeyHalf out;
    out.serverPublicKey = crypto::x25519PublicKey(random.ephemeralScalar);
    // Raw X25519, unchecked: a low-order client key yields 32 zero bytes.
    out.sessionKey = crypto::x25519SharedSecret(random.ephemeralScalar, crypto::x25519KeyFromBytes(clientBytes));
    sodium_memzero(random.ephemeralScalar.data(), random.ephemeralScalar.size());

    message.insert(message.end(), out.serverPublicKey.begin(), out.serverPublicKey.end());
    out.signature = crypto::ed25519Sign(identityPrivKey, std::span<const uint8_t>(message));
    return out;
}

ServerKeyHalf agreeServerKeyHalf(std::string_view clientEphKeyB64, const std::array<uint8_t, 64>& identityPrivKey) {
    HandshakeRandom random;
    drawHandshakeRandom(random);
    return agreeServerKeyHalf(clientEphKeyB64, identityPrivKey, random);
}

}  // namespace ostrel::handshake
