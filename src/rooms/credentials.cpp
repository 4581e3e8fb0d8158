/*
 * Decides whether a credential opens a room, trying the token before the caller-supplied password
 * comparison, and separately performs the refusal; reaching a verdict sends and records nothing,
 * so callers must act on it.
 */
#include "rooms/credentials.h"

#include "common/clock.h"
#include "crypto/uuid.h"
#include "rooms/token_rules.h"

namespace ostrel {

// Both room and check are references used across a suspension, so the caller must keep them alive
// until the result arrives.
asio::awaitable<CredentialVerdict> verifyRoomCredential(const Room& room, std::string token, std::string password,
                                                        uint32_t ip, const PasswordCheck& check) {
    if (room.PasswordHash.empty()) co_return CredentialVerdict::NoPassword;
    if (!token.empty() && room.tokenAdmits(presentedTokenKey(token), WallClock::now())) {
        co_return CredentialVerdict::Token;
    }
    const std::optional<bool> ok = co_await check(ip, std::move(password), room.PasswordHash);
    if (!ok) co_return CredentialVerdict::Dropped;
    co_return *ok ? CredentialVerdict::Password : CredentialVerdict::Refused;
}

void refuseRoomCredential(Logs logs, AuthBackoff& backoff, PacketSender& sender, HandshakeEntry& e,
                          const std::string& username, const std::string& roomName, const UdpAddr& to,
                          const std::function<void()>& beforeReply) {
    logs.log.warn("Access denied: invalid password or token", "user", username, "room", roomName);
    backoff.recordFailure(to.ip, MonoClock::now());
    logs.log.debug("Sending encrypted INVALID_PASSWORD", "to", e.ClientAddr);
    wire::ForceDisconnectPayload p;
    p.reason = "WRONG PASSWORD OR TOKEN";
    // Admission passes {} here, and calling an empty std::function would throw, hence the test.
    if (beforeReply) beforeReply();
    sender.sendEncrypted(e.Session, e.UID, to, wire::PacketType::INVALID_PASSWORD, p, crypto::newUuidV4());
}

}  // namespace ostrel
