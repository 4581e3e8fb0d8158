#pragma once
// The server's half of the handshake key agreement, kept apart from the packet
// handler so that the byte-level rules can be checked on their own.
#include <array>
#include <cstdint>
#include <string_view>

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

// The fresh random bytes of one connection attempt: the server's ephemeral
// X25519 scalar and the bytes of the handshake session id. They are drawn from
// the secure random source in one call, so one system call instead of two.
// The scalar is wiped by agreeServerKeyHalf and by the destructor.
struct HandshakeRandom {
    std::array<uint8_t, 32> ephemeralScalar{};
    std::array<uint8_t, 16> sessionIdBytes{};

    HandshakeRandom() = default;
    ~HandshakeRandom();
    HandshakeRandom(const HandshakeRandom&) = delete;
    HandshakeRandom& operator=(const HandshakeRandom&) = delete;
};
void drawHandshakeRandom(HandshakeRandom& out);

// clientEphKey is decoded leniently as standard Base64: whatever bytes were
// decoded are used. The first 32 of them, padded with zero bytes when fewer,
// are the client's X25519 key; a low-order key gives a session key of zero
// bytes. The signature covers all decoded bytes, however many there are.
// The server's ephemeral scalar (random.ephemeralScalar) is wiped before
// returning.
ServerKeyHalf agreeServerKeyHalf(std::string_view clientEphKeyB64, const std::array<uint8_t, 64>& identityPrivKey,
                                 HandshakeRandom& random);
// The same with a scalar drawn for this call alone.
ServerKeyHalf agreeServerKeyHalf(std::string_view clientEphKeyB64, const std::array<uint8_t, 64>& identityPrivKey);

}  // namespace ostrel::handshake
