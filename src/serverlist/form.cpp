/*
 * Turns key/value pairs into a form-encoded request body, working byte by byte, so a UTF-8
 * character comes out as one %XX group for each of its bytes.
 */
#include "serverlist/form.h"

#include <algorithm>

namespace ostrel::serverlist {

namespace {
// Plain ASCII ranges, so the result does not vary with the locale as isalnum() can.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}
}  // namespace

std::string formEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and its shifted value no
        // valid index into kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High half first: '&' is 0x26 and becomes %26.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string formEncode(FormFields fields) {
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out.push_back('&');
        out += formEscape(key);
        out.push_back('=');
        out += formEscape(value);
    }
    return out;
}

}  // namespace ostrel::serverlist
