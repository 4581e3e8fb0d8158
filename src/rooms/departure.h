#pragma once
// Departures, kicks, roles, client time-outs and the deletion of empty rooms.
// The Server member functions are declared in server/server.h; this header
// exposes the two phases of the empty-room check so that each can be driven
// on its own.
#include <memory>
#include <string>
#include <vector>

#include "server/clock.h"

namespace ostrel {

class Server;
struct Room;

inline constexpr auto kKickDelay = std::chrono::milliseconds(500);

// A room noted by the empty-room scan, with the EmptySince it was noted with.
struct EmptyRoomCandidate {
    std::shared_ptr<Room> room;
    MonoTime emptySince;
};

// The room's delete timeout as the empty-room check applies it: a timeout of
// zero or less counts as 5 s.
std::chrono::nanoseconds effectiveDeleteTimeout(std::chrono::nanoseconds deleteTimeout);

// Phase one of the empty-room check: under the rooms registry lock (read) and
// each room's list lock (read), the rooms whose EmptySince is set and lies
// more than their delete timeout before `now`.
std::vector<EmptyRoomCandidate> collectExpiredEmptyRooms(Server& s, MonoTime now);

// Phase two: removes each candidate that is still registered and still empty
// (see departure.cpp), stops its worker and logs the deletion. Returns the
// number of rooms removed.
size_t removeEmptyRooms(Server& s, const std::vector<EmptyRoomCandidate>& candidates);

}  // namespace ostrel
