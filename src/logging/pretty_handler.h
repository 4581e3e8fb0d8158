#pragma once
// Turns a log record into one text line:
//   "YYYY-MM-DD HH:MM:SS LEVEL: message key=value key=value\n"
// with local time, the level name optionally coloured and the attribute values
// unquoted. Each line goes to the writer in a single write call.
//
// Escaping. The message and every attribute value are escaped as they are
// appended (appendEscapedText in common/text.h, which lists the escapes), so
// that text a client chose can neither end the line early, forge a second
// one, nor send escape sequences to the terminal. The level name's colours,
// the attribute keys (literals of the code) and text marked trusted
// (LogText::trusted, the listening banner) are not escaped.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logging/logger.h"

namespace ostrel {

// Destination of finished lines; called once per line with the whole line.
using LineWriter = std::function<Status(std::string_view line)>;

// Appends the local time of tp as YYYY<sep>MM<sep>DD HH:MM:SS (no fraction).
void appendLocalTime(std::string& out, std::chrono::system_clock::time_point tp, char dateSep);
// Appends the message: escaped, or as it is when the record marks it trusted.
void appendMessage(std::string& out, const LogRecord& record);
// Appends " key=value" for each attribute, values unquoted and escaped unless trusted.
void appendAttrs(std::string& out, const std::vector<LogAttr>& attrs);

class PrettyHandler : public LogHandler {
public:
    // Minimum level read anew from levelVar on every call (the console's level).
    // levelVar must outlive the handler.
    PrettyHandler(LineWriter writer, const std::atomic<int>& levelVar, bool useColor);
    // Fixed minimum level (the log file's).
    PrettyHandler(LineWriter writer, LogLevel fixedLevel, bool useColor);

    bool enabled(LogLevel level) const override;
    void handle(const LogRecord& record) override;

    // Formats and writes the record, returning the writer's result.
    Status write(const LogRecord& record);

    static std::string formatLine(const LogRecord& record, bool useColor);

private:
    LineWriter writer_;
    std::atomic<int> fixedLevel_{0};
    const std::atomic<int>* levelVar_;
    bool useColor_;
};

}  // namespace ostrel
