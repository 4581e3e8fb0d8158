/*
 * Keeps one failure time per address, which a lookup compares with the current time and a sweep
 * discards once expired.
 */
#include "rooms/auth_backoff.h"

namespace ostrel {

void AuthBackoff::recordFailure(uint32_t ip, MonoTime now) {
    std::lock_guard lock(mu_);
    // A repeated failure overwrites the stored time, restarting the window.
    failures_[ip] = now;
}

bool AuthBackoff::active(uint32_t ip, MonoTime now) const {
    std::lock_guard lock(mu_);
    auto it = failures_.find(ip);
    return it != failures_.end() && now - it->second < kBackoff;
}

void AuthBackoff::sweep(MonoTime now) {
    std::lock_guard lock(mu_);
    std::erase_if(failures_, [&](const auto& kv) { return now - kv.second >= kBackoff; });
}

size_t AuthBackoff::size() const {
    std::lock_guard lock(mu_);
    return failures_.size();
}

}  // namespace ostrel
