#include "logging/tee_handler.h"

namespace ostrel {

TeeHandler::TeeHandler(std::vector<std::shared_ptr<LogHandler>> handlers)
    : handlers_(std::move(handlers)) {}

bool TeeHandler::enabled(LogLevel level) const {
    for (const auto& h : handlers_)
        if (h->enabled(level)) return true;
    return false;
}

void TeeHandler::handle(const LogRecord& record) {
    for (const auto& h : handlers_)
        if (h->enabled(record.level)) h->handle(record);
}

}  // namespace ostrel
