#include "delivery/reliable_sender.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <algorithm>

#include "runtime/timer.h"

namespace ostrel {

// Removes a send's own entry, closing its slot, whichever way the send ends.
class PendingAckCleanup {
public:
    PendingAckCleanup(ReliableSender& s, std::string txId, std::shared_ptr<PendingAckEntry> entry)
        : s_(s), txId_(std::move(txId)), entry_(std::move(entry)) {}
    PendingAckCleanup(const PendingAckCleanup&) = delete;
    PendingAckCleanup& operator=(const PendingAckCleanup&) = delete;
    ~PendingAckCleanup() { s_.release(txId_, entry_); }

private:
    ReliableSender& s_;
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

void ReliableSender::release(const std::string& txId, const std::shared_ptr<PendingAckEntry>& entry) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(txId);
    // The 120 s sweep may already have taken it; never touch a later entry.
    if (it != pending_.end() && it->second == entry) {
        it->second->ackChan.close();
        pending_.erase(it);
    }
}

asio::awaitable<bool> ReliableSender::send(std::shared_ptr<Client> member, wire::PacketType type,
                                           std::string payloadJson, std::string txId) {
    auto entry = std::make_shared<PendingAckEntry>(co_await asio::this_coro::executor);
    entry->createdAt = MonoClock::now();
    {
        std::lock_guard lock(mu_);
        if (!pending_.try_emplace(txId, entry).second) {
            logs_.log.warn("Attempting to send a packet with an already existing transactionID in pendingAcks.",
                           "tx_id", txId);
            co_return false;
        }
    }
    PendingAckCleanup cleanup(*this, txId, entry);

    // Serialised and sealed once; every attempt sends these same bytes.
    std::vector<uint8_t> datagram;
    {
        auto sealed = sender_.seal(member->Session, type, payloadJson, txId);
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
            logs_.debounced(LogLevel::Warn, "ACK sending aborted, client is no longer connected.", "tx_id", txId);
            co_return false;
        }
        // The receive path keeps the address current, so a retransmission
        // follows a client whose address changed.
        sender_.sendCounted(member->RemoteAddr.load(), datagram);
        if (co_await waitForAck(*entry, timer) == AckWait::Acknowledged) co_return true;
        logs_.debounced(LogLevel::Debug, "Timeout waiting for ACK, retrying...", "tx_id", txId, "for",
                        member->Username);
    }

    const UdpAddr addr = member->RemoteAddr.load();
    logs_.log.warn(
        "DELIVERY ERROR: Client not responding. SUSPENDING all future updates until client reconnects/pings and "
        "waiting for client response.",
        "user", member->Username, "uid", member->UID, "IP", addr.ipString(), "last_tx_id", txId);
    member->ListSynced.store(false);
    member->LastListSyncTime.store(MonoClock::now());
    sender_.sendStaleProbe(addr, member->UID);
    co_return false;
}

void ReliableSender::handleAck(const uint8_t* pkt, size_t len, const UdpAddr& from) {
    auto ack = wire::decodeJson<wire::AckPayload>(asText(pkt + 1, len - 1));
    if (!ack) {
        logs_.log.warn("Invalid payload ACK", "from", from, "error", ack.error());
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
        logs_.log.debug("Generic ACK received", "tx_id", ack->transactionId, "from", from);
    } else {
        logs_.log.debug("Unknown or late ACK received", "tx_id", ack->transactionId, "from", from);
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

std::vector<std::string> ReliableSender::pendingTransactionIds() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(pending_.size());
    for (const auto& [id, e] : pending_) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ostrel
