/*
 * Lets a test check what was logged, even by other threads: records are copied under a mutex,
 * looked up by message and read by attribute key, with polling for those that arrive later.
 */
#pragma once
// Test helpers: a log handler that keeps every record, attribute look-up and
// polling until a condition holds (bounded).
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace ostrel::test_support {

using namespace std::chrono_literals;

class CaptureHandler : public LogHandler {
public:
    bool enabled(LogLevel) const override { return true; }
    void handle(const LogRecord& r) override {
        std::lock_guard lock(mu_);
        records_.push_back(r);
    }
    // Matches the whole message, not a part of it, and returns copies in order of arrival, which
    // stay valid while logging goes on.
    std::vector<LogRecord> find(std::string_view message) const {
        std::lock_guard lock(mu_);
        std::vector<LogRecord> out;
        for (const auto& r : records_) {
            if (r.message == message) out.push_back(r);
        }
        return out;
    }
    std::vector<LogRecord> all() const {
        std::lock_guard lock(mu_);
        return records_;
    }

private:
    mutable std::mutex mu_;
    std::vector<LogRecord> records_;
};

// The first attribute with the key wins; the marker tells an absent key from an empty value.
inline std::string attr(const LogRecord& r, std::string_view key) {
    for (const auto& a : r.attrs) {
        if (a.key == key) return a.value;
    }
    return "<missing>";
}

template <class Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try, so a condition met during the final sleep still counts.
    return pred();
}

}  // namespace ostrel::test_support
