// The control socket's request line and the escaping of text for log lines
// and terminals, on any bytes. Properties: a request that is read has a
// lower-case command and arguments without white space or control bytes; an
// error line is one line; escaped text holds no C0, DEL, C1 or format
// character (the ones that make a line read differently from what it holds),
// and is well-formed UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/text.h"
#include "control/protocol.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// True when the well-formed UTF-8 text holds a C1 control, a format character
// (category Cf) or a line or paragraph separator.
bool holdsInvisible(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? b : (b & (0x7Fu >> len));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        const bool invisible = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                               (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
                               (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xE0000 && cp <= 0xE007F);
        if (invisible) return true;
        i += len;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string escaped = ostrel::escapedText(text);
    check(ostrel::isWellFormedUtf8(escaped));
    for (char c : escaped) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    check(!holdsInvisible(escaped));

    const auto parsed = ostrel::control::parseRequestLine(text);
    if (const auto* r = std::get_if<ostrel::control::ControlRequest>(&parsed)) {
        check(!r->command.empty());
        for (char c : r->command) check(!(c >= 'A' && c <= 'Z'));
        for (const auto& a : r->args) {
            check(!a.empty());
            for (char c : a) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
        }
    } else {
        const auto& e = std::get<ostrel::control::ProtocolError>(parsed);
        const std::string line = ostrel::control::errorLine(e.code, e.message);
        check(line.find('\n') == line.size() - 1);
    }
    return 0;
}
