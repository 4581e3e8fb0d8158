#pragma once
// The connection attempts in progress, indexed by handshake session id, by
// UID and by the transaction id of the JOIN_ACCEPTED they wait to have
// acknowledged, so that every look-up on the receive path is one hash probe.
//
// Owns its lock. Lock order: the table's lock, then the UID allocator's lock
// (a removal releases the entry's UID under it) or the clients table's lock
// (a removal releases the entry's seat). Nothing is logged or sent under the
// lock: operations return what the caller then logs and sends.
//
// Bounds: at most Limits::perAddress entries per source address (a new one
// beyond it is refused), and at most Limits::waitingJoinRequest entries that
// still wait for their JOIN_REQUEST (a new one beyond it pushes the oldest of
// them out, passing over any whose JOIN_REQUEST is being checked). Entries that nobody completes (a flood of
// CONNECTION_REQUESTs, spoofed or not) thus never hold more than a fixed share of the UIDs, and a real client, which
// answers within a round trip, is not pushed out unless that many new attempts arrive within it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/client_table.h"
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

// The bounds of the handshake table (see above).
struct HandshakeLimits {
    int perAddress = 64;
    size_t waitingJoinRequest = 4096;
};

class HandshakeTable {
public:
    using Limits = HandshakeLimits;
    // Waiting for JOIN_REQUEST after the entry was made.
    static constexpr std::chrono::seconds kJoinRequestWait{6};
    // Waiting for the ACK before JOIN_ACCEPTED is sent again.
    static constexpr std::chrono::seconds kAckWait{3};
    // The sixth expiry of the ACK wait gives the entry up (five retransmissions).
    static constexpr int kMaxAckExpiries = 6;

    HandshakeTable(UIDManager& uids, ClientTable& clients, Limits limits = {})
        : uids_(uids), clients_(clients), limits_(limits) {}

    struct InsertOutcome {
        bool inserted = false;
        // The oldest entry waiting for JOIN_REQUEST, pushed out to make room
        // (its UID released); null when none was.
        std::shared_ptr<HandshakeEntry> evicted;
    };
    // Adds a new entry; refused when its source address already holds
    // Limits::perAddress entries.
    InsertOutcome insert(const std::shared_ptr<HandshakeEntry>& entry);
    // Entries whose client sends from ip.
    int countFrom(uint32_t ip) const;
    const Limits& limits() const { return limits_; }
    std::shared_ptr<HandshakeEntry> findBySession(const std::string& sessionId) const;
    std::shared_ptr<HandshakeEntry> findByUid(uint16_t uid) const;
    // True when some entry waits for an ACK with this transaction id.
    bool hasTransaction(const std::string& txId) const;

    // Moves the entry under sessionId (if still there) to "waiting for the ACK"
    // with the accepted fields; the retry count and the send time start anew.
    // The entry first reserves a seat (ClientTable::reserveSeat with
    // seatLimit) unless it holds one: with none left it is left as it was.
    enum class Marked { Yes, Gone, ServerFull };
    Marked markWaitingAck(const std::string& sessionId, const AcceptedJoin& accepted, MonoTime now,
                          int64_t seatLimit);

    // Takes the entry that waits for an ACK of txId out of the table (its UID
    // and its seat pass on to the client); null when there is none.
    std::shared_ptr<HandshakeEntry> takeAcknowledged(const std::string& txId);

    // Removes exactly this entry, if the table still holds it, and releases its
    // UID and seat. An entry that someone else removed meanwhile (time-out,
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
    // Calls fn with the entries by handshake session id while the table's
    // lock is held, so that their fields are read in a consistent state (the
    // console's view). fn must not log, send or take another lock.
    void readAll(const std::function<void(const std::unordered_map<std::string, std::shared_ptr<HandshakeEntry>>&)>&
                     fn) const;

private:
    // Takes the entry out of every index.
    void eraseLocked(const std::shared_ptr<HandshakeEntry>& entry);
    // Takes it out and releases its UID and seat: the handshake is over.
    void endLocked(const std::shared_ptr<HandshakeEntry>& entry);
    void unindexTxLocked(const std::shared_ptr<HandshakeEntry>& entry);
    void unorderLocked(HandshakeEntry& entry);

    UIDManager& uids_;
    ClientTable& clients_;
    const Limits limits_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<HandshakeEntry>> bySession_;
    std::unordered_map<uint16_t, std::shared_ptr<HandshakeEntry>> byUid_;
    std::unordered_multimap<std::string, std::shared_ptr<HandshakeEntry>> byTx_;
    std::unordered_map<uint32_t, int> perAddress_;
    // Entries waiting for JOIN_REQUEST, oldest first.
    std::map<uint64_t, std::shared_ptr<HandshakeEntry>> waitingOrder_;
    uint64_t nextOrder_ = 1;
};

}  // namespace ostrel
