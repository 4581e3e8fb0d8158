#pragma once
// A per-sender request limit: at most N requests accepted in any span of the
// given period. The times of the last N accepted requests are kept in a ring;
// a new request is accepted when fewer than N were accepted or the oldest of
// them is at least one period old. A refused request takes no place, so a
// sender that keeps trying is accepted again one period after its N-th last
// accepted request.
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "common/clock.h"

namespace ostrel {

template <size_t N>
class RequestWindow {
    static_assert(N > 0);

public:
    bool tryAccept(MonoTime now, MonoClock::duration period) {
        std::lock_guard lock(mu_);
        if (count_ == N) {
            if (now - times_[next_] < period) return false;
        } else {
            ++count_;
        }
        times_[next_] = now;
        next_ = (next_ + 1) % N;
        return true;
    }

private:
    std::mutex mu_;  // a leaf
    std::array<MonoTime, N> times_{};
    size_t count_ = 0;
    size_t next_ = 0;  // the oldest accepted time once count_ == N
};

}  // namespace ostrel
