#pragma once
// Admission of datagrams per source address: at most 300 in any one-second
// window that starts with an address's first datagram. The first refused
// datagram of a window logs one WARN. A registered member's datagrams that
// open under its session key are not counted here but against the member's
// own budget of the same size (Client::DatagramBudget), so members behind one
// NAT address do not share one budget and junk sent with a member's address
// cannot use up the member's.
//
// The table is split into shards by address, each with its own lock, so that
// receive workers handling different addresses rarely meet on one lock.
// Entries whose window has passed are forgotten by sweep() (run every 10 s)
// and, when a shard grows large, at once; an expired entry behaves exactly
// like a missing one.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/clock.h"
#include "common/fixed_window.h"
#include "logging/logger.h"

namespace ostrel {

class RateLimiter {
public:
    static constexpr int kLimit = 300;
    static constexpr std::chrono::seconds kWindow{1};
    static constexpr size_t kShards = 16;
    // A shard this large forgets its expired entries at once (at most once a window).
    static constexpr size_t kShardSweepThreshold = 4096;

    explicit RateLimiter(Logger& log) : log_(log) {}

    // True when the datagram from ip is refused.
    bool limited(uint32_t ip, MonoTime now);
    void sweep(MonoTime now);
    size_t size() const;
    // Datagrams refused so far.
    uint64_t refusedCount() const { return refused_.load(std::memory_order_relaxed); }

private:
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<uint32_t, FixedWindow> entries;
        MonoTime lastSweep{};
    };
    Shard& shardOf(uint32_t ip) { return shards_[(ip * 2654435761u) >> 28]; }

    Logger& log_;
    std::array<Shard, kShards> shards_;
    std::atomic<uint64_t> refused_{0};
};

}  // namespace ostrel
