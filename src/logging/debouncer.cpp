/*
 * Limits how often the same text is logged, using one table entry per message with its last write
 * time and a call count. Under mu_, admit() either lets a call through or only counts it, and
 * cleanup() later drops idle entries.
 */
#include "logging/debouncer.h"

namespace ostrel {

LogDebouncer::LogDebouncer(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool LogDebouncer::admit(std::string_view message, int64_t& repeated) {
    auto now = clock_();
    auto it = entries_.find(message);
    if (it == entries_.end()) {
        entries_.emplace(std::string(message), Entry{now, 1});
        repeated = 0;
        return true;
    }
    Entry& e = it->second;
    // The window runs from the last write and swallowed calls do not extend it, so a steady stream
    // still gets through. For calls at 0, 1, 2 and 3 s, count reaches 3 and the last call is
    // written with repeated = 2.
    if (now - e.lastLogged < kWindow) {
        ++e.count;
        return false;
    }
    repeated = e.count > 1 ? e.count - 1 : 0;
    e.lastLogged = now;
    e.count = 1;
    return true;
}

void LogDebouncer::logAttrs(Logger& logger, LogLevel level, std::string_view message, std::vector<LogAttr> attrs) {
    std::lock_guard lock(mu_);
    int64_t repeated = 0;
    if (!admit(message, repeated)) return;
    if (repeated > 0) attrs.push_back(LogAttr{"repeated", std::to_string(repeated)});
    logger.write(level, message, std::move(attrs));
}

void LogDebouncer::cleanup(Logger& logger) {
    std::lock_guard lock(mu_);
    if (entries_.empty()) return;
    auto now = clock_();
    size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.lastLogged > kMaxIdle) {
            it = entries_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    // Goes straight to the logger: mu_ is still held, and log() or logAttrs() would lock it again.
    if (removed > 0) logger.debug("Cleaned up old entries from log debouncer", "usunięto", removed);
}

size_t LogDebouncer::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace ostrel
