#pragma once
// The end of membership and the admin actions: departures, kicks, room
// management and roles, client time-outs and the deletion of empty rooms.
#include <asio.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/state_saver.h"
#include "delivery/packet_sender.h"
#include "inbox/inbox_service.h"
#include "logging/logs.h"
#include "rooms/room_directory.h"
#include "rooms/room_worker.h"
#include "runtime/task_group.h"
#include "session/client_table.h"
#include "session/inbound_packet.h"
#include "session/uid_manager.h"

namespace ostrel {

inline constexpr auto kKickDelay = std::chrono::milliseconds(500);

// A room noted by the empty-room scan, with the EmptySince it was noted with.
struct EmptyRoomCandidate {
    std::shared_ptr<Room> room;
    MonoTime emptySince;
};

class Membership {
public:
    Membership(ClientTable& clients, UIDManager& uids, RoomDirectory& rooms, RoomWorkers& workers,
               InboxService& inboxes, PacketSender& sender, TaskGroup& tasks, StateSaver& saver, Logs logs,
               std::chrono::seconds clientTimeout)
        : clients_(clients),
          uids_(uids),
          rooms_(rooms),
          workers_(workers),
          inboxes_(inboxes),
          sender_(sender),
          tasks_(tasks),
          saver_(saver),
          logs_(logs),
          clientTimeout_(clientTimeout) {}

    // The departure of a client: only the call that takes it out of the
    // clients table goes on, so a second departure of the same client does nothing.
    asio::awaitable<void> disconnect(uint16_t uid, std::string reason);
    void startDisconnect(uint16_t uid, std::string reason) { tasks_.spawn(disconnect(uid, std::move(reason))); }

    // Tells the client why it is removed, then departs it 500 ms later.
    void kick(uint16_t uid, const std::string& reason);

    // ROOM_MANAGEMENT from a member (pkt: the inner packet, type byte first).
    void handleRoomManagement(FromMember from, std::span<const uint8_t> pkt);

    // Departs every client silent for longer than the client time-out.
    void checkClientTimeouts();

    // Deletes rooms that stayed empty past their delete timeout.
    void checkEmptyRooms();
    // Its two phases, each callable on its own: the scan (rooms whose
    // EmptySince lies more than their timeout before now) ...
    std::vector<EmptyRoomCandidate> collectExpiredEmptyRooms(MonoTime now) const;
    // ... and the removal of each candidate that is still empty; returns the
    // number of rooms removed.
    size_t removeEmptyRooms(const std::vector<EmptyRoomCandidate>& candidates);

private:
    asio::awaitable<void> departAfterKick(uint16_t uid, std::string reason);

    ClientTable& clients_;
    UIDManager& uids_;
    RoomDirectory& rooms_;
    RoomWorkers& workers_;
    InboxService& inboxes_;
    PacketSender& sender_;
    TaskGroup& tasks_;
    StateSaver& saver_;
    Logs logs_;
    std::chrono::seconds clientTimeout_;
};

}  // namespace ostrel
