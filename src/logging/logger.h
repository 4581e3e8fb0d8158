#pragma once
// The logger facade used by every part of the server: a record has a level, a
// message and key/value attributes in the caller's order. Values are rendered
// to plain, unquoted text when the record is built; a record that no output
// wants is never built. Messages and values may carry bytes a client chose
// (names, reasons, decode errors), so the line formatter escapes their control
// characters (see pretty_handler.h); only text wrapped in LogText::trusted()
// is written as it is. The server's handler is asynchronous (see
// async_handler.h): a log call only queues the record, and flush() waits until
// the queued records are written, for code that is about to end the process.
#include <charconv>
#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/udp_addr.h"

namespace ostrel {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view levelName(LogLevel level);

// Text made by the server itself that may carry terminal escapes on purpose
// (the listening banner's colours): written to the line without escaping.
// Never wrap text that contains anything a client sent.
class LogText {
public:
    static LogText trusted(std::string text) { return LogText(std::move(text)); }
    const std::string& text() const { return text_; }

private:
    explicit LogText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct LogAttr {
    std::string key;    // a literal of the server's code, written as it is
    std::string value;  // escaped when the line is formatted, unless trusted
    bool trusted = false;
};

struct LogRecord {
    std::chrono::system_clock::time_point time;
    LogLevel level = LogLevel::Info;
    std::string message;  // escaped when the line is formatted, unless trustedMessage
    std::vector<LogAttr> attrs;
    bool trustedMessage = false;
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual bool enabled(LogLevel level) const = 0;
    // Writes one record; failures of the output are the handler's business.
    virtual void handle(const LogRecord& record) = 0;
    // The same for a record the caller no longer needs: a handler that keeps
    // records moves it instead of copying it. Defaults to handle().
    virtual void consume(LogRecord&& record) { handle(record); }
    // Returns once the records handed over before the call are written, or
    // after a bounded wait. A synchronous handler has nothing to wait for.
    virtual void flush() {}
};

// Durations as hours, minutes and seconds with unit letters: 1m30s, 1.5s, 250ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

// ---- value rendering -------------------------------------------------------
inline std::string renderLogValue(std::string_view v) { return std::string(v); }
inline std::string renderLogValue(const std::string& v) { return v; }
inline std::string renderLogValue(const char* v) { return v ? std::string(v) : std::string(); }
inline std::string renderLogValue(bool v) { return v ? "true" : "false"; }
inline std::string renderLogValue(const Error& e) { return e.text; }
inline std::string renderLogValue(const UdpAddr& a) { return a.toString(); }
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) std::string renderLogValue(T v) { return std::to_string(v); }
template <class T>
requires std::is_enum_v<T> std::string renderLogValue(T v) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(v));
}
template <class T>
requires std::floating_point<T> std::string renderLogValue(T v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back the same
    return std::string(buf, r.ptr);
}
template <class Rep, class Period>
std::string renderLogValue(std::chrono::duration<Rep, Period> d) {
    return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

namespace detail {
inline void appendAttrs(std::vector<LogAttr>&) {}
template <class K, class V, class... Rest>
void appendAttrs(std::vector<LogAttr>& out, const K& key, const V& value, const Rest&... rest) {
    if constexpr (std::is_same_v<V, LogText>) {
        out.push_back(LogAttr{std::string(key), value.text(), true});
    } else {
        out.push_back(LogAttr{std::string(key), renderLogValue(value)});
    }
    appendAttrs(out, rest...);
}
}  // namespace detail

// Builds an attribute list from alternating keys and values.
template <class... KV>
std::vector<LogAttr> makeAttrs(const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "attributes are alternating keys and values");
    std::vector<LogAttr> attrs;
    attrs.reserve(sizeof...(KV) / 2);
    detail::appendAttrs(attrs, kv...);
    return attrs;
}

class Logger {
public:
    explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

    bool enabled(LogLevel level) const { return handler_->enabled(level); }

    // log(level, "message", "key1", value1, "key2", value2, ...)
    template <class... KV>
    void log(LogLevel level, std::string_view message, const KV&... kv) {
        if (!handler_->enabled(level)) return;
        write(level, message, makeAttrs(kv...));
    }
    // The same with a trusted message, written without escaping.
    template <class... KV>
    void log(LogLevel level, const LogText& message, const KV&... kv) {
        if (!handler_->enabled(level)) return;
        write(level, message.text(), makeAttrs(kv...), /*trustedMessage=*/true);
    }
    template <class... KV>
    void debug(std::string_view m, const KV&... kv) {
        log(LogLevel::Debug, m, kv...);
    }
    template <class... KV>
    void info(std::string_view m, const KV&... kv) {
        log(LogLevel::Info, m, kv...);
    }
    template <class... KV>
    void info(const LogText& m, const KV&... kv) {
        log(LogLevel::Info, m, kv...);
    }
    template <class... KV>
    void warn(std::string_view m, const KV&... kv) {
        log(LogLevel::Warn, m, kv...);
    }
    template <class... KV>
    void error(std::string_view m, const KV&... kv) {
        log(LogLevel::Error, m, kv...);
    }

    // Writes a record with ready attributes (checks the level again).
    void write(LogLevel level, std::string_view message, std::vector<LogAttr> attrs, bool trustedMessage = false);

    // Waits (bounded) until everything logged before the call is written; call
    // it before ending the process with _Exit or a fatal return.
    void flush() { handler_->flush(); }

    const std::shared_ptr<LogHandler>& handler() const { return handler_; }

private:
    std::shared_ptr<LogHandler> handler_;
};

}  // namespace ostrel
