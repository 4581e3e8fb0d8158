#pragma once
// Base64 (RFC 4648): standard alphabet with padding, URL-safe alphabet without padding,
// and the lenient standard decoder the key agreement needs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::crypto {

// Standard alphabet, with '=' padding.
std::string base64Encode(std::span<const uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// URL-safe alphabet ('-' and '_'), no padding: 16 bytes give 22 characters.
std::string base64UrlEncodeUnpadded(std::span<const uint8_t> bytes);

// Strict standard decoding: the whole text must be canonical padded Base64.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// Lenient standard decoding: returns the bytes of every complete group of four characters
// (a final group may be padded with "=" or "==") that precedes the first character that
// is not part of valid Base64. Never fails; garbage gives the bytes decoded before it.
//   "AAAA!!!" -> 3 zero bytes, "AAAAAA" -> 3 bytes (the unfinished group gives nothing),
//   "QQ==xyz" -> "A".
std::vector<uint8_t> base64DecodeLenient(std::string_view text);
// The same, appending the decoded bytes to out (a caller that adds more bytes
// after them reserves room once).
void base64DecodeLenientAppend(std::string_view text, std::vector<uint8_t>& out);

}  // namespace ostrel::crypto
