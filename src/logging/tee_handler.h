#pragma once
// Fans each record out to several handlers in order (the console, then the log
// file). A failing output never keeps the record from the others.
#include <memory>
#include <vector>

#include "logging/logger.h"

namespace ostrel {

class TeeHandler : public LogHandler {
public:
    explicit TeeHandler(std::vector<std::shared_ptr<LogHandler>> handlers);

    // True when at least one handler wants the level.
    bool enabled(LogLevel level) const override;
    // Passes the record to every handler that is enabled for its level.
    void handle(const LogRecord& record) override;

private:
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

}  // namespace ostrel
