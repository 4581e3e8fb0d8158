/*
 * Moves each handshake through its indexes under one lock: insert files it by session, UID and
 * address, markWaitingAck switches it from the waiting order to a transaction id, and
 * takeAcknowledged lifts it out for admission. The other exits (eviction, remove, takeIfUid and a
 * sweep time-out) go through endLocked, which also gives back the UID and any seat. The helpers
 * named Locked expect the caller to hold mu_ exclusively.
 */
#include "session/handshake_table.h"

#include <mutex>

namespace ostrel {

HandshakeTable::InsertOutcome HandshakeTable::insert(const std::shared_ptr<HandshakeEntry>& entry) {
    InsertOutcome out;
    std::unique_lock lock(mu_);
    int& fromAddress = perAddress_[entry->ClientAddr.ip];
    // Refused before the eviction below, so an address at its limit cannot push out another entry.
    if (fromAddress >= limits_.perAddress) return out;
    // Counted before the eviction: if the evicted entry has the same address, the count falls from
    // n + 1 to n and stays above zero, so the map node remains.
    ++fromAddress;
    if (entry->Status == HandshakeStatus::WaitingJoinRequest) {
        if (waitingOrder_.size() >= limits_.waitingJoinRequest) {
            // The oldest entry whose JOIN_REQUEST is not being checked right
            // now (a check in flight is about to move its entry on).
            for (const auto& [order, waiting] : waitingOrder_) {
                if (!waiting->CheckInFlight.load()) {
                    out.evicted = waiting;
                    break;
                }
            }
            // out.evicted is a copy of the pointer; waiting refers into waitingOrder_, whose node
            // endLocked erases.
            if (out.evicted) endLocked(out.evicted);
        }
        entry->WaitingOrder = nextOrder_++;
        waitingOrder_.emplace(entry->WaitingOrder, entry);
    }
    bySession_[entry->HandshakeSessionID] = entry;
    byUid_[entry->UID] = entry;
    if (!entry->CurrentTransactionID.empty()) byTx_.emplace(entry->CurrentTransactionID, entry);
    out.inserted = true;
    return out;
}

int HandshakeTable::countFrom(uint32_t ip) const {
    std::shared_lock lock(mu_);
    auto it = perAddress_.find(ip);
    return it == perAddress_.end() ? 0 : it->second;
}

std::shared_ptr<HandshakeEntry> HandshakeTable::findBySession(const std::string& sessionId) const {
    std::shared_lock lock(mu_);
    auto it = bySession_.find(sessionId);
    return it == bySession_.end() ? nullptr : it->second;
}

std::shared_ptr<HandshakeEntry> HandshakeTable::findByUid(uint16_t uid) const {
    std::shared_lock lock(mu_);
    auto it = byUid_.find(uid);
    return it == byUid_.end() ? nullptr : it->second;
}

bool HandshakeTable::hasTransaction(const std::string& txId) const {
    std::shared_lock lock(mu_);
    return byTx_.find(txId) != byTx_.end();
}

void HandshakeTable::unindexTxLocked(const std::shared_ptr<HandshakeEntry>& entry) {
    auto [b, e] = byTx_.equal_range(entry->CurrentTransactionID);
    for (auto it = b; it != e; ++it) {
        // Several entries can share a transaction id, so the match is by pointer and only this
        // entry's node goes.
        if (it->second == entry) {
            byTx_.erase(it);
            return;
        }
    }
}

void HandshakeTable::unorderLocked(HandshakeEntry& entry) {
    // Numbers start at 1, so 0 marks an entry that is not in the order, and a second call does
    // nothing.
    if (entry.WaitingOrder == 0) return;
    waitingOrder_.erase(entry.WaitingOrder);
    entry.WaitingOrder = 0;
}

void HandshakeTable::eraseLocked(const std::shared_ptr<HandshakeEntry>& entry) {
    bySession_.erase(entry->HandshakeSessionID);
    auto u = byUid_.find(entry->UID);
    // A later entry may have replaced this one under the same UID; its index must stay.
    if (u != byUid_.end() && u->second == entry) byUid_.erase(u);
    unindexTxLocked(entry);
    unorderLocked(*entry);
    auto a = perAddress_.find(entry->ClientAddr.ip);
    if (a != perAddress_.end() && --a->second <= 0) perAddress_.erase(a);
}

void HandshakeTable::endLocked(const std::shared_ptr<HandshakeEntry>& entry) {
    eraseLocked(entry);
    uids_.release(entry->UID);
    if (entry->HoldsSeat) {
        entry->HoldsSeat = false;
        clients_.releaseSeat();
    }
}

HandshakeTable::Marked HandshakeTable::markWaitingAck(const std::string& sessionId, const AcceptedJoin& accepted,
                                                      MonoTime now, int64_t seatLimit) {
    std::unique_lock lock(mu_);
    auto it = bySession_.find(sessionId);
    if (it == bySession_.end()) return Marked::Gone;
    const auto& e = it->second;
    // An entry marked a second time keeps its one seat instead of reserving another.
    if (!e->HoldsSeat) {
        if (!clients_.reserveSeat(seatLimit)) return Marked::ServerFull;
        e->HoldsSeat = true;
    }
    unorderLocked(*e);
    // Must run before CurrentTransactionID changes below, as it finds the old index node by that
    // id.
    unindexTxLocked(e);
    e->Status = HandshakeStatus::WaitingAck;
    e->Username = accepted.username;
    e->RoomName = accepted.roomName;
    e->RoomPassword = accepted.credential;
    e->Retries = 0;
    e->LastPacketSentTime = now;
    e->CurrentTransactionID = accepted.transactionId;
    e->CheckedRoomUID = accepted.checkedRoomUid;
    byTx_.emplace(e->CurrentTransactionID, e);
    return Marked::Yes;
}

std::shared_ptr<HandshakeEntry> HandshakeTable::takeAcknowledged(const std::string& txId) {
    std::unique_lock lock(mu_);
    auto [b, end] = byTx_.equal_range(txId);
    for (auto it = b; it != end; ++it) {
        // insert also indexes an entry that arrives with a transaction id, so one still waiting
        // for JOIN_REQUEST can turn up here.
        if (it->second->Status != HandshakeStatus::WaitingAck) continue;
        std::shared_ptr<HandshakeEntry> entry = it->second;
        // Not endLocked: the UID is not released and HoldsSeat stays set, for the client to take
        // over. The local copy keeps the entry alive once its index nodes are gone.
        eraseLocked(entry);
        return entry;
    }
    return nullptr;
}

bool HandshakeTable::remove(const std::shared_ptr<HandshakeEntry>& entry) {
    std::unique_lock lock(mu_);
    auto it = bySession_.find(entry->HandshakeSessionID);
    if (it == bySession_.end() || it->second != entry) return false;
    endLocked(entry);
    return true;
}

std::shared_ptr<HandshakeEntry> HandshakeTable::takeIfUid(const std::string& sessionId, uint16_t uid) {
    std::unique_lock lock(mu_);
    auto it = bySession_.find(sessionId);
    if (it == bySession_.end() || it->second->UID != uid) return nullptr;
    // Copied because endLocked destroys the map node that holds this pointer.
    std::shared_ptr<HandshakeEntry> entry = it->second;
    endLocked(entry);
    return entry;
}

std::vector<HandshakeExpiry> HandshakeTable::sweep(MonoTime now) {
    std::vector<HandshakeExpiry> out;
    std::unique_lock lock(mu_);
    // Ended after the loop, because endLocked erases from the map being walked.
    std::vector<std::shared_ptr<HandshakeEntry>> gone;
    for (auto& [id, entry] : bySession_) {
        HandshakeEntry& e = *entry;
        const auto waited = now - e.LastPacketSentTime;
        if (e.Status == HandshakeStatus::WaitingJoinRequest) {
            if (waited > kJoinRequestWait) {
                out.push_back({HandshakeExpiry::Kind::JoinRequestMissing, entry, e.Retries, e.CurrentTransactionID});
                gone.push_back(entry);
            }
        } else if (waited > kAckWait) {
            ++e.Retries;
            // Counting from markWaitingAck, expiries 1 to 5 retransmit and restart the wait, and
            // the sixth ends the entry. Each needs more than 3 seconds since the last send, so
            // giving up takes over 18 seconds.
            if (e.Retries >= kMaxAckExpiries) {
                out.push_back({HandshakeExpiry::Kind::AckMissing, entry, e.Retries, e.CurrentTransactionID});
                gone.push_back(entry);
            } else {
                e.LastPacketSentTime = now;
                out.push_back({HandshakeExpiry::Kind::Retransmit, entry, e.Retries, e.CurrentTransactionID});
            }
        }
    }
    for (const auto& entry : gone) endLocked(entry);
    return out;
}

size_t HandshakeTable::size() const {
    std::shared_lock lock(mu_);
    return bySession_.size();
}

// Copies only the pointers: the entries' fields may change once the lock is released, whereas
// readAll holds it while they are read.
std::vector<std::shared_ptr<HandshakeEntry>> HandshakeTable::all() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<HandshakeEntry>> out;
    out.reserve(bySession_.size());
    for (const auto& [id, e] : bySession_) out.push_back(e);
    return out;
}

void HandshakeTable::readAll(
    const std::function<void(const std::unordered_map<std::string, std::shared_ptr<HandshakeEntry>>&)>& fn) const {
    std::shared_lock lock(mu_);
    fn(bySession_);
}

}  // namespace ostrel
