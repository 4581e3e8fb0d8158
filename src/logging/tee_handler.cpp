/*
 * Spreads a record over a fixed list of handlers, either at once or in two steps: a bit set chosen
 * by level, then the writes to the handlers whose bits are set.
 */
#include "logging/tee_handler.h"

#include <stdexcept>

namespace ostrel {

TeeHandler::TeeHandler(std::vector<std::shared_ptr<LogHandler>> handlers) : handlers_(std::move(handlers)) {
    // Handler i needs bit i of a 64-bit set, so index 63 is the last that can be shifted to.
    if (handlers_.size() > kMaxHandlers) throw std::invalid_argument("too many log handlers in one tee");
}

bool TeeHandler::enabled(LogLevel level) const {
    for (const auto& h : handlers_)
        if (h->enabled(level)) return true;
    return false;
}

void TeeHandler::handle(const LogRecord& record) {
    for (const auto& h : handlers_)
        if (h->enabled(record.level)) h->handle(record);
}

TeeHandler::OutputSet TeeHandler::outputsFor(LogLevel level) const {
    OutputSet set = 0;
    for (size_t i = 0; i < handlers_.size(); ++i)
        if (handlers_[i]->enabled(level)) set |= OutputSet{1} << i;
    return set;
}

void TeeHandler::handleFor(const LogRecord& record, OutputSet outputs) {
    for (size_t i = 0; i < handlers_.size(); ++i)
        if (outputs & (OutputSet{1} << i)) handlers_[i]->handle(record);
}

}  // namespace ostrel
