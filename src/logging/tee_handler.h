#pragma once
// Fans each record out to several handlers in order (the console, then the log
// file). A failing output never keeps the record from the others.
//
// The choice of outputs can be made apart from the writing: outputsFor() reads
// the handlers' levels at the moment of the log call, and handleFor() writes
// the record later to the outputs chosen then. The asynchronous pipeline uses
// this, so that a level change (the console's `loglevel`) applies to records
// logged after it, not to records still waiting in its queue.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "logging/logger.h"

namespace ostrel {

class TeeHandler : public LogHandler {
public:
    // One bit per handler, bit i for handlers[i].
    using OutputSet = uint64_t;
    static constexpr size_t kMaxHandlers = 64;

    // Throws std::invalid_argument for more than kMaxHandlers handlers.
    explicit TeeHandler(std::vector<std::shared_ptr<LogHandler>> handlers);

    // True when at least one handler wants the level.
    bool enabled(LogLevel level) const override;
    // Passes the record to every handler that is enabled for its level.
    void handle(const LogRecord& record) override;

    // The handlers enabled for the level right now.
    OutputSet outputsFor(LogLevel level) const;
    // Passes the record to the handlers in the set, in order, asking none of
    // them about the level again.
    void handleFor(const LogRecord& record, OutputSet outputs);

private:
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

}  // namespace ostrel
