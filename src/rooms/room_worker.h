#pragma once
// The room worker: the one task per room that owns the master member list.
// Membership events are posted to the room's bounded queue and applied in
// batches on a 200 ms tick: each event is announced to the members whose list
// is verified, then applied to a new copy of the list, which is sorted,
// checked for an admin, hashed, versioned and installed; the member snapshot
// for the audio relay is published with it.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "delivery/reliable_sender.h"
#include "logging/logs.h"
#include "rooms/list_sync.h"
#include "rooms/room.h"
#include "runtime/task_group.h"
#include "session/client_table.h"
#include "wire/packets.h"

namespace ostrel {

inline constexpr std::chrono::milliseconds kRoomWorkerTick{200};
// How long a worker with no event waiting sleeps before it looks again (the
// intake wakes it earlier when an event arrives).
inline constexpr std::chrono::minutes kRoomWorkerIdleWait{10};
inline constexpr int kEventsPerWakeup = 20;
inline constexpr std::chrono::seconds kAdminActivityWindow{60};

class RoomWorkers {
public:
    RoomWorkers(ClientTable& clients, ReliableSender& reliable, ListSync& sync, TaskGroup& tasks, Logs logs)
        : clients_(clients), reliable_(reliable), sync_(sync), tasks_(tasks), logs_(logs) {}

    // Starts the room's worker, once per room.
    void start(const std::shared_ptr<Room>& room);
    // Offers an event without waiting; false when the room's queue is full (or closed).
    static bool tryPost(Room& room, const ClientEvent& ev);
    // Posts an event, waiting while the room's queue is full; dropped when the
    // room was deleted meanwhile.
    static asio::awaitable<void> post(std::shared_ptr<Room> room, ClientEvent ev);
    // Sets the registered client's role and posts the change to its room.
    asio::awaitable<void> changeRole(std::shared_ptr<Room> room, uint16_t uid, int role);
    // Ends the room's worker (when the room is deleted): closes the stop signal
    // and the event queue. Events still queued are dropped, and posters waiting
    // for room in the queue are released. Safe to call more than once.
    static void stop(Room& room);

private:
    asio::awaitable<void> run(std::shared_ptr<Room> room);
    void applyBatch(const std::shared_ptr<Room>& room, const std::vector<ClientEvent>& batch);

    ClientTable& clients_;
    ReliableSender& reliable_;
    ListSync& sync_;
    TaskGroup& tasks_;
    Logs logs_;
};

// ---- batch application, free of the network -----------------------------------

// The INCREMENTAL_UPDATE event code of a membership event: 1 left, 2 role changed, 0 otherwise.
uint8_t incrementalEventCode(ClientEventType type);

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

}  // namespace ostrel
