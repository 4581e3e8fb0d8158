#pragma once
// The server's clocks. Every elapsed-time decision (time-outs, retransmissions,
// empty-room timers, token expiry) reads these instead of the standard clocks,
// so that tests can move time forward without waiting for it.
//
// They are the standard clocks plus one process-wide offset that only tests
// change (TestClock). The offset is process-wide, not per instance, because
// Asio's timers name their clock as a type and call its static now(); a timer
// on MonoClock therefore fires when the advanced time passes its expiry.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel {

namespace clock_detail {
inline std::atomic<int64_t> offsetNs{0};
// Set while a test controls time: timers then re-check the clock every
// millisecond instead of sleeping until their expiry.
inline std::atomic<bool> manual{false};
}  // namespace clock_detail

// Monotonic time: the steady clock plus the test offset.
struct MonoClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonoClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                          std::chrono::nanoseconds(clock_detail::offsetNs.load(std::memory_order_relaxed)));
    }
};
using MonoTime = MonoClock::time_point;

// Wall-clock time (token expiry, creation times): the system clock plus the
// same offset.
struct WallClock {
    static std::chrono::system_clock::time_point now() noexcept {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(clock_detail::offsetNs.load(std::memory_order_relaxed)));
    }
};

// Wait traits for timers on MonoClock: while a test controls time, a timer
// wakes at least every millisecond to see whether the clock was advanced.
struct MonoWaitTraits {
    static MonoClock::duration to_wait_duration(const MonoClock::duration& d) {
        if (clock_detail::manual.load(std::memory_order_relaxed) && d > std::chrono::milliseconds(1)) {
            return std::chrono::milliseconds(1);
        }
        return d;
    }
    static MonoClock::duration to_wait_duration(const MonoClock::time_point& t) {
        return to_wait_duration(t - MonoClock::now());
    }
};

// Test control of the clocks. Production code never calls it.
struct TestClock {
    // Moves both clocks forward; timers due by then fire within a millisecond.
    static void advance(std::chrono::nanoseconds d) {
        clock_detail::manual.store(true);
        clock_detail::offsetNs.fetch_add(d.count());
    }
    // Back to real time.
    static void reset() {
        clock_detail::offsetNs.store(0);
        clock_detail::manual.store(false);
    }
};

inline int64_t toNs(MonoTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline MonoTime fromNs(int64_t ns) {
    return MonoTime(std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(ns)));
}

// An atomic monotonic time stamp for fields written and read by different
// tasks without a lock (heartbeats, sync times); 0 means "never set".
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
