#pragma once
// The server's half of the handshake key agreement, kept apart from the packet
// handler so that the byte-level rules can be checked on their own.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel::handshake {

struct ServerKeyHalf {
    // X25519 of a fresh server scalar and the client's key; the ChaCha20-Poly1305
    // session key as it is (no derivation, no check of the result).
    std::array<uint8_t, 32> sessionKey{};
    // The server's ephemeral public key (sent as serverEphKey).
    std::array<uint8_t, 32> serverPublicKey{};
    // Ed25519 signature over the decoded client key bytes followed by serverPublicKey.
    std::array<uint8_t, 64> signature{};
};

// clientEphKey is decoded leniently as standard Base64: whatever bytes were
// decoded are used. The first 32 of them, padded with zero bytes when fewer,
// are the client's X25519 key; a low-order key gives a session key of zero
// bytes. The signature covers all decoded bytes, however many there are.
// The server's ephemeral scalar is wiped before returning.
ServerKeyHalf agreeServerKeyHalf(std::string_view clientEphKeyB64, const std::array<uint8_t, 64>& identityPrivKey);

}  // namespace ostrel::handshake
