#pragma once
// What every harness checks on the server's output, besides "no crash":
//  - a formatted log line (message and attributes, as the log file writes
//    them) holds no line break, no other C0 control or DEL (ESC among them),
//    and no C1 control: neither a code point U+0080-U+009F nor a byte that is
//    not part of well-formed UTF-8, which a terminal could read as one;
//  - a datagram handed to the transport is never longer than kMaxDatagram.
// A violation prints the offending text and aborts, so libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/datagram.h"
#include "logging/pretty_handler.h"
#include "net/transport.h"

namespace ostrel::fuzzing {

// The offset of the first byte that a terminal could act on, or npos.
inline size_t firstUnsafeByte(std::string_view line) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const size_t n = line.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x20 || b == 0x7f) return i;
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2, cp = b & 0x1fu, min = 0x80;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3, cp = b & 0x0fu, min = 0x800;
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4, cp = b & 0x07u, min = 0x10000;
        } else {
            return i;  // a stray continuation byte, or a lead byte no sequence has
        }
        if (i + len > n) return i;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3fu);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
        if (cp >= 0x80 && cp <= 0x9f) return i;  // C1
        i += len;
    }
    return std::string_view::npos;
}

// Prints what was violated and the detail, then aborts.
[[noreturn]] inline void violated(const char* what, const std::string& detail) {
    std::fprintf(stderr, "PROPERTY VIOLATED: %s: %s\n", what, detail.c_str());
    std::abort();
}

inline std::string hexOf(std::string_view text) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Formats every record as the log file would and checks the line.
class FormattingSink final : public LogHandler {
public:
    bool enabled(LogLevel) const override { return true; }
    void handle(const LogRecord& record) override {
        thread_local std::string line;
        line.clear();
        appendMessage(line, record);
        appendAttrs(line, record.attrs);
        if (firstUnsafeByte(line) != std::string_view::npos)
            violated("a log line holds a control byte (hex)", hexOf(line));
    }
};

// Sends nowhere and keeps nothing, but checks each datagram's length.
class NullTransport final : public Transport {
public:
    bool send(const UdpAddr&, std::span<const uint8_t> bytes) override {
        check(bytes.size());
        return true;
    }
    void sendBatch(std::span<OutDatagram> batch) override {
        for (auto& d : batch) {
            check(d.len);
            d.sent = true;
        }
    }
    void closeSending() override {}

private:
    static void check(size_t len) {
        if (len > kMaxDatagram) violated("a datagram longer than the limit was sent", std::to_string(len));
    }
};

}  // namespace ostrel::fuzzing
