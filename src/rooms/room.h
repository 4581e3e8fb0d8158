#pragma once
// A room: its master member list with hash and version, the member snapshot
// the audio relay reads, the empty-room timer, the pending set, the share
// tokens, and the worker's queue.
//
// The room owns its locks; nothing outside this class takes them. Each
// operation below takes what it needs and releases it before returning.
// Lock order inside a room, written once here:
//     list lock  ->  pending lock  ->  tokens lock
// (an operation that holds several takes them in this order). The clients
// table's lock, the inbox service's locks and the registry look-ups of a
// ClientLookup may be taken inside any of them, never the reverse.
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "rooms/member_list.h"
#include "rooms/token_rules.h"
#include "session/client.h"
#include "wire/packets.h"

namespace ostrel {

inline constexpr size_t kRoomEventQueueCapacity = 200;

enum class ClientEventType : int { ClientJoined = 0, ClientLeft = 1, ClientRoleChanged = 2 };

// One membership change, made by the poster and applied by the room worker.
struct ClientEvent {
    ClientEventType Type = ClientEventType::ClientJoined;
    uint16_t ClientUID = 0;
    std::string Username;
    std::string PublicKey;  // empty in ClientLeft events
    int Role = 0;           // 0 in ClientLeft events
};

// The event that brings a registered client into its room's list.
inline ClientEvent joinedEvent(const Client& c) {
    return ClientEvent{ClientEventType::ClientJoined, c.UID, c.Username, c.PublicKey, c.Role.load()};
}

// The worker's inputs: the event queue and the stop signal.
struct RoomWorkerState {
    using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, ClientEvent)>;
    // (A channel of void(error_code) alone does not compile with this Asio.)
    using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    explicit RoomWorkerState(const asio::any_io_executor& ex)
        : strand(asio::make_strand(ex)), events(ex, kRoomEventQueueCapacity), done(ex, 0) {}

    // The worker's two coroutines (event intake and ticker) share its batch on this strand.
    asio::strand<asio::any_io_executor> strand;
    EventChannel events;
    // Never carries a value: closing it ends the worker.
    DoneChannel done;
};

// The empty-room timer: when the list became empty (zero: not empty, or no
// timer) and how long an empty room is kept.
struct EmptyTimer {
    MonoTime since{};
    std::chrono::nanoseconds timeout{kStandardDeleteTimeout};
};

// How a newly installed list runs the empty-room timer.
enum class EmptyRule {
    // After a batch: start the standard timer when the list became empty,
    // clear it when a member arrived in an empty room.
    Standard,
    // After a restart: a list that became empty and has no timer gets the
    // longer grace of a restored room (kRestoredEmptyRoomTimeout); nothing
    // else changes.
    Restored,
};

// What installing a list did.
struct ListChange {
    std::string hash;
    uint64_t version = 0;
    size_t size = 0;
    EmptyTimerOutcome timer;
    std::chrono::nanoseconds deleteTimeout{kStandardDeleteTimeout};  // after the change
};

class Room {
public:
    Room(std::string uid, std::string name, const asio::any_io_executor& ex)
        : UID(std::move(uid)), RoomName(std::move(name)), worker(std::make_shared<RoomWorkerState>(ex)) {}
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    const std::string UID;
    const std::string RoomName;
    // Set before the room is registered, never changed afterwards.
    std::chrono::system_clock::time_point CreationTime;
    std::string PasswordHash;
    bool IsEncrypted = true;

    // The registered members as the audio relay sees them; replaced with every
    // installed list. Read without a lock of the room.
    const std::shared_ptr<MemberSnapshotSlot> members = std::make_shared<MemberSnapshotSlot>();

    std::once_flag workerOnce;
    const std::shared_ptr<RoomWorkerState> worker;

    // ---- the member list (list lock) ------------------------------------------

    std::pair<MemberList, std::string> listAndHash() const;
    std::string listHash() const;
    uint64_t listVersion() const { return listVersion_.load(); }
    size_t listSize() const;
    bool listHasName(std::string_view username) const;

    // The one way a list is installed. Under the list lock, `edit` gets the
    // current list and returns the next one, or nullopt to keep it. A new list
    // is sorted by UID and hashed, the version advances by one, and the empty
    // timer runs under `rule`. Either way the relay's snapshot is published
    // again from the installed list through `lookup` (which runs under the
    // list lock). Used by the room worker, the restart path and tests.
    template <class Edit>
    ListChange updateList(Edit&& edit, const ClientLookup& lookup, MonoTime now,
                          EmptyRule rule = EmptyRule::Standard) {
        std::unique_lock lock(listMutex_);
        std::optional<MemberList> next = std::forward<Edit>(edit)(std::as_const(list_));
        return installLocked(std::move(next), lookup, now, rule);
    }

    // The contents of a room read back from storage, before it is registered:
    // list (version 0) and tokens; an empty list starts the restored grace.
    void restoreContents(MemberList list, TokenMap tokens, MonoTime now);

    EmptyTimer emptyTimer() const;
    // Sets the timer as given (the restart path and tests).
    void setEmptyTimer(EmptyTimer t);
    // The time the room became empty, when its timeout has passed at `now`.
    std::optional<MonoTime> expiredEmptySince(MonoTime now) const;

    // ---- the pending set (pending lock) ----------------------------------------

    void addPending(std::shared_ptr<Client> c);
    bool removePending(uint16_t uid);
    bool isPending(uint16_t uid) const;
    std::vector<std::shared_ptr<Client>> pendingClients() const;

    // ---- list and pending together (list lock, then pending lock) --------------

    // Nobody listed and nobody pending: the next joiner becomes the admin.
    bool vacant() const;
    // Whether the room may be deleted: its list is empty, its timer still
    // reads `noted`, and no pending entry is a client of this room
    // (`admittedHere`, asked under both locks).
    bool stillEmptySince(MonoTime noted, const std::function<bool(uint16_t)>& admittedHere) const;

    // ---- share tokens (tokens lock) ------------------------------------------------

    // Whether a valid token is stored under this key.
    bool tokenAdmits(const std::string& key, std::chrono::system_clock::time_point now) const;
    std::optional<RoomToken> findToken(const std::string& key) const;
    TokenMap tokens() const;
    size_t tokenCount() const;
    // A new invitation of its IssuerUID, stored as its plan says (the expired
    // invitations are removed first when the room is at its cap).
    InvitationPlan addInvitation(const std::string& key, const RoomToken& token,
                                 std::chrono::system_clock::time_point now);
    // A permanent token, stored when the room has space for one more; false at the cap.
    bool addPermanentToken(const std::string& key, const RoomToken& token,
                           std::chrono::system_clock::time_point now);
    // Stores the token as given, without rules (restart path and tests).
    void putToken(const std::string& key, const RoomToken& token);
    size_t eraseTokens(const std::vector<std::string>& keys);
    std::vector<std::string> expiredInvitationKeys(std::chrono::system_clock::time_point now) const;

    // ---- one consistent read (list lock, then tokens lock) ------------------------

    // Calls read(list, tokens) with both locks held for reading: what the
    // store saves as one row. `read` may take the clients table's or the
    // inbox service's locks, nothing of this room.
    template <class Read>
    decltype(auto) readListAndTokens(Read&& read) const {
        std::shared_lock listLock(listMutex_);
        std::shared_lock tokensLock(tokensMutex_);
        return std::forward<Read>(read)(std::as_const(list_), std::as_const(tokens_));
    }

private:
    friend struct RoomLocksForTest;

    ListChange installLocked(std::optional<MemberList> next, const ClientLookup& lookup, MonoTime now,
                             EmptyRule rule);

    mutable std::shared_mutex listMutex_;
    MemberList list_;
    std::string listHash_;  // empty until the first list is installed
    std::atomic<uint64_t> listVersion_{0};
    EmptyTimer empty_;

    mutable std::shared_mutex pendingMutex_;
    std::unordered_map<uint16_t, std::shared_ptr<Client>> pending_;

    mutable std::shared_mutex tokensMutex_;
    TokenMap tokens_;
};

}  // namespace ostrel
