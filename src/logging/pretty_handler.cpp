#include "logging/pretty_handler.h"

#include <ctime>

namespace ostrel {

namespace {
void append2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

std::string_view colouredLevel(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "\033[90mDEBUG\033[0m";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "\033[43;30mWARN\033[0m";
        case LogLevel::Error: return "\033[41;97mERROR\033[0m";
    }
    return levelName(level);
}
}  // namespace

void appendLocalTime(std::string& out, std::chrono::system_clock::time_point tp, char dateSep) {
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(tp));
    std::tm lt{};
    localtime_r(&t, &lt);
    out += std::to_string(lt.tm_year + 1900);
    out.push_back(dateSep);
    append2(out, lt.tm_mon + 1);
    out.push_back(dateSep);
    append2(out, lt.tm_mday);
    out.push_back(' ');
    append2(out, lt.tm_hour);
    out.push_back(':');
    append2(out, lt.tm_min);
    out.push_back(':');
    append2(out, lt.tm_sec);
}

PrettyHandler::PrettyHandler(LineWriter writer, const std::atomic<int>& levelVar, bool useColor)
    : writer_(std::move(writer)), levelVar_(&levelVar), useColor_(useColor) {}

PrettyHandler::PrettyHandler(LineWriter writer, LogLevel fixedLevel, bool useColor)
    : writer_(std::move(writer)),
      fixedLevel_(static_cast<int>(fixedLevel)),
      levelVar_(&fixedLevel_),
      useColor_(useColor) {}

bool PrettyHandler::enabled(LogLevel level) const {
    return static_cast<int>(level) >= levelVar_->load(std::memory_order_relaxed);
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
}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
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
        } else if (c < 0x80) {  // the rest of C0, and DEL
            appendHexByte(out, c);
            ++i;
        } else if (size_t len = utf8SequenceLength(text, i); len == 0) {
            appendHexByte(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {  // C1: U+0080-U+009F
            out += "\\u00";
            const auto cp = static_cast<unsigned char>(text[i + 1]);
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0xF]);
            i += 2;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
}

std::string escapedLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

void appendMessage(std::string& out, const LogRecord& record) {
    if (record.trustedMessage) out += record.message;
    else appendEscaped(out, record.message);
}

void appendAttrs(std::string& out, const std::vector<LogAttr>& attrs) {
    for (const auto& a : attrs) {
        out.push_back(' ');
        out += a.key;
        out.push_back('=');
        if (a.trusted) out += a.value;
        else appendEscaped(out, a.value);
    }
}

std::string PrettyHandler::formatLine(const LogRecord& record, bool useColor) {
    size_t size = 40 + record.message.size();
    for (const auto& a : record.attrs) size += 2 + a.key.size() + a.value.size();
    std::string line;
    line.reserve(size);
    appendLocalTime(line, record.time, '-');
    line.push_back(' ');
    line += useColor ? colouredLevel(record.level) : levelName(record.level);
    line += ": ";
    appendMessage(line, record);
    appendAttrs(line, record.attrs);
    line.push_back('\n');
    return line;
}

Status PrettyHandler::write(const LogRecord& record) { return writer_(formatLine(record, useColor_)); }

void PrettyHandler::handle(const LogRecord& record) {
    // A failed write cannot be reported anywhere useful; the record is dropped.
    (void)write(record);
}

}  // namespace ostrel
