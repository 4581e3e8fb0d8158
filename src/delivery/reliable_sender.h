#pragma once
// Acknowledged delivery: a reliable send registers a PendingAckEntry under its
// transaction id, sends one prepared datagram up to six times 3 s apart and
// waits between attempts for the ACK router to signal the entry.
//
// A waiting send costs one small entry and one timer; it holds no thread and
// no pooled packet buffer.
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>

#include "server/clock.h"

namespace ostrel {

inline constexpr int kReliableAttempts = 6;
inline constexpr std::chrono::seconds kAckWait{3};
inline constexpr std::chrono::seconds kPendingAckMaxAge{120};

// One reliable send waiting for its ACK. Lives in Server::pendingAcks under
// the transaction id; offering to and closing ackChan happen only under
// Server::pendingAcksMutex, so an offer never meets a closed slot.
struct PendingAckEntry {
    using AckChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    explicit PendingAckEntry(const asio::any_io_executor& ex) : ackChan(ex, 1) {}

    // One slot: the ACK router puts true into it; closing it also releases the sender.
    AckChannel ackChan;
    MonoTime createdAt;
};

}  // namespace ostrel
