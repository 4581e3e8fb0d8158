/*
 * Keeps the map, the per-UID slots, the client count and the Registered flags in step by changing
 * them under the exclusive lock. A handshake's seat goes from reserveSeat either to insert, which
 * turns it into a counted client, or to releaseSeat. The removals share eraseLocked.
 */
#include "session/client_table.h"

#include <mutex>

namespace ostrel {

ClientTable::ClientTable() : slots_(std::make_unique<SharedSlot<Client>[]>(size_t{UINT16_MAX} + 1)) {}

void ClientTable::insert(const std::shared_ptr<Client>& client, bool usesSeat) {
    // Declared outside the locked block, so a replaced client that nobody else holds is destroyed
    // after the unlock.
    std::shared_ptr<Client> replaced;
    {
        std::unique_lock lock(mu_);
        // With 9 clients and 1 reserved seat, the sum stays 10 when a new UID is inserted:
        // reserved_ falls as count_ grows.
        if (usesSeat && reserved_ > 0) --reserved_;
        auto [it, inserted] = clients_.try_emplace(client->UID, client);
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = client;
        } else {
            count_.fetch_add(1);
        }
        // Registered before it can be found, so that find() never hands out
        // a client that has not been registered yet.
        client->Registered.store(true);
        // The slot's old client, if any, is still held by replaced.
        slots_[client->UID].exchange(client);
        // Inserting the same client again must not clear the flag just set.
        if (replaced && replaced != client) replaced->Registered.store(false);
    }
}

bool ClientTable::reserveSeat(int64_t limit) {
    std::unique_lock lock(mu_);
    // Checked and taken under one lock, so two handshakes cannot share the last seat: at limit 10,
    // 8 clients plus 2 reserved refuse the next.
    if (count_.load(std::memory_order_relaxed) + reserved_ >= limit) return false;
    ++reserved_;
    return true;
}

void ClientTable::releaseSeat() {
    std::unique_lock lock(mu_);
    if (reserved_ > 0) --reserved_;
}

int32_t ClientTable::seatsTaken() const {
    std::shared_lock lock(mu_);
    return count_.load(std::memory_order_relaxed) + reserved_;
}

std::shared_ptr<Client> ClientTable::remove(uint16_t uid) {
    std::unique_lock lock(mu_);
    auto it = clients_.find(uid);
    if (it == clients_.end()) return nullptr;
    return eraseLocked(it);
}

// Needs mu_ held exclusively. The pointer is moved out first because the erase destroys the map
// node.
std::shared_ptr<Client> ClientTable::eraseLocked(
    std::unordered_map<uint16_t, std::shared_ptr<Client>>::iterator it) {
    std::shared_ptr<Client> c = std::move(it->second);
    clients_.erase(it);
    // The slot's reference is not the last (c holds one), so no client is
    // destroyed under the lock.
    slots_[c->UID].exchange(nullptr);
    count_.fetch_sub(1);
    c->Registered.store(false);
    return c;
}

bool ClientTable::removeExactly(const std::shared_ptr<Client>& client) {
    std::unique_lock lock(mu_);
    auto it = clients_.find(client->UID);
    // Compares the pointer, since a newer client may have taken the same UID.
    if (it == clients_.end() || it->second != client) return false;
    eraseLocked(it);
    return true;
}

std::shared_ptr<Client> ClientTable::setRole(uint16_t uid, int role) {
    std::unique_lock lock(mu_);
    auto it = clients_.find(uid);
    if (it == clients_.end()) return nullptr;
    it->second->Role.store(role);
    return it->second;
}

std::vector<uint16_t> ClientTable::uidsWhere(const std::function<bool(const Client&)>& pred) const {
    std::vector<uint16_t> out;
    std::shared_lock lock(mu_);
    for (const auto& [uid, c] : clients_) {
        if (pred(*c)) out.push_back(uid);
    }
    return out;
}

std::vector<std::shared_ptr<Client>> ClientTable::all() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<Client>> out;
    out.reserve(clients_.size());
    for (const auto& [uid, c] : clients_) out.push_back(c);
    return out;
}

void ClientTable::read(const std::function<void(const Reader&)>& fn) const {
    std::shared_lock lock(mu_);
    // The Reader refers to the live map, so fn must not keep it.
    fn(Reader(clients_));
}

}  // namespace ostrel
