#pragma once
// The console's views of the live state: the tree of rooms and members, the
// users, rooms and handshakes, the clients waiting for their first member
// list, the sender-key inboxes and a room's tokens. Each view is a pure
// function of a snapshot the OperatorView took (server/operator_view.h) and
// of the time: it sorts, filters and formats, and returns the whole text.
//
// Names that clients chose are escaped (termSafe), so they can neither end a
// line nor reach the terminal as an escape sequence.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/operator_view.h"

namespace ostrel::console {

using WallTime = std::chrono::system_clock::time_point;

// Members listed in a room but not among the connected clients are counted,
// not shown.
std::string displayTree(const RoomsAndClients& s, WallTime now);
// A client whose room is not among the rooms shows N/A as its room.
std::string displayUsers(const RoomsAndClients& s, WallTime now);
std::string displayRooms(const std::vector<RoomSnapshot>& rooms, WallTime now);
std::string displayHandshakeList(const std::vector<HandshakeSnapshot>& handshakes, WallTime now);
// filter: a room UID, compared exactly; empty for every room.
std::string displayPendingClients(const std::vector<RoomSnapshot>& rooms, std::string_view filter, WallTime now);
std::string displayInboxes(const std::vector<RoomInboxesSnapshot>& rooms, std::string_view filter, WallTime now);
// room: the tokens of the room named roomUid, none when there is no such room.
std::string displayRoomTokens(const std::optional<RoomTokensSnapshot>& room, std::string_view roomUid, WallTime now);

}  // namespace ostrel::console
