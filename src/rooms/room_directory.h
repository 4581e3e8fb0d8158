#pragma once
// The rooms by UID and by name. Owns the rooms lock; a room's own locks are
// taken inside it, the clients table's lock innermost.
//
// Names are unique: a room is created only under the write lock after the name
// was looked up, so simultaneous creators of one name end in one room.
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rooms/room.h"

namespace ostrel {

class RoomDirectory {
public:
    ~RoomDirectory();

    std::shared_ptr<Room> find(const std::string& uid) const;
    // The room named exactly `name` (byte for byte), or null.
    std::shared_ptr<Room> findByName(const std::string& name) const;

    // The room named `name`; when there is none, make() builds one, which is
    // registered. Returns the room and whether it was made by this call.
    std::pair<std::shared_ptr<Room>, bool> findOrCreate(const std::string& name,
                                                        const std::function<std::shared_ptr<Room>()>& make);
    // Registers a room (state restoration); false when its UID or name is taken.
    bool insert(const std::shared_ptr<Room>& room);

    // Removes each candidate that is still registered and for which
    // stillRemovable holds, checked under the rooms write lock. Returns the
    // rooms removed; their member snapshots are cleared.
    std::vector<std::shared_ptr<Room>> removeWhere(const std::vector<std::shared_ptr<Room>>& candidates,
                                                   const std::function<bool(const Room&)>& stillRemovable);

    std::vector<std::shared_ptr<Room>> all() const;
    // Calls fn with every room while the rooms lock is held for reading, so
    // that the set of rooms stays the same for the whole call (the console's
    // views). fn may take a room's own locks and the clients table's lock; it
    // must not log, send or call back into the directory.
    void readAll(const std::function<void(const std::vector<std::shared_ptr<Room>>&)>& fn) const;
    int32_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Room>> byUid_;
    std::unordered_map<std::string, std::shared_ptr<Room>> byName_;
    std::atomic<int32_t> count_{0};
};

}  // namespace ostrel
