#pragma once
// The console's views of the live state: the tree of rooms and members, the
// users, rooms and handshakes, the clients waiting for their first member
// list, the sender-key inboxes and a room's tokens. Each view reads the
// services under their locks, builds its whole text, and returns it; the
// caller writes it to the terminal after every lock is released.
//
// Locks are taken in the server's order: the rooms directory (held for the
// whole view), a room's own locks (list, waiting clients, inboxes, one inbox),
// the clients table innermost. Names that clients chose are escaped
// (termSafe), so they can neither end a line nor reach the terminal as an
// escape sequence.
#include <chrono>
#include <string>
#include <string_view>

#include "inbox/inbox_service.h"
#include "rooms/room_directory.h"
#include "session/client_table.h"
#include "session/handshake_table.h"

namespace ostrel::console {

struct ViewSources {
    const ClientTable& clients;
    const RoomDirectory& rooms;
    const HandshakeTable& handshakes;
    const InboxService& inboxes;
};

using WallTime = std::chrono::system_clock::time_point;

std::string displayTree(const ViewSources& s, WallTime now);
std::string displayUsers(const ViewSources& s, WallTime now);
std::string displayRooms(const ViewSources& s, WallTime now);
std::string displayHandshakeList(const ViewSources& s, WallTime now);
// filter: a room UID, compared exactly; empty for every room.
std::string displayPendingClients(const ViewSources& s, std::string_view filter, WallTime now);
std::string displayInboxes(const ViewSources& s, std::string_view filter, WallTime now);
std::string displayRoomTokens(const ViewSources& s, const std::string& roomUid, WallTime now);

}  // namespace ostrel::console
