#pragma once
// The logger used before the log pipeline exists (configuration errors) and for
// the one error the pipeline's set-up can report. It writes plain lines to
// standard error, synchronously (it serves the few lines before the pipeline
// exists); a closed standard error loses the line and nothing else:
//   "2026/12/15 03:20:00 ERROR Failed to load configuration file error=..."
#include <cstdio>
#include <string>

#include "logging/logger.h"

namespace ostrel {

class PlainTextHandler : public LogHandler {
public:
    // out must outlive the handler.
    PlainTextHandler(std::FILE* out, LogLevel minLevel);

    bool enabled(LogLevel level) const override;
    void handle(const LogRecord& record) override;

    // "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...\n", local time.
    static std::string formatLine(const LogRecord& record);

private:
    std::FILE* out_;
    LogLevel minLevel_;
};

// The process's fallback logger on standard error, minimum level INFO.
Logger& fallbackLogger();

}  // namespace ostrel
