#include "rooms/tokens_util.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto/base64.h"

namespace ostrel {

std::string makeRoomToken() {
    // libsodium aborts the process itself if it cannot read the system's
    // random source; initialising it here makes the failure explicit.
    if (sodium_init() < 0) {
        std::fputs("fatal: secure random source unavailable\n", stderr);
        std::abort();
    }
    std::array<uint8_t, 16> uuid{};
    randombytes_buf(uuid.data(), uuid.size());
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // variant 10
    return crypto::base64UrlEncodeUnpadded(uuid);
}

std::string tokenDisplayForm(std::string_view token) {
    return std::string(token.substr(0, 6)) + "...";
}

}  // namespace ostrel
