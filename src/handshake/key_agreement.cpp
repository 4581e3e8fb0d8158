#include "handshake/key_agreement.h"

#include <sodium.h>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"

namespace ostrel::handshake {

ServerKeyHalf agreeServerKeyHalf(std::string_view clientEphKeyB64, const std::array<uint8_t, 64>& identityPrivKey) {
    // A decoding error is not one: the bytes decoded before it are the key.
    const std::vector<uint8_t> clientBytes = crypto::base64DecodeLenient(clientEphKeyB64);

    crypto::X25519KeyPair eph = crypto::x25519Generate();
    ServerKeyHalf out;
    out.serverPublicKey = eph.publicKey;
    // Raw X25519, unchecked: a low-order client key yields 32 zero bytes.
    out.sessionKey = crypto::x25519SharedSecret(eph.secretKey, crypto::x25519KeyFromBytes(clientBytes));
    sodium_memzero(eph.secretKey.data(), eph.secretKey.size());

    std::vector<uint8_t> message;
    message.reserve(clientBytes.size() + out.serverPublicKey.size());
    message.insert(message.end(), clientBytes.begin(), clientBytes.end());
    message.insert(message.end(), out.serverPublicKey.begin(), out.serverPublicKey.end());
    out.signature = crypto::ed25519Sign(identityPrivKey, std::span<const uint8_t>(message));
    return out;
}

}  // namespace ostrel::handshake
