#pragma once
// The sealed record: every value the state database holds is stored as
//
//   nonce (12 bytes, fresh from the secure random source) | AES-256-GCM ciphertext | tag (16 bytes)
//
// under the storage key, with no associated data.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace ostrel::persist {

using StorageKey = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

inline constexpr size_t kRecordNonceSize = 12;
inline constexpr size_t kRecordTagSize = 16;

// Seals a plaintext under a fresh nonce; fails only when the random source does.
Result<Bytes> sealRecord(const StorageKey& key, std::span<const uint8_t> plaintext);

// Opens a record. Below 12 bytes: "ciphertext too short"; a record sealed under
// another key, altered, or too short to hold a tag fails authentication.
Result<Bytes> openRecord(const StorageKey& key, std::span<const uint8_t> record);

}  // namespace ostrel::persist
