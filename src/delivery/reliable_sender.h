#pragma once
// Acknowledged delivery: a reliable send registers a pending entry under its
// transaction id, sends one prepared datagram up to six times 3 s apart to the
// member's current address and waits between attempts for the ACK router to
// signal the entry. After the sixth silence the member is suspended: its list
// counts as unsynchronised and it gets a STALE_PROBE.
//
// A waiting send costs one small entry and one timer; it holds no thread and
// no packet buffer. The pending table is owned here, with its lock (a leaf).
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "delivery/packet_sender.h"
#include "logging/logs.h"
#include "runtime/task_group.h"
#include "session/client.h"
#include "session/client_table.h"

namespace ostrel {

inline constexpr int kReliableAttempts = 6;
inline constexpr std::chrono::seconds kAckWait{3};
inline constexpr std::chrono::seconds kPendingAckMaxAge{120};

// One reliable send waiting for its ACK. Offering to and closing ackChan
// happen only under the sender's lock, so an offer never meets a closed slot.
struct PendingAckEntry {
    using AckChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    explicit PendingAckEntry(const asio::any_io_executor& ex) : ackChan(ex, 1) {}
    // One slot: the ACK router puts true into it; closing it also releases the sender.
    AckChannel ackChan;
    // Set by the ACK router as well. The channel refuses an offer for a moment
    // after a wait on it was cancelled by the time-out (between two attempts);
    // the flag keeps such an ACK, and the send reads it before and after each wait.
    std::atomic<bool> acked{false};
    MonoTime createdAt;
};

class ReliableSender {
public:
    ReliableSender(ClientTable& clients, PacketSender& sender, TaskGroup& tasks, Logs logs)
        : clients_(clients), sender_(sender), tasks_(tasks), logs_(logs) {}

    // Sends one encrypted packet and waits for its ACK; true when acknowledged.
    asio::awaitable<bool> send(std::shared_ptr<Client> member, wire::PacketType type, std::string payloadJson,
                               std::string txId);
    template <class P>
    asio::awaitable<bool> send(std::shared_ptr<Client> member, wire::PacketType type, const P& payload) {
        return send(std::move(member), type, wire::toJson(payload), payload.transactionId);
    }
    // Starts a send as a task of its own and does not wait for it.
    template <class P>
    void start(std::shared_ptr<Client> member, wire::PacketType type, const P& payload) {
        tasks_.spawn(send(std::move(member), type, wire::toJson(payload), payload.transactionId));
    }

    // An encrypted ACK from a connected client: ends the wait of its send.
    void handleAck(const uint8_t* pkt, size_t len, const UdpAddr& from);
    // Removes entries older than 120 s (a send that never finished).
    void cleanupExpired();

    size_t inFlight() const;
    std::vector<std::string> pendingTransactionIds() const;

private:
    friend class PendingAckCleanup;
    void release(const std::string& txId, const std::shared_ptr<PendingAckEntry>& entry);

    ClientTable& clients_;
    PacketSender& sender_;
    TaskGroup& tasks_;
    Logs logs_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<PendingAckEntry>> pending_;
};

}  // namespace ostrel
