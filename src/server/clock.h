#pragma once
// Monotonic time stamps stored as nanoseconds in atomics, for fields that are
// written and read by different tasks without a lock (heartbeats, sync times).
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline int64_t toNs(MonoTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline MonoTime fromNs(int64_t ns) { return MonoTime(std::chrono::nanoseconds(ns)); }

// An atomic monotonic time stamp; 0 means "zero time" (never set).
class AtomicTime {
public:
    void store(MonoTime t) { ns_.store(toNs(t), std::memory_order_relaxed); }
    void clear() { ns_.store(0, std::memory_order_relaxed); }
    bool isZero() const { return ns_.load(std::memory_order_relaxed) == 0; }
    MonoTime load() const { return fromNs(ns_.load(std::memory_order_relaxed)); }

private:
    std::atomic<int64_t> ns_{0};
};

}  // namespace ostrel
