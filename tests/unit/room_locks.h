#pragma once
// A room's own locks, for the tests that hold one to show what waits for it,
// or try them to show that nothing holds them.
#include <shared_mutex>

#include "rooms/room.h"

namespace ostrel {

struct RoomLocksForTest {
    static std::shared_mutex& list(Room& r) { return r.listMutex_; }
    static std::shared_mutex& pending(Room& r) { return r.pendingMutex_; }
    static std::shared_mutex& tokens(Room& r) { return r.tokensMutex_; }
};

}  // namespace ostrel
