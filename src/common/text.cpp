#include "common/text.h"

#include <optional>

namespace ostrel {

namespace {

// Decodes the code point that starts at s[i] (UTF-8); nullopt for a malformed sequence.
std::optional<uint32_t> decodeAt(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[n]) return std::nullopt;  // overlong form
    len = n;
    return cp;
}

bool isUnicodeSpace(uint32_t cp) {
    switch (cp) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t spaceEndingAt(std::string_view s, size_t end) {
    // A UTF-8 character is at most 4 bytes: find its first byte.
    for (size_t n = 1; n <= 4 && n <= end; ++n) {
        size_t start = end - n;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;  // continuation byte
        size_t len = 0;
        auto cp = decodeAt(s, start, len);
        return (cp && len == n && isUnicodeSpace(*cp)) ? n : 0;
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        auto cp = decodeAt(s, begin, len);
        if (!cp || !isUnicodeSpace(*cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t n = spaceEndingAt(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string_view asText(const uint8_t* data, size_t len) {
    return std::string_view(reinterpret_cast<const char*>(data), len);
}

std::span<const uint8_t> asBytes(std::string_view text) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
}

// Length of the well-formed UTF-8 sequence starting at s[i] whose first byte is
// 0x80 or above, or 0 when the bytes there are not one (RFC 3629, Table 3-7 of
// the Unicode standard: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8SequenceLength(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

// Unicode format characters (general category Cf, Unicode 15): invisible, yet
// they change how a line reads: BiDi overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) reorder what follows them, zero-width characters (U+200B-U+200D,
// U+2060, U+FEFF) hide a difference between two names, tag characters
// (U+E0001, U+E0020-U+E007F) carry hidden text; the rest of their block up to
// U+E0FFF is reserved as ignorable, so a later version's additions there are
// invisible too and are escaped with them. Also the line and paragraph
// separators U+2028 and U+2029 (categories Zl and Zp), which some viewers
// break lines at.
bool isFormatCharacter(uint32_t cp) {
    struct Range {
        uint32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    if (cp < 0xAD) return false;
    for (const Range& r : kRanges) {
        if (cp < r.first) return false;
        if (cp <= r.last) return true;
    }
    return false;
}

// The code point of the well-formed sequence of len bytes at s[i].
uint32_t codePointAt(std::string_view s, size_t i, size_t len) {
    const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
    uint32_t cp = byte(i) & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    return cp;
}

// \uXXXX for a code point of the Basic Multilingual Plane, \UXXXXXXXX above it.
void appendCodePointEscape(std::string& out, uint32_t cp) {
    const int digits = cp > 0xFFFF ? 8 : 4;
    out += digits == 8 ? "\\U" : "\\u";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}
}  // namespace

bool isWellFormedUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void appendEscapedText(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // Runs of printable ASCII other than the backslash are copied whole.
        size_t run = i;
        while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F && text[run] != '\\') ++run;
        if (run > i) {
            out.append(text.substr(i, run - i));
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c < 0x80) {  // NOLINT(bugprone-branch-clone): the rest of C0, and DEL
            appendHexByte(out, c);
            ++i;
        } else if (size_t len = utf8SequenceLength(text, i); len == 0) {
            // Not well-formed UTF-8: escaped byte by byte, like C0 above.
            appendHexByte(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {  // C1: U+0080-U+009F
            out += "\\u00";
            const auto cp = static_cast<unsigned char>(text[i + 1]);
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0xF]);
            i += 2;
        } else if (const uint32_t cp = codePointAt(text, i, len); isFormatCharacter(cp)) {
            appendCodePointEscape(out, cp);
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
}

std::string escapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedText(out, text);
    return out;
}

}  // namespace ostrel
