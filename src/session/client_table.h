#pragma once
// The connected clients by UID. Owns its lock; every other service reaches a
// client through these operations and keeps the shared pointer it gets.
//
// Lock order: the table's lock is innermost. It may be taken while a room's
// or the rooms directory's lock is held, never the reverse; nothing is logged
// or sent under it.
//
// Look-up by UID takes no table lock: besides the map that the writers and
// the iterating readers share under the lock, every UID has a slot of its own
// (a SharedSlot) that the writers update under the lock and find() reads
// alone.
// The receive workers look up the sender of every datagram, so they touch
// only the slot of that UID, never a line that all workers share.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/shared_slot.h"
#include "session/client.h"

namespace ostrel {

class ClientTable {
public:
    ClientTable();

    std::shared_ptr<Client> find(uint16_t uid) const { return slots_[uid].load(); }
    // Registers the client under its UID (replacing any earlier one of that
    // UID). With usesSeat, the client takes the seat that its handshake
    // reserved (reserveSeat) instead of a new one.
    void insert(const std::shared_ptr<Client>& client, bool usesSeat = false);
    // Takes the client registered under uid out of the table; null when none.
    std::shared_ptr<Client> remove(uint16_t uid);
    // Takes exactly this client out, if it is still the one registered.
    bool removeExactly(const std::shared_ptr<Client>& client);
    // Sets the role of the registered client and returns it; null when none.
    std::shared_ptr<Client> setRole(uint16_t uid, int role);

    // UIDs of the clients for which pred holds (read under the lock).
    std::vector<uint16_t> uidsWhere(const std::function<bool(const Client&)>& pred) const;
    // A copy of the table's contents.
    std::vector<std::shared_ptr<Client>> all() const;

    // Look-ups while the table's lock is held for reading (see read()).
    class Reader {
    public:
        explicit Reader(const std::unordered_map<uint16_t, std::shared_ptr<Client>>& m) : m_(m) {}
        const Client* find(uint16_t uid) const {
            auto it = m_.find(uid);
            return it == m_.end() ? nullptr : it->second.get();
        }
        size_t size() const { return m_.size(); }
        template <class F>
        void forEach(F&& f) const {
            for (const auto& [uid, c] : m_) f(*c);
        }

    private:
        const std::unordered_map<uint16_t, std::shared_ptr<Client>>& m_;
    };
    // Calls fn while the table's lock is held for reading, so that several
    // look-ups see one state of the table (the console's views). fn must not
    // log, send or take any other lock: this lock is innermost.
    void read(const std::function<void(const Reader&)>& fn) const;

    // Number of connected clients.
    int32_t count() const { return count_.load(std::memory_order_relaxed); }

    // Seats: connected clients plus handshakes on their way to admission (a
    // JOIN_ACCEPTED sent) never pass max_users. A handshake reserves its seat
    // before JOIN_ACCEPTED leaves; the seat passes to the client at admission
    // or is released when the handshake ends otherwise.
    bool reserveSeat(int64_t limit);
    void releaseSeat();
    // Connected clients plus reserved seats.
    int32_t seatsTaken() const;

private:
    // Erases the map entry at it and empties its UID's slot; returns the client
    // the entry held.
    std::shared_ptr<Client> eraseLocked(std::unordered_map<uint16_t, std::shared_ptr<Client>>::iterator it);

    mutable std::shared_mutex mu_;
    std::unordered_map<uint16_t, std::shared_ptr<Client>> clients_;
    // One slot per UID (65,536 of 24 bytes), written under mu_, read by find().
    std::unique_ptr<SharedSlot<Client>[]> slots_;
    std::atomic<int32_t> count_{0};
    int32_t reserved_ = 0;  // under mu_
};

}  // namespace ostrel
