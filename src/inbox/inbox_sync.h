#pragma once
// Full synchronisation of a member's inbox: the snapshot is sent in fragments
// of two keys, each with the snapshot's version and hash.
#include <cstdint>
#include <string>
#include <vector>

#include "wire/packets.h"

namespace ostrel {

inline constexpr size_t kInboxFragmentSize = 2;

// Cuts the key list, in its order, into fragments of two keys (the last one
// holds the rest); an empty list gives one fragment with no keys. Fragment ids
// count from 0, only the last fragment is marked last, and every fragment
// carries `version` and `hash`. Transaction ids are left empty for the sender
// to fill in.
std::vector<wire::InboxSyncFragmentPayload> buildInboxSyncFragments(
    const std::vector<wire::EncryptedSenderKeyEntry>& keys, uint64_t version, const std::string& hash);

}  // namespace ostrel
