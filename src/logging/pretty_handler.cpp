/*
 * Renders a log record into a single string and passes it to the writer the handler was built
 * with. The formatting functions keep no state, so a line depends only on the record, the colour
 * flag and the local time zone. Filtering is separate: enabled() compares against a level read
 * through a pointer, and neither write() nor handle() repeats that check, so callers ask first.
 */
#include "logging/pretty_handler.h"

#include <ctime>

#include "common/text.h"

namespace ostrel {

namespace {
// Keeps the leading zero and only the last two digits: 7 gives "07". A negative v would not yield
// digits.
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
    // Flooring first drops the fraction, so 12:00:00.999 prints as 12:00:00.
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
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

// levelVar_ points into this same object, which works because the atomic member makes the handler
// non-copyable.
PrettyHandler::PrettyHandler(LineWriter writer, LogLevel fixedLevel, bool useColor)
    : writer_(std::move(writer)),
      fixedLevel_(static_cast<int>(fixedLevel)),
      levelVar_(&fixedLevel_),
      useColor_(useColor) {}

// Relies on LogLevel's numeric values rising with severity. Relaxed order suffices because no
// other data is published through the level.
bool PrettyHandler::enabled(LogLevel level) const {
    return static_cast<int>(level) >= levelVar_->load(std::memory_order_relaxed);
}

void appendMessage(std::string& out, const LogRecord& record) {
    if (record.trustedMessage) out += record.message;
    else appendEscapedText(out, record.message);
}

void appendAttrs(std::string& out, const std::vector<LogAttr>& attrs) {
    for (const auto& a : attrs) {
        out.push_back(' ');
        out += a.key;
        out.push_back('=');
        if (a.trusted) out += a.value;
        else appendEscapedText(out, a.value);
    }
}

std::string PrettyHandler::formatLine(const LogRecord& record, bool useColor) {
    // 40 is 19 for the time, 1 space, 17 for the coloured ERROR, 2 for ": " and 1 newline.
    // Escaping can lengthen the text, and the string then simply grows.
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
