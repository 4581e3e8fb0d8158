#pragma once
// A member's inbox of deposited sender keys and the pure rules that change it.
//
// The inbox hash: MD5 over the concatenation, in list order, of each entry's
// decimal fromUid followed by its encryptedKey text, as 32 lowercase hex
// digits. Clients compute the same value over their own copy.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wire/packets.h"

namespace ostrel {

// MD5 of empty input: the hash of an empty inbox.
inline constexpr const char* kEmptyInboxHash = "d41d8cd98f00b204e9800998ecf8427e";
inline constexpr size_t kInboxFragmentSize = 2;
// The longest encrypted key a member may deposit, in bytes of its JSON-encoded
// form: a key this long still fits its INBOX_ADD_NOTIFY and a sync fragment
// of two such keys fits one datagram.
inline constexpr size_t kMaxEncryptedKeyEncodedBytes = 768;

// True when a deposited key is too long to keep.
bool encryptedKeyTooLong(std::string_view key);

// One inbox's contents, copied for the state database or read back from it.
struct InboxContent {
    uint16_t OwnerUID = 0;
    uint64_t Version = 0;
    std::string Hash;
    std::vector<wire::EncryptedSenderKeyEntry> EncryptedKeys;
    friend bool operator==(const InboxContent&, const InboxContent&) = default;
};

// A number of its own for every inbox object, never given twice while the
// process runs. With the Version, which every change of the keys raises, it
// tells whether an inbox still holds what an earlier look saw, without a
// comparison of its keys (the state save's change tracking).
uint64_t newInboxSerial();

// An inbox as the change tracking sees it.
struct InboxStamp {
    uint16_t owner = 0;
    uint64_t serial = 0;
    uint64_t version = 0;
    friend bool operator==(const InboxStamp&, const InboxStamp&) = default;
};

struct Inbox {
    const uint64_t Serial = newInboxSerial();
    uint16_t OwnerUID = 0;
    uint64_t Version = 0;
    std::string Hash = kEmptyInboxHash;
    std::vector<wire::EncryptedSenderKeyEntry> EncryptedKeys;  // sorted by fromUid
    mutable std::shared_mutex inboxMutex;
};

// Does not sort: callers keep the list sorted by fromUid.
std::string calculateInboxHash(const std::vector<wire::EncryptedSenderKeyEntry>& keys);

// Puts a depositor's key into the inbox (replacing the key it held), keeps the
// list sorted by fromUid, and makes a new version with its hash; every deposit
// is a new version, also one that repeats the key held. Caller holds the
// inbox's lock.
void depositKey(Inbox& inbox, uint16_t fromUid, const std::string& encryptedKey);

// Removes the keys deposited by `gone`; when any were removed, makes a new
// version with its hash and returns true. Caller holds the inbox's lock.
bool removeKeysFrom(Inbox& inbox, uint16_t gone);

// Cuts the key list, in its order, into fragments of two keys (the last one
// holds the rest); an empty list gives one fragment with no keys. Fragment ids
// count from 0, only the last fragment is marked last, and every fragment
// carries `version` and `hash`. Transaction ids are left empty for the sender
// to fill in.
std::vector<wire::InboxSyncFragmentPayload> buildInboxSyncFragments(
    const std::vector<wire::EncryptedSenderKeyEntry>& keys, uint64_t version, const std::string& hash);

}  // namespace ostrel
