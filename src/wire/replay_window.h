#pragma once
// Sliding window over the last 64 inbound sequence numbers of a session, so that every
// encrypted datagram is accepted at most once while reordering within the window is allowed.
#include <cstdint>

namespace ostrel::wire {

constexpr uint64_t kReplayWindowSize = 64;

// last: highest number accepted so far (0 at start). mask: bit i set means that the
// number last - i has been accepted (bit 0 is last itself). The caller holds the lock
// that guards both. Returns true when s is accepted (and records it).
inline bool replayCheck(uint64_t& last, uint64_t& mask, uint64_t s) {
    if (s > last) {
        const uint64_t d = s - last;
        mask = d >= kReplayWindowSize ? 0 : mask << d;
        mask |= 1;
        last = s;
        return true;
    }
    const uint64_t d = last - s;
    if (d < kReplayWindowSize && (mask & (uint64_t{1} << d)) == 0) {
        mask |= uint64_t{1} << d;
        return true;
    }
    return false;  // a repeat, or older than the window covers
}

}  // namespace ostrel::wire
