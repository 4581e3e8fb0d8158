/*
 * Makes Ed25519 key pairs, signs and verifies by handing fixed-size arrays to libsodium. Each path
 * that reaches the library calls ensureSodium first, so callers need no set-up step. The text
 * overloads view their string as bytes and forward to the span versions, so both forms give the
 * same signature.
 */
#include "crypto/ed25519.h"

#include <sodium.h>

#include "crypto/sodium.h"

namespace ostrel::crypto {
namespace {
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

Ed25519KeyPair ed25519Generate() {
    ensureSodium();
    Ed25519KeyPair kp;
    crypto_sign_ed25519_keypair(kp.publicKey.data(), kp.secretKey.data());
    return kp;
}

Ed25519KeyPair ed25519FromSeed(const Ed25519Seed& seed) {
    ensureSodium();
    Ed25519KeyPair kp;
    crypto_sign_ed25519_seed_keypair(kp.publicKey.data(), kp.secretKey.data(), seed.data());
    return kp;
}

Ed25519Signature ed25519Sign(const Ed25519SecretKey& secretKey, std::span<const uint8_t> message) {
    ensureSodium();
    Ed25519Signature sig{};
    // The null pointer skips the length output, as a detached signature always has 64 bytes.
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secretKey.data());
    return sig;
}

Ed25519Signature ed25519Sign(const Ed25519SecretKey& secretKey, std::string_view message) {
    return ed25519Sign(secretKey, bytesOf(message));
}

bool ed25519Verify(const Ed25519PublicKey& publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
    // The library gets a bare pointer and reads 64 bytes from it, so a shorter span would be
    // overrun.
    if (signature.size() != kEd25519SignatureSize) return false;
    ensureSodium();
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) ==
           0;
}

bool ed25519Verify(const Ed25519PublicKey& publicKey, std::string_view message, std::span<const uint8_t> signature) {
    return ed25519Verify(publicKey, bytesOf(message), signature);
}

}  // namespace ostrel::crypto
