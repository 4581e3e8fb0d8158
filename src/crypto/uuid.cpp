/*
 * Draws 16 random bytes, overwrites the six fixed UUID bits and renders the result as text.
 */
#include "crypto/uuid.h"

#include <sodium.h>

#include "crypto/sodium.h"

namespace ostrel::crypto {
std::string uuidToString(const std::array<uint8_t, 16>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, so 32 digits and 4 hyphens fill the 36 reserved
        // characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
}

std::array<uint8_t, 16> uuidV4FromRandom(std::array<uint8_t, 16> bytes) {
    // An input byte of 0xff becomes 0x4f here and 0xbf in the next step.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
    return bytes;
}

std::array<uint8_t, 16> newUuidV4Bytes() {
    ensureSodium();
    std::array<uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    return uuidV4FromRandom(b);
}

std::string newUuidV4() { return uuidToString(newUuidV4Bytes()); }

}  // namespace ostrel::crypto
