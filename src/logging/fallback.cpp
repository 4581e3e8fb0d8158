#include "logging/fallback.h"

#include <memory>

#include "logging/pretty_handler.h"

namespace ostrel {

PlainTextHandler::PlainTextHandler(std::FILE* out, LogLevel minLevel) : out_(out), minLevel_(minLevel) {}

bool PlainTextHandler::enabled(LogLevel level) const {
    return static_cast<int>(level) >= static_cast<int>(minLevel_);
}

std::string PlainTextHandler::formatLine(const LogRecord& record) {
    std::string line;
    appendLocalTime(line, record.time, '/');
    line.push_back(' ');
    line += levelName(record.level);
    line.push_back(' ');
    appendMessage(line, record);
    appendAttrs(line, record.attrs);
    line.push_back('\n');
    return line;
}

void PlainTextHandler::handle(const LogRecord& record) {
    std::string line = formatLine(record);
    std::fwrite(line.data(), 1, line.size(), out_);
    // A closed or failing standard error loses the line; the error flag is
    // cleared so that the next line is tried anew.
    if (std::fflush(out_) != 0 || std::ferror(out_)) std::clearerr(out_);
}

Logger& fallbackLogger() {
    // Never destroyed: it may be used from any thread until the process ends.
    static Logger* const logger = new Logger(std::make_shared<PlainTextHandler>(stderr, LogLevel::Info));
    return *logger;
}

}  // namespace ostrel
