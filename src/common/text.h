#pragma once
// Small text helpers shared by every layer: white-space trimming, views of
// datagram bytes as text and back (one place for the pointer casts), and the
// escaping that keeps client-chosen text harmless in log lines and on the
// operator's terminal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

// True when every byte belongs to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF, nothing cut off).
bool isWellFormedUtf8(std::string_view text);

// Escaping for log lines and the terminal, so that text a client chose can
// neither end the line early, forge a second one, nor send escape sequences
// to the terminal:
//   backslash          -> \\    (so that every escape below reads back unambiguously)
//   LF, CR, TAB        -> \n  \r  \t
//   other C0, DEL      -> \xHH   (two lower-case hex digits: \x00, \x1b, \x7f)
//   C1 (U+0080-U+009F) -> \u0080 ... \u009f   (some terminals act on them like ESC [)
//   format characters (Unicode category Cf: BiDi overrides such as U+202E,
//   zero-width characters, tags) and U+2028, U+2029
//                      -> \u202e, \u200b ... (\U000e0001 above U+FFFF), so that a
//   line reads as what it holds
//   a byte that does not belong to well-formed UTF-8 (stray continuation byte,
//   overlong form, surrogate, beyond U+10FFFF, cut-off sequence) -> \xHH per byte
//   anything else      -> as it is (printable ASCII and well-formed UTF-8)
// Appends text with this escaping.
void appendEscapedText(std::string& out, std::string_view text);
// The text with this escaping: for a trusted value that wraps untrusted text.
std::string escapedText(std::string_view text);

}  // namespace ostrel
