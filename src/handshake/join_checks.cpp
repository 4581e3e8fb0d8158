/*
 * Turns values sent by a joining client into a refusal text, a length verdict or a short log form,
 * without touching handshake state.
 */
#include "handshake/join_checks.h"

#include <cstdint>

#include "common/version.h"
#include "wire/json_codec.h"

namespace ostrel::handshake {

std::optional<std::string> protocolRefusal(int64_t protocol) {
    if (protocol > kProtocolVersion) {
        return "SERVER_OUTDATED: Server supports protocol: v" + std::to_string(kMinProtocolVersion) + " to v" +
               std::to_string(kProtocolVersion) + " (You have v" + std::to_string(protocol) + ")";
    }
    // Both bounds are inclusive, so a protocol equal to either limit is admitted.
    if (protocol < kMinProtocolVersion) {
        return "UPDATE_REQUIRED: Minimum protocol v" + std::to_string(kMinProtocolVersion) +
               " required (You have v" + std::to_string(protocol) + ")";
    }
    return std::nullopt;
}

// Escapes count: 250 raw bytes including ten double quotes encode to at least 260 and are refused.
bool nameTooLong(std::string_view name) {
    // A name whose raw size is past the limit cannot encode shorter.
    return name.size() > kMaxNameEncodedBytes || wire::jsonEncodedSize(name) > kMaxNameEncodedBytes;
}

std::string tokenForLog(std::string_view token) {
    size_t pos = 0;
    for (int chars = 0; pos < token.size() && chars < 6; ++chars) {
        // Steps over the lead byte, then its UTF-8 continuation bytes, so six two-byte characters
        // keep 12 bytes.
        ++pos;
        while (pos < token.size() && (static_cast<uint8_t>(token[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(token.substr(0, pos)) + "...";
}

}  // namespace ostrel::handshake
