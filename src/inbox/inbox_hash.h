#pragma once
// The inbox hash: MD5 over the concatenation, in list order, of each entry's
// decimal fromUid followed by its encryptedKey text, as 32 lowercase hex
// digits. Clients compute the same value over their own copy.
#include <string>
#include <vector>

#include "wire/packets.h"

namespace ostrel {

// MD5 of empty input: the hash of an empty inbox.
inline constexpr const char* kEmptyInboxHash = "d41d8cd98f00b204e9800998ecf8427e";

// Does not sort: callers keep the list sorted by fromUid.
std::string calculateInboxHash(const std::vector<wire::EncryptedSenderKeyEntry>& keys);

}  // namespace ostrel
