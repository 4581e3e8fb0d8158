// Handshake completion (step 3/3): the client's ACK of JOIN_ACCEPTED, clear or
// under the handshake key, turns the entry into a connected client; the
// once-a-second check retransmits unacknowledged JOIN_ACCEPTED packets and
// removes entries whose client fell silent.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "handshake/handshake_entry.h"
#include "handshake/handshake_registry.h"
#include "server/server.h"

namespace ostrel {

namespace {
using namespace std::chrono_literals;

// Waiting for JOIN_REQUEST after the entry was made.
constexpr auto kJoinRequestWait = 6s;
// Waiting for the ACK before JOIN_ACCEPTED is sent again.
constexpr auto kAckWait = 3s;
// The sixth expiry of the ACK wait gives the entry up (five retransmissions).
constexpr int kMaxAckExpiries = 6;

std::string_view payloadText(const uint8_t* data, size_t len) {
    return std::string_view(reinterpret_cast<const char*>(data + 1), len - 1);
}
}  // namespace

void Server::handleIncomingAck(const uint8_t* data, size_t len, const UdpAddr& from) {
    auto ack = wire::decodeJson<wire::AckPayload>(payloadText(data, len));
    if (!ack) {
        log().warn("Invalid payload ACK, unable to route", "from", from, "error", ack.error());
        return;
    }
    bool matches = false;
    {
        std::shared_lock lock(handshakeListMutex);
        for (const auto& [id, entry] : handshakeList) {
            if (entry->CurrentTransactionID == ack->transactionId) {
                matches = true;
                break;
            }
        }
    }
    // The sender's address is not compared with the entry's: a client may
    // acknowledge from another port.
    if (matches) {
        handleHandshakeAck(data, len, from);
    } else {
        log().debug("Ignored unencrypted ACK that does not match any active handshake session", "tx_id",
                    ack->transactionId, "from", from);
    }
}

void Server::handleHandshakeAck(const uint8_t* pkt, size_t len, const UdpAddr& from) {
    auto ack = wire::decodeJson<wire::AckPayload>(payloadText(pkt, len));
    if (!ack) {
        log().warn("Invalid payload ACK", "from", from, "error", ack.error());
        return;
    }
    std::shared_ptr<HandshakeEntry> finished;
    {
        std::unique_lock lock(handshakeListMutex);
        for (auto it = handshakeList.begin(); it != handshakeList.end(); ++it) {
            if (it->second->CurrentTransactionID != ack->transactionId) continue;
            if (it->second->Status == HandshakeStatus::WaitingAck) {
                finished = it->second;
                handshakeList.erase(it);
            }
            break;
        }
    }
    if (!finished) return;
    // The UID passes to the new client; it is not released here.
    log().info("Received ACK for JOIN_ACCEPTED, finalizing connection", "uid", finished->UID, "user",
               finished->Username);
    finalizeClientConnection(std::move(finished));
}

void Server::checkHandshakeTimeouts() {
    const MonoTime now = MonoClock::now();
    // The whole walk holds the write lock: logging, sending and releasing UIDs
    // included, so no handshake work interleaves with a removal.
    std::unique_lock lock(handshakeListMutex);
    for (auto it = handshakeList.begin(); it != handshakeList.end();) {
        HandshakeEntry& e = *it->second;
        const auto waited = now - e.LastPacketSentTime;
        if (e.Status == HandshakeStatus::WaitingJoinRequest) {
            if (waited > kJoinRequestWait) {
                log().warn("Client did not send JOIN_REQUEST within the specified time, deleting the entry", "uid",
                           e.UID);
                uidManager.Release(e.UID);
                it = handshakeList.erase(it);
                continue;
            }
        } else if (waited > kAckWait) {
            ++e.Retries;
            if (e.Retries >= kMaxAckExpiries) {
                logDebounced(LogLevel::Warn, "No ACK received after maximum number of attempts, deleting entry", "uid",
                             e.UID, "status", e.Status);
                sendStaleProbe(e.ClientAddr, e.UID);
                uidManager.Release(e.UID);
                it = handshakeList.erase(it);
                continue;
            }
            e.LastPacketSentTime = now;
            log().debug("ACK timeout, retrying sending", "uid", e.UID, "retries", e.Retries);
            // A retransmission carries neither prevTransactionId nor finalUsername.
            wire::JoinAcceptedPayload again;
            again.uid = e.UID;
            again.transactionId = e.CurrentTransactionID;
            again.handshakeSessionId = e.HandshakeSessionID;
            sendEncrypted(e.Session, e.UID, e.ClientAddr, wire::PacketType::JOIN_ACCEPTED, again,
                          e.CurrentTransactionID);
        }
        ++it;
    }
}

}  // namespace ostrel
