#pragma once
// SHA-256 and MD5 digests through OpenSSL's EVP interface, raw or as lowercase hex text.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::crypto {

// Raw SHA-256 digest (32 bytes).
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// 64 lowercase hex digits.
std::string sha256Hex(std::span<const uint8_t> data);
std::string sha256Hex(std::string_view data);

// 32 lowercase hex digits; MD5("") = "d41d8cd98f00b204e9800998ecf8427e".
std::string md5Hex(std::span<const uint8_t> data);
std::string md5Hex(std::string_view data);

// Lowercase hex text of any bytes.
std::string toHex(std::span<const uint8_t> bytes);

}  // namespace ostrel::crypto
