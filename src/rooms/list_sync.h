#pragma once
// Member-list synchronisation helpers: the list hash shared with the clients,
// the snapshot of a room's list and the cutting of a list into fragments.
#include <string>
#include <utility>
#include <vector>

#include "wire/packets.h"

namespace ostrel {

struct Room;

inline constexpr size_t kListFragmentSize = 3;

// Stable sort by UID, ascending.
void sortListByUid(std::vector<wire::UserInListInfo>& list);

// Sorts the list in place by UID, then returns the MD5 (32 lowercase hex digits)
// of the concatenation, per entry, of the decimal UID, the user name bytes and
// the decimal role. Public keys are not part of the hash.
std::string calculateListHash(std::vector<wire::UserInListInfo>& list);
inline std::string calculateListHash(std::vector<wire::UserInListInfo>&& list) { return calculateListHash(list); }

// A copy of the room's master list and its hash, read under the list lock.
std::pair<std::vector<wire::UserInListInfo>, std::string> GetClientListAndHash(const Room& room);

// The fragments of a full synchronisation for `self`: the snapshot, with `self`
// appended (role 0) when its UID is missing, sorted by UID and cut into groups
// of three; public keys are left out when the room is not encrypted.
std::vector<std::vector<wire::UserInListInfo>> buildListSyncFragments(std::vector<wire::UserInListInfo> snapshot,
                                                                      const wire::UserInListInfo& self,
                                                                      bool roomIsEncrypted);

}  // namespace ostrel
