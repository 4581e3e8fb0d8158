/*
 * Counts datagrams per source address in sharded tables, and forgets addresses whose window has
 * passed. limited() touches one shard under its lock; sweep() and size() lock the shards one after
 * another.
 */
#include "net/rate_limiter.h"

namespace ostrel {

bool RateLimiter::limited(uint32_t ip, MonoTime now) {
    Shard& shard = shardOf(ip);
    bool warn = false;
    {
        std::lock_guard lock(shard.mu);
        // The time condition keeps a shard that stays large with live entries from being scanned
        // on every datagram.
        if (shard.entries.size() >= kShardSweepThreshold && now - shard.lastSweep > kWindow) {
            // Under traffic from very many addresses, forget expired windows at
            // once instead of waiting for the periodic sweep.
            std::erase_if(shard.entries, [&](const auto& kv) { return now - kv.second.start > kWindow; });
            shard.lastSweep = now;
        }
        const auto verdict = shard.entries[ip].admit(now, kLimit, kWindow);
        if (verdict == FixedWindow::Verdict::Admitted) return false;
        refused_.fetch_add(1, std::memory_order_relaxed);
        warn = verdict == FixedWindow::Verdict::FirstRefusal;
    }
    // Logged after the shard's lock is released, so other addresses in the shard don't wait for
    // the logger.
    if (warn) log_.warn("Rate limit exceeded", "ip", UdpAddr{ip, 0}.ipString());
    return true;
}

void RateLimiter::sweep(MonoTime now) {
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mu);
        std::erase_if(shard.entries, [&](const auto& kv) { return now - kv.second.start > kWindow; });
    }
}

size_t RateLimiter::size() const {
    size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mu);
        n += shard.entries.size();
    }
    return n;
}

}  // namespace ostrel
