#include "rooms/token_rules.h"

#include <array>
#include <cstdint>

#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/uuid.h"

namespace ostrel {

std::string makeRoomToken() { return crypto::base64UrlEncodeUnpadded(crypto::newUuidV4Bytes()); }

std::string tokenDisplayForm(std::string_view token) { return std::string(token.substr(0, 6)) + "..."; }

std::string hashToken(std::string_view token) { return crypto::sha256Hex(token); }

bool tokenStillValid(const RoomToken& t, std::chrono::system_clock::time_point now) {
    return t.IsPermanent || now < t.Expiry;
}

bool roomTokenAdmits(const Room& room, const std::string& tokenKey, std::chrono::system_clock::time_point now) {
    std::shared_lock lock(room.tokensMutex);
    auto it = room.Tokens.find(tokenKey);
    return it != room.Tokens.end() && tokenStillValid(it->second, now);
}

}  // namespace ostrel
