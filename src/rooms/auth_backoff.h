#pragma once
// The five-second back-off after a refused room credential (a wrong room
// password or token): while it runs, encrypted datagrams from that address
// under an unknown UID get no STALE_PROBE.
//
// It lives with the rooms because a refused room credential is what starts
// it: admission (here) and the handshake's join check record failures, and
// the dispatcher in server/ asks whether one is active. rooms/ lies below
// handshake/ and server/, so every user includes it downwards and no folder
// needs net/ for it.
//
// Entries older than the back-off are forgotten by sweep() (run every 10 s);
// an expired entry behaves exactly like a missing one. One mutex, a leaf: no
// other lock is taken while it is held.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/clock.h"

namespace ostrel {

class AuthBackoff {
public:
    static constexpr std::chrono::seconds kBackoff{5};

    void recordFailure(uint32_t ip, MonoTime now);
    bool active(uint32_t ip, MonoTime now) const;
    void sweep(MonoTime now);
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<uint32_t, MonoTime> failures_;
};

}  // namespace ostrel
