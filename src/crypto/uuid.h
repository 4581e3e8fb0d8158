#pragma once
// Version-4 UUIDs (RFC 9562) in their 36-character lowercase text form.
#include <array>
#include <cstdint>
#include <string>

namespace ostrel::crypto {

// A fresh random UUID: 122 random bits from the secure random source, version nibble 4,
// variant bits 10. Example form: "1b4e28ba-2fa1-4d2b-a3e5-5c4f8a6f1e27".
std::string newUuidV4();
// The 16 bytes of a fresh random version-4 UUID.
std::array<uint8_t, 16> newUuidV4Bytes();
// 16 bytes already drawn from the secure random source, made a version-4 UUID
// (version nibble and variant bits set), for callers that draw them together
// with other random bytes.
std::array<uint8_t, 16> uuidV4FromRandom(std::array<uint8_t, 16> bytes);

// Text form of 16 UUID bytes, as 8-4-4-4-12 lowercase hexadecimal digits.
std::string uuidToString(const std::array<uint8_t, 16>& bytes);

}  // namespace ostrel::crypto
