#pragma once
// Share tokens: making one, its display form, the key under which a room keeps
// it (the token itself is never stored) and the rule that admits it.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "rooms/room.h"

namespace ostrel {

inline constexpr auto kInvitationLifetime = std::chrono::hours(1);

// A fresh token: the 16 bytes of a new random version-4 UUID in URL-safe
// base64 without padding (always 22 characters).
std::string makeRoomToken();

// What the store and the log show of a token: its first 6 characters followed
// by "..." (the whole text followed by "..." when it is shorter).
std::string tokenDisplayForm(std::string_view token);

// SHA-256 of the token's bytes exactly as given, as 64 lowercase hex digits.
std::string hashToken(std::string_view token);

// A stored token admits while it is permanent or not yet expired.
bool tokenStillValid(const RoomToken& t, std::chrono::system_clock::time_point now);

// Whether the room holds a valid token under this key (tokens lock taken here).
bool roomTokenAdmits(const Room& room, const std::string& tokenKey, std::chrono::system_clock::time_point now);

}  // namespace ostrel
