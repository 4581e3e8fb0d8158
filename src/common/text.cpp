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
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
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

}  // namespace ostrel
