#pragma once
// Acknowledged delivery: a reliable send registers a pending entry under its
// transaction id, sends one prepared datagram up to six times 3 s apart to the
// member's current address and waits between attempts for the ACK router to
// signal the entry. After the sixth silence the member is suspended: its list
// counts as unsynchronised and it gets a STALE_PROBE.
//
// A waiting send holds no thread; it costs its entry, its sealed datagram, a
// timer and its coroutine frames (about kReliableSendBytes). The pending table
// and the counts of sends in flight are owned here, with one lock (a leaf).
//
// Sends in flight are bounded per recipient and overall. Beyond a bound a new
// send is not started: it returns false at once, like an unacknowledged send,
// but the member is not suspended and gets no STALE_PROBE; the drop is counted
// (droppedSends) and logged through the debouncer. What a dropped notice would
// have told is repaired later: the list hash check resynchronises the member.
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "delivery/packet_sender.h"
#include "logging/logs.h"
#include "runtime/task_group.h"
#include "session/client.h"
#include "session/client_table.h"
#include "session/inbound_packet.h"

namespace ostrel {

inline constexpr int kReliableAttempts = 6;
inline constexpr std::chrono::seconds kAckWait{3};
inline constexpr std::chrono::seconds kPendingAckMaxAge{120};

// Per recipient. A member's list synchronisation and inbox synchronisation each
// keep one fragment in flight at a time; a busy room adds one INCREMENTAL_UPDATE
// per membership change, inbox and phone-call notices and a share token. A send
// lives at most 18 s (6 attempts 3 s apart), so 64 holds the member's two syncs
// plus 62 notices within 18 s, more than a busy room makes, while a member that
// stops answering holds at most 64 sends (~260 KB).
inline constexpr size_t kReliableInFlightPerRecipient = 64;
// Overall: 256 members each at their own bound at once, or 16 sends in flight
// for each of 1,000 members; at ~4 KB a send, at most ~64 MB.
inline constexpr size_t kReliableInFlightOverall = 16384;
// One send in flight, measured (glibc mallinfo2 over 1,000 waiting sends of a
// 64-byte payload, in-memory transport): ~4 KB, nearly all of it fixed cost
// that does not depend on the payload. Its parts: the task's coroutine frames
// (send() with its parameters, guard, datagram vector and timer: sizeof
// MonoTimer is 120 bytes; the attempt's wait with its parallel group and the
// allocated timer and channel operations), the task's entry in the TaskGroup
// with its cancellation signal, the PendingAckEntry (248 bytes, most of it the
// one-slot channel) with its shared_ptr block and its map node, and the
// sealed datagram (the payload and its envelope, allocated once at its exact
// size and never copied).
// The JSON text is released once sealed, and the transaction id is kept once
// in the guard (and once as the map key) rather than also in the frame.
inline constexpr size_t kReliableSendBytes = 4096;

struct ReliableLimits {
    size_t perRecipient = kReliableInFlightPerRecipient;
    size_t overall = kReliableInFlightOverall;
};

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
    ReliableSender(ClientTable& clients, PacketSender& sender, TaskGroup& tasks, Logs logs,
                   ReliableLimits limits = {})
        : clients_(clients), sender_(sender), tasks_(tasks), logs_(logs), limits_(limits) {}

    // Sends one encrypted packet and waits for its ACK; true when acknowledged.
    // False at once when a bound on sends in flight is reached.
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

    // An encrypted ACK from a member (pkt: the inner packet, type byte
    // first): ends the wait of the send it names.
    void handleAck(FromMember from, std::span<const uint8_t> pkt);
    // Removes entries older than 120 s (a send that never finished).
    void cleanupExpired();

    // Entries waiting for an ACK.
    size_t inFlight() const;
    // Sends started and not yet ended, overall and to one member.
    size_t sendsInFlight() const;
    size_t sendsInFlightTo(const Client& member) const;
    // Sends refused because a bound on sends in flight was reached.
    uint64_t droppedSends() const { return dropped_.load(); }
    // Attempts after the first, over all sends.
    uint64_t retransmissions() const { return retransmitted_.load(std::memory_order_relaxed); }
    // Started sends that ended unacknowledged: every attempt went unanswered,
    // or the recipient left meanwhile.
    uint64_t givenUp() const { return givenUp_.load(std::memory_order_relaxed); }
    // Members suspended after all six attempts of a send went unanswered.
    uint64_t suspensions() const { return suspensions_.load(std::memory_order_relaxed); }
    std::vector<std::string> pendingTransactionIds() const;

private:
    friend class PendingAckCleanup;
    enum class Start { Started, Duplicate, RecipientFull, OverallFull };
    Start begin(const Client* member, const std::string& txId, const std::shared_ptr<PendingAckEntry>& entry);
    void release(const Client* member, const std::string& txId, const std::shared_ptr<PendingAckEntry>& entry);

    ClientTable& clients_;
    PacketSender& sender_;
    TaskGroup& tasks_;
    Logs logs_;
    const ReliableLimits limits_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> retransmitted_{0};
    std::atomic<uint64_t> givenUp_{0};
    std::atomic<uint64_t> suspensions_{0};
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<PendingAckEntry>> pending_;
    // Guarded by mu_. Keyed by the client record, which each counted send keeps alive.
    std::unordered_map<const Client*, size_t> inFlightTo_;
    size_t inFlightTotal_ = 0;
};

}  // namespace ostrel
