#pragma once
// Debounced logging for events that can repeat many times a second: a message
// is written at most once per 3 seconds, and the next write of the same message
// carries "repeated" = the number of calls swallowed since the last write.
// The key is the message text exactly as passed; attributes are not part of it.
// Entries idle for more than 180 seconds are removed by cleanup().
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logging/logger.h"

namespace ostrel {

class LogDebouncer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kWindow{3};
    static constexpr std::chrono::seconds kMaxIdle{180};

    // clock defaults to the steady clock.
    explicit LogDebouncer(Clock clock = {});

    // Writes the record through logger, or swallows it when the same message
    // was written less than 3 seconds ago. The table is updated whatever the
    // logger's levels are; the attributes are only rendered for a record that
    // is written. The whole call, the write included, runs under one lock.
    template <class... KV>
    void log(Logger& logger, LogLevel level, std::string_view message, const KV&... kv) {
        std::lock_guard lock(mu_);
        int64_t repeated = 0;
        if (!admit(message, repeated)) return;
        if (!logger.enabled(level)) return;
        std::vector<LogAttr> attrs = makeAttrs(kv...);
        if (repeated > 0) attrs.push_back(LogAttr{"repeated", std::to_string(repeated)});
        logger.write(level, message, std::move(attrs));
    }

    // The same with ready attributes.
    void logAttrs(Logger& logger, LogLevel level, std::string_view message, std::vector<LogAttr> attrs);

    // Removes entries last written more than 180 seconds ago and, when any
    // were removed, logs their number at DEBUG.
    void cleanup(Logger& logger);

    size_t size() const;

private:
    struct Entry {
        std::chrono::steady_clock::time_point lastLogged;
        int64_t count = 0;  // 1 right after a write, plus one per swallowed call
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // Updates the table for one call (lock held). Returns whether the call is
    // written; repeated is set to the number of calls swallowed before it.
    bool admit(std::string_view message, int64_t& repeated);

    Clock clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
};

}  // namespace ostrel
