#pragma once
// The two log outputs every service writes through: the logger, and the
// debouncer for events that can repeat many times a second.
#include <string_view>

#include "logging/debouncer.h"
#include "logging/logger.h"

namespace ostrel {

struct Logs {
    Logger& log;
    LogDebouncer& debouncer;

    // Written at most once per 3 s per message text (see LogDebouncer).
    template <class... KV>
    void debounced(LogLevel level, std::string_view message, const KV&... kv) {
        debouncer.log(log, level, message, kv...);
    }
};

}  // namespace ostrel
