#pragma once
// Member-list synchronisation: the list hash shared with the clients, full
// synchronisation in fragments, hash verification, periodic checks and the
// restart of stalled synchronisations.
#include <asio.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "delivery/packet_sender.h"
#include "delivery/reliable_sender.h"
#include "logging/logs.h"
#include "rooms/member_list.h"
#include "rooms/room.h"
#include "rooms/room_directory.h"
#include "runtime/task_group.h"
#include "session/client_table.h"
#include "session/inbound_packet.h"
#include "wire/packets.h"

namespace ostrel {

inline constexpr size_t kListFragmentSize = 3;
inline constexpr auto kStalledSyncMinConnected = std::chrono::seconds(10);

// The fragments of a full synchronisation for `self`: the snapshot, with `self`
// appended (role 0) when its UID is missing, sorted by UID and cut into groups
// of three; public keys are left out when the room is not encrypted.
std::vector<std::vector<wire::UserInListInfo>> buildListSyncFragments(std::vector<wire::UserInListInfo> snapshot,
                                                                      const wire::UserInListInfo& self,
                                                                      bool roomIsEncrypted);

class ListSync {
public:
    ListSync(ClientTable& clients, RoomDirectory& rooms, PacketSender& sender, ReliableSender& reliable,
             TaskGroup& tasks, Logs logs)
        : clients_(clients), rooms_(rooms), sender_(sender), reliable_(reliable), tasks_(tasks), logs_(logs) {}

    // Sends the room's list to the client in fragments; one at a time per client.
    asio::awaitable<void> fullSync(std::shared_ptr<Client> client, std::shared_ptr<Room> room);
    void start(std::shared_ptr<Client> client, std::shared_ptr<Room> room) {
        tasks_.spawn(fullSync(std::move(client), std::move(room)));
    }

    // ListSyncHashVerification and PeriodicHashCheck from a member (pkt: the
    // inner packet, type byte first).
    void handleHashVerification(FromMember from, std::span<const uint8_t> pkt);
    void handlePeriodicCheck(FromMember from, std::span<const uint8_t> pkt);

    // Restarts the synchronisation of members that are neither synchronised
    // nor synchronising, connected for 10 s and heard from since their last try.
    void checkStalledSyncs();

private:
    ClientTable& clients_;
    RoomDirectory& rooms_;
    PacketSender& sender_;
    ReliableSender& reliable_;
    TaskGroup& tasks_;
    Logs logs_;
};

}  // namespace ostrel
