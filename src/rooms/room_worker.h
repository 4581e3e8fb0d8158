#pragma once
// The room worker: the one task per room that owns the master member list.
// Membership events are posted to the room's bounded queue and applied in
// batches on a 200 ms tick: each event is announced to the members whose list
// is verified, then applied to a new copy of the list, which is sorted,
// checked for an admin, hashed, versioned and installed.
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rooms/room.h"
#include "server/clock.h"
#include "wire/packets.h"

namespace ostrel {

class Server;
struct Client;

inline constexpr size_t kRoomEventQueueCapacity = 200;
inline constexpr std::chrono::milliseconds kRoomWorkerTick{200};
inline constexpr int kEventsPerWakeup = 20;
inline constexpr std::chrono::seconds kStandardDeleteTimeout{5};
inline constexpr std::chrono::seconds kAdminActivityWindow{60};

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

std::shared_ptr<RoomWorkerState> makeRoomWorkerState(const asio::any_io_executor& ex);

// Ends the room's worker (when the room is deleted): closes the stop signal and
// the event queue. Events still queued are dropped, and posters waiting for
// room in the queue are released. Safe to call more than once.
void stopRoomWorker(Room& room);

// The worker task of a room; started once per room by Server::startRoomWorker.
asio::awaitable<void> roomClientListWorker(Server& server, std::shared_ptr<Room> room);

// ---- batch application, free of the network -----------------------------------

// The INCREMENTAL_UPDATE event code of a membership event: 1 left, 2 role changed, 0 otherwise.
uint8_t incrementalEventCode(ClientEventType type);

// Looks a client up in the registry by UID; null when not registered.
using ClientLookup = std::function<std::shared_ptr<Client>(uint16_t)>;

struct MemberAnnouncement {
    std::shared_ptr<Client> recipient;
    uint8_t event = 0;
    wire::UserInListInfo user;
};

struct BatchOutcome {
    std::vector<wire::UserInListInfo> list;           // the new list, sorted by UID
    std::vector<MemberAnnouncement> announcements;    // in the order they are made
    std::vector<std::string> skippedRecipients;       // registered but unverified recipients, one per skip
    std::shared_ptr<Client> promoted;                 // member to make admin, or null
    std::vector<std::shared_ptr<Client>> newMembers;  // registered members this batch added
};

// Applies a batch to a copy of the current list, event by event in order:
// announce the event to every registered, verified member listed at that point,
// then apply it. Afterwards sorts by UID and, when the list is non-empty and has
// no admin (role 2), picks the lowest-UID member that is registered, verified
// and was heard from less than 60 s before `now`.
BatchOutcome applyEventBatch(const std::vector<wire::UserInListInfo>& current, const std::vector<ClientEvent>& batch,
                             const ClientLookup& lookup, MonoTime now);

enum class EmptyTimerChange { None, Started, Cleared };

struct EmptyTimerOutcome {
    EmptyTimerChange change = EmptyTimerChange::None;
    bool timeoutRestored = false;  // a longer timeout went back to the standard 5 s
};

// Runs the empty-room timer fields after a batch: starts the timer (5 s) when
// the list became empty, clears it (and restores the standard timeout) when a
// member arrived in an empty room; otherwise leaves both fields alone.
EmptyTimerOutcome updateEmptyRoomTimer(bool listEmpty, MonoTime& emptySince, std::chrono::nanoseconds& deleteTimeout,
                                       MonoTime now);

}  // namespace ostrel
