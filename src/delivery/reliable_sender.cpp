#include "delivery/reliable_sender.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <algorithm>

#include "runtime/timer.h"

namespace ostrel {

// Gives back a started send's slot and removes its own entry, closing its
// slot, whichever way the send ends. It keeps the send's one transaction id.
class PendingAckCleanup {
public:
    PendingAckCleanup(ReliableSender& s, const Client* member, std::string txId,
                      std::shared_ptr<PendingAckEntry> entry)
        : s_(s), member_(member), txId_(std::move(txId)), entry_(std::move(entry)) {}
    PendingAckCleanup(const PendingAckCleanup&) = delete;
    PendingAckCleanup& operator=(const PendingAckCleanup&) = delete;
    ~PendingAckCleanup() { s_.release(member_, txId_, entry_); }
    const std::string& txId() const { return txId_; }

private:
    ReliableSender& s_;
    const Client* member_;
    std::string txId_;
    std::shared_ptr<PendingAckEntry> entry_;
};

namespace {

enum class AckWait { Acknowledged, TimedOut };

// Waits up to kAckWait for the entry's slot. A value already in the slot, or
// the entry's acked flag, ends the wait at once; a closed slot counts as
// acknowledged. The flag is read again when the timer wins, so an ACK that
// lands just as the timer fires, or between two attempts, is still seen.
asio::awaitable<AckWait> waitForAck(PendingAckEntry& entry, MonoTimer& timer) {
    namespace ex = asio::experimental;
    if (entry.acked.load()) co_return AckWait::Acknowledged;
    timer.expires_after(kAckWait);
    auto [order, recvErr, value, timerErr] =
        co_await ex::make_parallel_group(entry.ackChan.async_receive(ex::deferred), timer.async_wait(ex::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)value;
    (void)timerErr;
    if (!recvErr || recvErr == ex::error::channel_closed || entry.acked.load()) co_return AckWait::Acknowledged;
    co_return AckWait::TimedOut;
}

}  // namespace

ReliableSender::Start ReliableSender::begin(const Client* member, const std::string& txId,
                                            const std::shared_ptr<PendingAckEntry>& entry) {
    std::lock_guard lock(mu_);
    if (inFlightTotal_ >= limits_.overall) return Start::OverallFull;
    auto counted = inFlightTo_.find(member);
    if (counted != inFlightTo_.end() && counted->second >= limits_.perRecipient) return Start::RecipientFull;
    if (!pending_.try_emplace(txId, entry).second) return Start::Duplicate;
    ++inFlightTo_[member];
    ++inFlightTotal_;
    return Start::Started;
}

void ReliableSender::release(const Client* member, const std::string& txId,
                             const std::shared_ptr<PendingAckEntry>& entry) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(txId);
    // The 120 s sweep may already have taken it; never touch a later entry.
    if (it != pending_.end() && it->second == entry) {
        it->second->ackChan.close();
        pending_.erase(it);
    }
    // The slot is the send's own, whether or not the sweep took its entry.
    auto counted = inFlightTo_.find(member);
    if (counted != inFlightTo_.end() && --counted->second == 0) inFlightTo_.erase(counted);
    --inFlightTotal_;
}

asio::awaitable<bool> ReliableSender::send(std::shared_ptr<Client> member, wire::PacketType type,
                                           std::string payloadJson, std::string txId) {
    auto entry = std::make_shared<PendingAckEntry>(co_await asio::this_coro::executor);
    entry->createdAt = MonoClock::now();
    const Start started = begin(member.get(), txId, entry);
    if (started == Start::Duplicate) {
        logs_.log.warn("Attempting to send a packet with an already existing transactionID in pendingAcks.", "tx_id",
                       txId);
        co_return false;
    }
    if (started != Start::Started) {
        // Not a silence of the member's: no suspension, no STALE_PROBE.
        dropped_.fetch_add(1);
        logs_.debounced(LogLevel::Warn, "Reliable send dropped: too many in flight", "uid", member->UID, "user",
                        member->Username, "limit",
                        started == Start::RecipientFull ? limits_.perRecipient : limits_.overall);
        co_return false;
    }
    // From here on the guard holds the one copy of the transaction id.
    PendingAckCleanup cleanup(*this, member.get(), std::move(txId), entry);
    const std::string& id = cleanup.txId();

    // Serialised and sealed once; every attempt sends these same bytes.
    std::vector<uint8_t> datagram;
    {
        auto sealed = sender_.seal(member->Session, type, payloadJson, id);
        if (!sealed) {
            logs_.log.error("Error preparing encrypted packet in sendPacketReliably", "uid", member->UID, "error",
                            sealed.error());
            co_return false;
        }
        datagram = std::move(*sealed);
    }
    payloadJson = std::string();

    MonoTimer timer(co_await asio::this_coro::executor);
    for (int attempt = 1; attempt <= kReliableAttempts; ++attempt) {
        if (entry->acked.load()) co_return true;  // acknowledged between two attempts
        if (!clients_.find(member->UID)) {
            givenUp_.fetch_add(1, std::memory_order_relaxed);
            logs_.debounced(LogLevel::Warn, "ACK sending aborted, client is no longer connected.", "tx_id", id);
            co_return false;
        }
        // The receive path keeps the address current, so a retransmission
        // follows a client whose address changed.
        if (attempt > 1) retransmitted_.fetch_add(1, std::memory_order_relaxed);
        sender_.sendCounted(member->RemoteAddr.load(), datagram);
        if (co_await waitForAck(*entry, timer) == AckWait::Acknowledged) co_return true;
        logs_.debounced(LogLevel::Debug, "Timeout waiting for ACK, retrying...", "tx_id", id, "for",
                        member->Username);
    }

    givenUp_.fetch_add(1, std::memory_order_relaxed);
    suspensions_.fetch_add(1, std::memory_order_relaxed);
    const UdpAddr addr = member->RemoteAddr.load();
    logs_.log.warn(
        "DELIVERY ERROR: Client not responding. SUSPENDING all future updates until client reconnects/pings and "
        "waiting for client response.",
        "user", member->Username, "uid", member->UID, "IP", addr.ipString(), "last_tx_id", id);
    member->ListSynced.store(false);
    member->LastListSyncTime.store(MonoClock::now());
    sender_.sendStaleProbe(addr, member->UID);
    co_return false;
}

void ReliableSender::handleAck(FromMember from, std::span<const uint8_t> pkt) {
    auto ack = wire::decodeJson<wire::AckPayload>(payloadText(pkt));
    if (!ack) {
        logs_.log.warn("Invalid payload ACK", "from", from.addr, "error", ack.error());
        return;
    }
    bool known;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(ack->transactionId);
        known = it != pending_.end();
        // A full slot drops the offer: one value is enough to end the wait.
        if (known) {
            it->second->acked.store(true);
            it->second->ackChan.try_send(asio::error_code{}, true);
        }
    }
    if (known) {
        logs_.log.debug("Generic ACK received", "tx_id", ack->transactionId, "from", from.addr);
    } else {
        logs_.log.debug("Unknown or late ACK received", "tx_id", ack->transactionId, "from", from.addr);
    }
}

void ReliableSender::cleanupExpired() {
    std::vector<std::string> expired;
    {
        std::lock_guard lock(mu_);
        const auto now = MonoClock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now - it->second->createdAt > kPendingAckMaxAge) {
                expired.push_back(it->first);
                it->second->ackChan.close();
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& id : expired) {
        logs_.log.warn("Cleaning up an expired ACK transaction (no response received)", "tx_id", id);
    }
}

size_t ReliableSender::inFlight() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

size_t ReliableSender::sendsInFlight() const {
    std::lock_guard lock(mu_);
    return inFlightTotal_;
}

size_t ReliableSender::sendsInFlightTo(const Client& member) const {
    std::lock_guard lock(mu_);
    auto it = inFlightTo_.find(&member);
    return it == inFlightTo_.end() ? 0 : it->second;
}

std::vector<std::string> ReliableSender::pendingTransactionIds() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(pending_.size());
    for (const auto& [id, e] : pending_) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ostrel
