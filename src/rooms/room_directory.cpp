/*
 * Keeps the rooms in two maps, by UID and by name, that change together under the exclusive lock
 * while look-ups share it. Rooms are handed out as shared pointers, so one that was found stays
 * alive after the lock is released, even if it is removed meanwhile.
 */
#include "rooms/room_directory.h"

#include <mutex>

namespace ostrel {

RoomDirectory::~RoomDirectory() {
    // A member snapshot holds the members, and each member holds its room's
    // snapshot slot: clearing the snapshots breaks that cycle.
    for (auto& [uid, room] : byUid_) room->members->clear();
}

std::shared_ptr<Room> RoomDirectory::find(const std::string& uid) const {
    std::shared_lock lock(mu_);
    auto it = byUid_.find(uid);
    return it == byUid_.end() ? nullptr : it->second;
}

std::shared_ptr<Room> RoomDirectory::findByName(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<Room>, bool> RoomDirectory::findOrCreate(
    const std::string& name, const std::function<std::shared_ptr<Room>()>& make) {
    std::unique_lock lock(mu_);
    auto it = byName_.find(name);
    if (it != byName_.end()) return {it->second, false};
    // make() runs under the exclusive lock, which is not recursive, so it must not call back into
    // the directory. If it throws, nothing has been registered.
    std::shared_ptr<Room> room = make();
    byUid_[room->UID] = room;
    // The key is the room's own name, not the argument: make() must use the requested name, or the
    // next look-up misses and builds another room.
    byName_[room->RoomName] = room;
    count_.fetch_add(1);
    return {room, true};
}

bool RoomDirectory::insert(const std::shared_ptr<Room>& room) {
    std::unique_lock lock(mu_);
    // Both keys are checked before either map is written, so a refusal changes nothing.
    if (byUid_.count(room->UID) != 0 || byName_.count(room->RoomName) != 0) return false;
    byUid_[room->UID] = room;
    byName_[room->RoomName] = room;
    count_.fetch_add(1);
    return true;
}

std::vector<std::shared_ptr<Room>> RoomDirectory::removeWhere(
    const std::vector<std::shared_ptr<Room>>& candidates, const std::function<bool(const Room&)>& stillRemovable) {
    std::vector<std::shared_ptr<Room>> removed;
    {
        std::unique_lock lock(mu_);
        for (const auto& room : candidates) {
            auto it = byUid_.find(room->UID);
            // Skips a candidate that is already gone, listed twice, or whose UID now belongs to
            // another room object.
            if (it == byUid_.end() || it->second != room) continue;
            if (!stillRemovable(*room)) continue;
            byUid_.erase(it);
            auto n = byName_.find(room->RoomName);
            if (n != byName_.end() && n->second == room) byName_.erase(n);
            count_.fetch_sub(1);
            removed.push_back(room);
        }
    }
    // Runs after the lock is released; the vector keeps the rooms alive until then.
    for (const auto& room : removed) room->members->clear();
    return removed;
}

std::vector<std::shared_ptr<Room>> RoomDirectory::all() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<Room>> out;
    out.reserve(byUid_.size());
    for (const auto& [uid, room] : byUid_) out.push_back(room);
    return out;
}

void RoomDirectory::readAll(const std::function<void(const std::vector<std::shared_ptr<Room>>&)>& fn) const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<Room>> rooms;
    rooms.reserve(byUid_.size());
    for (const auto& [uid, room] : byUid_) rooms.push_back(room);
    fn(rooms);
}

}  // namespace ostrel
