/*
 * Applies the rules for changing an inbox's key list and for cutting it up for a sync. depositKey
 * and removeKeysFrom edit the list, raise the version and then compute the hash from the result,
 * so the three move together under the caller's lock. buildInboxSyncFragments works only on the
 * list, version and hash it is given.
 */
#include "inbox/inbox_store.h"

#include <algorithm>
#include <atomic>

#include "crypto/digest.h"
#include "wire/json_codec.h"

namespace ostrel {

uint64_t newInboxSerial() {
    static std::atomic<uint64_t> next{1};
    // Relaxed order is enough: the atomic increment alone makes each number distinct, and no other
    // data is published through it.
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string calculateInboxHash(const std::vector<wire::EncryptedSenderKeyEntry>& keys) {
    if (keys.empty()) return kEmptyInboxHash;
    std::string input;
    for (const auto& k : keys) {
        input += std::to_string(k.fromUid);
        input += k.encryptedKey;
    }
    return crypto::md5Hex(input);
}

void depositKey(Inbox& inbox, uint16_t fromUid, const std::string& encryptedKey) {
    auto& keys = inbox.EncryptedKeys;
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const wire::EncryptedSenderKeyEntry& e) { return e.fromUid == fromUid; });
    if (it != keys.end()) {
        it->encryptedKey = encryptedKey;
    } else {
        keys.push_back(wire::EncryptedSenderKeyEntry{fromUid, encryptedKey});
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const wire::EncryptedSenderKeyEntry& a, const wire::EncryptedSenderKeyEntry& b) {
                         return a.fromUid < b.fromUid;
                     });
    inbox.Version += 1;
    inbox.Hash = calculateInboxHash(keys);
}

bool removeKeysFrom(Inbox& inbox, uint16_t gone) {
    const size_t dropped = std::erase_if(
        inbox.EncryptedKeys, [gone](const wire::EncryptedSenderKeyEntry& e) { return e.fromUid == gone; });
    if (dropped == 0) return false;
    inbox.Version += 1;
    inbox.Hash = calculateInboxHash(inbox.EncryptedKeys);
    return true;
}

bool encryptedKeyTooLong(std::string_view key) {
    // The raw length is tested first, so a key already over the limit is refused without working
    // out its JSON size.
    return key.size() > kMaxEncryptedKeyEncodedBytes || wire::jsonEncodedSize(key) > kMaxEncryptedKeyEncodedBytes;
}

std::vector<wire::InboxSyncFragmentPayload> buildInboxSyncFragments(
    const std::vector<wire::EncryptedSenderKeyEntry>& keys, uint64_t version, const std::string& hash) {
    std::vector<wire::InboxSyncFragmentPayload> out;
    size_t i = 0;
    // The body runs once even for an empty list, so out.back() below has an element. Five keys
    // give the ranges 0-2, 2-4 and 4-5, with ids 0, 1 and 2.
    do {
        wire::InboxSyncFragmentPayload f;
        f.fragmentId = static_cast<int64_t>(out.size());
        const size_t end = std::min(i + kInboxFragmentSize, keys.size());
        f.keys.assign(keys.begin() + static_cast<std::ptrdiff_t>(i),
                      keys.begin() + static_cast<std::ptrdiff_t>(end));
        f.fullInboxVersion = version;
        f.fullInboxHash = hash;
        out.push_back(std::move(f));
        i = end;
    } while (i < keys.size());
    out.back().isLast = true;
    return out;
}

}  // namespace ostrel
