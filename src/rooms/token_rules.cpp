/*
 * Makes share tokens and applies the limits on a room's token map. A new token comes back in full
 * beside its hash key and the record to store. The map functions take no lock and get the time
 * from the caller.
 */
#include "rooms/token_rules.h"

#include <array>
#include <cstdint>

#include "common/text.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/uuid.h"

namespace ostrel {

std::string makeRoomToken() { return crypto::base64UrlEncodeUnpadded(crypto::newUuidV4Bytes()); }

std::string tokenDisplayForm(std::string_view token) { return std::string(token.substr(0, 6)) + "..."; }

std::string hashToken(std::string_view token) { return crypto::sha256Hex(token); }

// "abc" and "abc " give the same key here, but different ones in presentedTokenKey.
std::string invitationKeyOf(std::string_view credential) { return hashToken(trimSpace(credential)); }

namespace {
NewToken newToken(std::chrono::system_clock::time_point expiry, bool permanent, uint16_t issuer) {
    NewToken t;
    t.token = makeRoomToken();
    t.key = hashToken(t.token);
    t.stored = RoomToken{tokenDisplayForm(t.token), expiry, permanent, issuer};
    return t;
}
}  // namespace

NewToken newInvitation(uint16_t issuer, std::chrono::system_clock::time_point now) {
    return newToken(now + kInvitationLifetime, false, issuer);
}

NewToken newPermanentToken() { return newToken({}, true, 0); }

bool tokenStillValid(const RoomToken& t, std::chrono::system_clock::time_point now) {
    // The expiry instant is excluded: an invitation made at 12:00 no longer admits at 13:00
    // exactly.
    return t.IsPermanent || now < t.Expiry;
}

InvitationPlan planInvitation(const TokenMap& tokens, uint16_t issuer, std::chrono::system_clock::time_point now) {
    InvitationPlan plan;
    size_t live = 0;
    const RoomToken* oldest = nullptr;
    for (const auto& [key, t] : tokens) {
        if (t.IsPermanent || t.IssuerUID != issuer || !tokenStillValid(t, now)) continue;
        ++live;
        // Every invitation lives equally long: the earliest expiry is the oldest.
        if (!oldest || t.Expiry < oldest->Expiry) {
            oldest = &t;
            // Noted during the scan, before the quota is known to be reached; cleared below when
            // nothing is replaced.
            plan.replaceKey = key;
        }
    }
    // Tested before the room's cap: a replacement does not grow the map, so a member with 10 live
    // invitations is served even in a full room.
    if (live >= kInvitationsPerMember) {
        plan.action = InvitationPlan::Action::ReplaceOldest;
        return plan;
    }
    plan.replaceKey.clear();
    if (tokens.size() >= kRoomTokenCap) plan.action = InvitationPlan::Action::Refuse;
    return plan;
}

size_t removeExpiredInvitations(TokenMap& tokens, std::chrono::system_clock::time_point now) {
    return std::erase_if(tokens, [now](const auto& kv) { return !tokenStillValid(kv.second, now); });
}

bool roomForOneMoreToken(TokenMap& tokens, std::chrono::system_clock::time_point now) {
    // Expired entries stay until the cap is reached. With 1000 tokens, 3 of them expired, 997
    // remain and the answer is true; with 1000 valid ones it is false.
    if (tokens.size() < kRoomTokenCap) return true;
    removeExpiredInvitations(tokens, now);
    return tokens.size() < kRoomTokenCap;
}

}  // namespace ostrel
