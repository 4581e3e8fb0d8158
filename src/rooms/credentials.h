#pragma once
// The room credential rule, shared by the join check and admission: a room
// without a password admits anyone; otherwise a valid share token presented
// exactly as sent admits, and failing that the room password decides
// (a bcrypt comparison, run wherever the caller runs it).
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "delivery/packet_sender.h"
#include "logging/logs.h"
#include "rooms/auth_backoff.h"
#include "rooms/room.h"
#include "session/handshake_entry.h"

namespace ostrel {

// Compares a password with a bcrypt hash for a client at `ip`: the result, or
// nullopt when the comparison was dropped (too many waiting).
using PasswordCheck =
    std::function<asio::awaitable<std::optional<bool>>(uint32_t ip, std::string password, std::string hash)>;

enum class CredentialVerdict {
    NoPassword,  // the room has none: nothing was checked
    Token,       // a valid share token admitted
    Password,    // the room password matched
    Refused,     // neither admitted
    Dropped,     // the password comparison was dropped; no verdict
};

asio::awaitable<CredentialVerdict> verifyRoomCredential(const Room& room, std::string token, std::string password,
                                                        uint32_t ip, const PasswordCheck& check);

// A refused room credential: the WARN, the failure counted against the
// address's back-off, and the INVALID_PASSWORD reply ("WRONG PASSWORD OR
// TOKEN") under the handshake entry's session. `beforeReply` runs just before
// the reply leaves (the caller's own clean-up, e.g. ending the handshake).
void refuseRoomCredential(Logs logs, AuthBackoff& backoff, PacketSender& sender, HandshakeEntry& e,
                          const std::string& username, const std::string& roomName, const UdpAddr& to,
                          const std::function<void()>& beforeReply);

}  // namespace ostrel
