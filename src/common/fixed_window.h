#pragma once
// Counting in fixed windows: the first event opens a window of the given
// length; at most `limit` events of it are admitted. The first event after
// the window has passed opens the next one.
#include <mutex>

#include "common/clock.h"

namespace ostrel {

struct FixedWindow {
    int count = 0;
    MonoTime start{};

    enum class Verdict { Admitted, FirstRefusal, Refused };

    Verdict admit(MonoTime now, int limit, MonoClock::duration length) {
        if (count == 0 || now - start > length) {
            count = 1;
            start = now;
            return Verdict::Admitted;
        }
        ++count;
        if (count <= limit) return Verdict::Admitted;
        return count == limit + 1 ? Verdict::FirstRefusal : Verdict::Refused;
    }
};

// A FixedWindow with its own lock, for one sender whose datagrams several
// receive workers may handle at once.
class LockedWindow {
public:
    FixedWindow::Verdict admit(MonoTime now, int limit, MonoClock::duration length) {
        std::lock_guard lock(mu_);
        return window_.admit(now, limit, length);
    }

private:
    std::mutex mu_;  // a leaf
    FixedWindow window_;
};

}  // namespace ostrel
