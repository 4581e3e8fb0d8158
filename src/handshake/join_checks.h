#pragma once
// The pure rules of the join check: the protocol window and the log form of a
// share token.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::handshake {

// What a client of the given protocol is told: nullopt when the protocol lies
// in the window the server admits, otherwise the FORCE_DISCONNECT reason
// ("SERVER_OUTDATED: ..." for a newer client, "UPDATE_REQUIRED: ..." for an
// older one).
std::optional<std::string> protocolRefusal(int64_t protocol);

// "abcdef..." for a long token, "abc..." for a short one; cut on a character
// boundary so that a client-chosen text never leaves half a character in the log.
std::string tokenForLog(std::string_view token);

}  // namespace ostrel::handshake
