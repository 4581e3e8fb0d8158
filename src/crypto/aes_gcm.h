#pragma once
// AES-256-GCM through OpenSSL's EVP interface, with a caller-chosen 12-byte
// nonce, a 16-byte tag and optional associated data (authenticated, not
// encrypted, not part of the output); and bytes from the operating
// system's secure random source.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace ostrel::crypto {

inline constexpr size_t kGcmKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

using GcmKey = std::array<uint8_t, kGcmKeySize>;

// Ciphertext followed by the tag (plaintext.size() + 16 bytes).
Result<std::vector<uint8_t>> aes256GcmSeal(const GcmKey& key, std::span<const uint8_t, kGcmNonceSize> nonce,
                                           std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});

// Opens ciphertext followed by its tag. Fails with "message authentication
// failed" when the tag does not verify (wrong key, other associated data,
// altered or cut bytes, fewer than 16 bytes); no plaintext is returned then.
Result<std::vector<uint8_t>> aes256GcmOpen(const GcmKey& key, std::span<const uint8_t, kGcmNonceSize> nonce,
                                           std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

// Fills the buffer from the secure random source (OpenSSL's RAND_bytes); its
// failure is returned, never hidden.
Status secureRandom(std::span<uint8_t> out);

}  // namespace ostrel::crypto
