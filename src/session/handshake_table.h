#pragma once
// The connection attempts in progress, indexed by handshake session id, by
// UID and by the transaction id of the JOIN_ACCEPTED they wait to have
// acknowledged, so that every look-up on the receive path is one hash probe.
//
// Owns its lock. Lock order: the table's lock, then the UID allocator's lock
// (a removal releases the entry's UID under it). Nothing is logged or sent
// under the lock: operations return what the caller then logs and sends.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/handshake_entry.h"
#include "session/uid_manager.h"

namespace ostrel {

// What the time-out sweep did to one entry.
struct HandshakeExpiry {
    enum class Kind { JoinRequestMissing, AckMissing, Retransmit };
    Kind kind;
    std::shared_ptr<HandshakeEntry> entry;
    int retries = 0;            // the entry's retry count after the sweep
    std::string transactionId;  // the JOIN_ACCEPTED it waits for, as it was under the lock
};

// The fields that JOIN_ACCEPTED fixes in an entry.
struct AcceptedJoin {
    std::string username;
    std::string roomName;
    std::string credential;  // the room password, or the token that admitted the client
    std::string transactionId;
    std::string checkedRoomUid;
};

class HandshakeTable {
public:
    // Waiting for JOIN_REQUEST after the entry was made.
    static constexpr std::chrono::seconds kJoinRequestWait{6};
    // Waiting for the ACK before JOIN_ACCEPTED is sent again.
    static constexpr std::chrono::seconds kAckWait{3};
    // The sixth expiry of the ACK wait gives the entry up (five retransmissions).
    static constexpr int kMaxAckExpiries = 6;

    explicit HandshakeTable(UIDManager& uids) : uids_(uids) {}

    void insert(const std::shared_ptr<HandshakeEntry>& entry);
    std::shared_ptr<HandshakeEntry> findBySession(const std::string& sessionId) const;
    std::shared_ptr<HandshakeEntry> findByUid(uint16_t uid) const;
    // True when some entry waits for an ACK with this transaction id.
    bool hasTransaction(const std::string& txId) const;

    // Moves the entry under sessionId (if still there) to "waiting for the ACK"
    // with the accepted fields; the retry count and the send time start anew.
    void markWaitingAck(const std::string& sessionId, const AcceptedJoin& accepted, MonoTime now);

    // Takes the entry that waits for an ACK of txId out of the table (its UID
    // passes on to the client); null when there is none.
    std::shared_ptr<HandshakeEntry> takeAcknowledged(const std::string& txId);

    // Removes exactly this entry, if the table still holds it, and releases its
    // UID. An entry that someone else removed meanwhile (time-out,
    // acknowledgement) is left alone, so its UID is never released twice or
    // taken from the client it passed to.
    bool remove(const std::shared_ptr<HandshakeEntry>& entry);

    // Removes the entry under sessionId when its UID is uid, releasing the UID;
    // returns it, or null.
    std::shared_ptr<HandshakeEntry> takeIfUid(const std::string& sessionId, uint16_t uid);

    // The once-a-second check: entries silent past their wait are removed (UID
    // released) or, when waiting for an ACK, marked for a retransmission.
    std::vector<HandshakeExpiry> sweep(MonoTime now);

    size_t size() const;
    std::vector<std::shared_ptr<HandshakeEntry>> all() const;

private:
    void eraseLocked(const std::shared_ptr<HandshakeEntry>& entry);
    void unindexTxLocked(const std::shared_ptr<HandshakeEntry>& entry);

    UIDManager& uids_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<HandshakeEntry>> bySession_;
    std::unordered_map<uint16_t, std::shared_ptr<HandshakeEntry>> byUid_;
    std::unordered_multimap<std::string, std::shared_ptr<HandshakeEntry>> byTx_;
};

}  // namespace ostrel
