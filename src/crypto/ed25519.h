#pragma once
// Ed25519 signatures (RFC 8032) on top of libsodium.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::crypto {

constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519SecretKeySize = 64;  // seed followed by the public key
constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Seed = std::array<uint8_t, kEd25519SeedSize>;
using Ed25519SecretKey = std::array<uint8_t, kEd25519SecretKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
    Ed25519PublicKey publicKey{};
    Ed25519SecretKey secretKey{};
};

// A fresh key pair from the secure random source.
Ed25519KeyPair ed25519Generate();

// The key pair of a 32-byte seed (the private key of RFC 8032).
Ed25519KeyPair ed25519FromSeed(const Ed25519Seed& seed);

Ed25519Signature ed25519Sign(const Ed25519SecretKey& secretKey, std::span<const uint8_t> message);
Ed25519Signature ed25519Sign(const Ed25519SecretKey& secretKey, std::string_view message);

// False for a signature that is not 64 bytes long or does not verify.
bool ed25519Verify(const Ed25519PublicKey& publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);
bool ed25519Verify(const Ed25519PublicKey& publicKey, std::string_view message, std::span<const uint8_t> signature);

}  // namespace ostrel::crypto
