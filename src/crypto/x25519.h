#pragma once
// X25519 key agreement (RFC 7748) on top of libsodium.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::crypto {

constexpr size_t kX25519KeySize = 32;
using X25519Key = std::array<uint8_t, kX25519KeySize>;

struct X25519KeyPair {
    X25519Key secretKey{};  // random scalar (clamped by the scalar multiplication itself)
    X25519Key publicKey{};  // secretKey times the base point
};

// A fresh key pair: 32 bytes from the secure random source and the matching public key.
X25519KeyPair x25519Generate();

// The public key of a secret scalar.
X25519Key x25519PublicKey(const X25519Key& secretKey);

// Raw X25519 of a secret scalar and a peer's public key. The result is not checked:
// a low-order peer key yields 32 zero bytes, exactly as the plain function defines it.
X25519Key x25519SharedSecret(const X25519Key& secretKey, const X25519Key& peerPublicKey);

// Takes a peer key from decoded bytes as the key agreement does: the first 32 bytes,
// padded with zero bytes when fewer are given.
X25519Key x25519KeyFromBytes(std::span<const uint8_t> bytes);

}  // namespace ostrel::crypto
