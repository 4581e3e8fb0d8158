#pragma once
// The pure rules of the join check: the protocol window, the size of names and
// the log form of a share token.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::handshake {

// What a client of the given protocol is told: nullopt when the protocol lies
// in the window the server admits, otherwise the FORCE_DISCONNECT reason
// ("SERVER_OUTDATED: ..." for a newer client, "UPDATE_REQUIRED: ..." for an
// older one).
std::optional<std::string> protocolRefusal(int64_t protocol);

// The longest user name or room name admitted, in bytes of its JSON-encoded
// form (escapes counted). Chosen so that a member-list fragment of three
// members with names this long (plus the UID a duplicate name gets appended)
// still fits one datagram.
inline constexpr size_t kMaxNameEncodedBytes = 256;

// True when a requested user name or room name is too long to admit.
bool nameTooLong(std::string_view name);

// "abcdef..." for a long token, "abc..." for a short one; cut on a character
// boundary so that a client-chosen text never leaves half a character in the log.
std::string tokenForLog(std::string_view token);

}  // namespace ostrel::handshake
