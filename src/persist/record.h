#pragma once
// The sealed record: every value the state database holds is stored as
//
//   nonce (12 bytes, fresh from the secure random source) | AES-256-GCM ciphertext | tag (16 bytes)
//
// under the storage key. The associated data (authenticated, not stored) says
// where the value belongs: its table and the row's key columns. A value copied
// into another row, another table or under another room no longer opens.
// Databases written before the binding sealed with no associated data; they
// are read once that way and then written again in the bound form.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ostrel::persist {

using StorageKey = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

inline constexpr size_t kRecordNonceSize = 12;
inline constexpr size_t kRecordTagSize = 16;

// Seals a plaintext under a fresh nonce; fails only when the random source does.
Result<Bytes> sealRecord(const StorageKey& key, std::span<const uint8_t> plaintext, std::string_view binding = {});

// Opens a record. Below 12 bytes: "ciphertext too short"; a record sealed under
// another key or another binding, altered, or too short to hold a tag fails
// authentication.
Result<Bytes> openRecord(const StorageKey& key, std::span<const uint8_t> record, std::string_view binding = {});

// The bindings of the rows. Fields are separated by a zero byte, and the
// only field that could hold one comes last, so distinct rows never share a
// binding.
std::string roomRowBinding(std::string_view roomUid);                  // "rooms" 0 uid
std::string clientRowBinding(uint16_t uid, std::string_view roomUid);  // "active_clients" 0 uid 0 room_uid
std::string metadataBinding(std::string_view key);                     // "metadata" 0 key

}  // namespace ostrel::persist
