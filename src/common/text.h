#pragma once
// Small text helpers shared by every layer: white-space trimming and views of
// datagram bytes as text and back (one place for the pointer casts).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel {

// Removes white space (ASCII and the Unicode White_Space characters, given as
// UTF-8) from both ends.
std::string_view trimSpace(std::string_view s);

// Equal when the texts differ at most in the letter case of ASCII letters.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

// The bytes as text, without copying.
std::string_view asText(const uint8_t* data, size_t len);
// The text as bytes, without copying.
std::span<const uint8_t> asBytes(std::string_view text);

}  // namespace ostrel
