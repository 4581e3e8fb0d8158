#pragma once
// Share tokens: making one, its display form, the key under which a room keeps
// it (the token itself is never stored) and the rule that admits it.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <cstdint>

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

// A stored share token: only the display form, never the token itself.
struct RoomToken {
    std::string Token;                             // first 6 characters followed by "..."
    std::chrono::system_clock::time_point Expiry;  // zero for a permanent token
    bool IsPermanent = false;
    // The member that asked for the invitation (its quota); 0 for a permanent token.
    uint16_t IssuerUID = 0;
    friend bool operator==(const RoomToken&, const RoomToken&) = default;
};

// A room's tokens by key (hashToken of the full token).
using TokenMap = std::map<std::string, RoomToken>;

// A fresh token: the 16 bytes of a new random version-4 UUID in URL-safe
// base64 without padding (always 22 characters).
std::string makeRoomToken();

// What the store and the log show of a token: its first 6 characters followed
// by "..." (the whole text followed by "..." when it is shorter).
std::string tokenDisplayForm(std::string_view token);

// SHA-256 of the token's bytes exactly as given, as 64 lowercase hex digits.
std::string hashToken(std::string_view token);

// The two keys a client's credential is looked up under, named once for the
// join check and admission:
// - a token presented to get in is looked up exactly as sent;
// - the invitation an admitted client came by is looked up with the white
//   space around its credential removed.
inline std::string presentedTokenKey(std::string_view token) { return hashToken(token); }
std::string invitationKeyOf(std::string_view credential);

// A freshly made token: the token itself (handed to the client once), the key
// the room stores it under and what the room stores.
struct NewToken {
    std::string token;
    std::string key;
    RoomToken stored;
};
// An invitation of `issuer`, valid for kInvitationLifetime from `now`.
NewToken newInvitation(uint16_t issuer, std::chrono::system_clock::time_point now);
// A permanent token (no expiry, no issuer).
NewToken newPermanentToken();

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

}  // namespace ostrel
