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

// Live (unexpired) invitations one member may hold in its room. At the quota a
// new request replaces the member's oldest live invitation: the member asking
// is the one sharing a link now, so the newest link must work, and an hour-old
// link is the one most likely used already or forgotten. (Refusing instead
// would leave the client with no answer, as the protocol has no refusal.)
inline constexpr size_t kInvitationsPerMember = 10;
// Tokens one room stores, permanent ones included (~260 bytes each, so at most
// ~260 KB a room). At the cap new invitations are refused and a client
// admitted by invitation gets no permanent token of its own.
inline constexpr size_t kRoomTokenCap = 1000;

using TokenMap = std::map<std::string, RoomToken>;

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

// What a new invitation from `issuer` does to a room's store: added, put in
// place of the issuer's oldest live invitation (replaceKey), or refused (the
// room is at its cap). The caller has removed expired invitations at the cap.
struct InvitationPlan {
    enum class Action { Add, ReplaceOldest, Refuse };
    Action action = Action::Add;
    std::string replaceKey;
};
InvitationPlan planInvitation(const TokenMap& tokens, uint16_t issuer, std::chrono::system_clock::time_point now);

// Removes the expired invitations; returns how many went.
size_t removeExpiredInvitations(TokenMap& tokens, std::chrono::system_clock::time_point now);

// Makes room for one more token when the store is at its cap by removing the
// expired invitations; false when the store is still full.
bool roomForOneMoreToken(TokenMap& tokens, std::chrono::system_clock::time_point now);

// Whether the room holds a valid token under this key (tokens lock taken here).
bool roomTokenAdmits(const Room& room, const std::string& tokenKey, std::chrono::system_clock::time_point now);

}  // namespace ostrel
