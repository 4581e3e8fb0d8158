/*
 * Joins the entries without separators, so {7, "ab"} and {12, "cd"} are hashed as 7ab12cd and list
 * order matters.
 */
#include "inbox/inbox_hash.h"

#include "crypto/digest.h"

namespace ostrel {

std::string calculateInboxHash(const std::vector<wire::EncryptedSenderKeyEntry>& keys) {
    if (keys.empty()) return kEmptyInboxHash;
    std::string input;
    for (const auto& k : keys) {
        input += std::to_string(k.fromUid);
        input += k.encryptedKey;
    }
    return crypto::md5Hex(input);
}

}  // namespace ostrel
