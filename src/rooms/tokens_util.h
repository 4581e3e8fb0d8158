#pragma once
// Share tokens: making one and its display form (hashToken: rooms/tokens_hash.h).
#include <string>
#include <string_view>

#include "rooms/tokens_hash.h"

namespace ostrel {

// A fresh token: the 16 bytes of a new random version-4 UUID in URL-safe
// base64 without padding (always 22 characters). Ends the process if the
// secure random source fails.
std::string makeRoomToken();

// What the store and the log show of a token: its first 6 characters followed
// by "..." (the whole text followed by "..." when it is shorter).
std::string tokenDisplayForm(std::string_view token);

}  // namespace ostrel
