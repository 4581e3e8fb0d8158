// The reliable sender, the ACK router and the sweep of stalled entries.
#include "delivery/reliable_sender.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <vector>

#include "server/server.h"

namespace ostrel {

namespace {

// Removes this send's own entry, closing its slot, whichever way the send ends.
class PendingAckCleanup {
public:
    PendingAckCleanup(Server& s, std::string txId, std::shared_ptr<PendingAckEntry> entry)
        : s_(s), txId_(std::move(txId)), entry_(std::move(entry)) {}
    PendingAckCleanup(const PendingAckCleanup&) = delete;
    PendingAckCleanup& operator=(const PendingAckCleanup&) = delete;
    ~PendingAckCleanup() {
        std::lock_guard lock(s_.pendingAcksMutex);
        auto it = s_.pendingAcks.find(txId_);
        // The 120 s sweep may already have taken it; never touch a later entry.
        if (it != s_.pendingAcks.end() && it->second == entry_) {
            it->second->ackChan.close();
            s_.pendingAcks.erase(it);
        }
    }

private:
    Server& s_;
    std::string txId_;
    std::shared_ptr<PendingAckEntry> entry_;
};

enum class AckWait { Acknowledged, TimedOut };

// Waits up to kAckWait for the entry's slot. A value already in the slot ends
// the wait at once; a closed slot counts as acknowledged. The receive and the
// timer run as one group and both results are kept, so an ACK that lands just
// as the timer fires is still seen.
asio::awaitable<AckWait> waitForAck(PendingAckEntry& entry, asio::steady_timer& timer) {
    namespace ex = asio::experimental;
    timer.expires_after(kAckWait);
    auto [order, recvErr, value, timerErr] =
        co_await ex::make_parallel_group(entry.ackChan.async_receive(ex::deferred), timer.async_wait(ex::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)value;
    (void)timerErr;
    if (!recvErr || recvErr == ex::error::channel_closed) co_return AckWait::Acknowledged;
    co_return AckWait::TimedOut;
}

}  // namespace

asio::awaitable<bool> Server::sendPacketReliably(std::shared_ptr<Client> member, wire::PacketType type,
                                                 std::string payloadJson, std::string txId) {
    auto entry = std::make_shared<PendingAckEntry>(runtime().executor());
    entry->createdAt = MonoClock::now();
    {
        std::lock_guard lock(pendingAcksMutex);
        if (!pendingAcks.try_emplace(txId, entry).second) {
            log().warn("Attempting to send a packet with an already existing transactionID in pendingAcks.", "tx_id",
                       txId);
            co_return false;
        }
    }
    PendingAckCleanup cleanup(*this, txId, entry);

    // Serialised and sealed once; every attempt sends these same bytes. The
    // pooled buffer goes back before the first wait.
    std::vector<uint8_t> datagram;
    {
        auto prepared = prepareEncryptedPacket(member->Session, type, payloadJson, false, txId);
        if (!prepared) {
            log().error("Error preparing encrypted packet in sendPacketReliably", "uid", member->UID, "error",
                        prepared.error());
            co_return false;
        }
        datagram.assign(prepared->data(), prepared->data() + prepared->size());
    }
    payloadJson = std::string();

    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 1; attempt <= kReliableAttempts; ++attempt) {
        if (!getClientByUID(member->UID)) {
            logDebounced(LogLevel::Warn, "ACK sending aborted, client is no longer connected.", "tx_id", txId);
            co_return false;
        }
        // The receive path keeps the address current, so a retransmission
        // follows a client whose address changed.
        if (sendRaw(member->RemoteAddr.load(), datagram.data(), datagram.size())) stats.countSent(datagram.size());
        if (co_await waitForAck(*entry, timer) == AckWait::Acknowledged) co_return true;
        logDebounced(LogLevel::Debug, "Timeout waiting for ACK, retrying...", "tx_id", txId, "for", member->Username);
    }

    const UdpAddr addr = member->RemoteAddr.load();
    log().warn(
        "DELIVERY ERROR: Client not responding. SUSPENDING all future updates until client reconnects/pings and "
        "waiting for client response.",
        "user", member->Username, "uid", member->UID, "IP", addr.ipString(), "last_tx_id", txId);
    member->ListSynced.store(false);
    member->LastListSyncTime.store(MonoClock::now());
    sendStaleProbe(addr, member->UID);
    co_return false;
}

void Server::handleGenericAck(const uint8_t* pkt, size_t len, const UdpAddr& from) {
    auto ack = wire::decodeJson<wire::AckPayload>(
        std::string_view(reinterpret_cast<const char*>(pkt) + 1, len > 0 ? len - 1 : 0));
    if (!ack) {
        log().warn("Invalid payload ACK", "from", from, "error", ack.error());
        return;
    }
    bool known;
    {
        std::lock_guard lock(pendingAcksMutex);
        auto it = pendingAcks.find(ack->transactionId);
        known = it != pendingAcks.end();
        // A full slot drops the offer: one value is enough to end the wait.
        if (known) it->second->ackChan.try_send(asio::error_code{}, true);
    }
    if (known) {
        log().debug("Generic ACK received", "tx_id", ack->transactionId, "from", from);
    } else {
        log().debug("Unknown or late ACK received", "tx_id", ack->transactionId, "from", from);
    }
}

void Server::cleanupExpiredAcks() {
    std::vector<std::string> expired;
    {
        std::lock_guard lock(pendingAcksMutex);
        const auto now = MonoClock::now();
        for (auto it = pendingAcks.begin(); it != pendingAcks.end();) {
            if (now - it->second->createdAt > kPendingAckMaxAge) {
                expired.push_back(it->first);
                it->second->ackChan.close();
                it = pendingAcks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& id : expired) {
        log().warn("Cleaning up an expired ACK transaction (no response received)", "tx_id", id);
    }
}

}  // namespace ostrel
