// Departures, kicks, room management, role changes, client time-outs and the
// deletion of empty rooms.
#include "rooms/departure.h"

#include <asio/experimental/as_tuple.hpp>

#include <mutex>
#include <shared_mutex>

#include "crypto/uuid.h"
#include "rooms/room.h"
#include "rooms/room_worker.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel {

using wire::PacketType;

namespace {

constexpr const char* kUnknownRoomName = "Nieznany";
constexpr const char* kRoomAdminKickReason = "Kicked by room admin";

// The second stage of a kick: the departure, once the notice has had time to arrive.
asio::awaitable<void> departAfterKick(Server& s, uint16_t uid, std::string reason) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kKickDelay);
    auto [err] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (err) co_return;  // the runtime is stopping
    co_await s.handleClientDisconnect(uid, std::move(reason));
}

}  // namespace

// ---- departure ----------------------------------------------------------------

asio::awaitable<void> Server::handleClientDisconnect(uint16_t uid, std::string reason) {
    // Only the departure that takes the client out of the registry goes on, so
    // a second departure of the same client does nothing.
    std::shared_ptr<Client> client;
    {
        std::unique_lock lock(clientsMutex);
        auto it = clients.find(uid);
        if (it == clients.end()) co_return;
        client = std::move(it->second);
        clients.erase(it);
    }
    activeClients.fetch_sub(1);
    uidManager.Release(uid);
    log().info("Client disconnected", "username", client->Username, "reason", reason);

    std::shared_ptr<Room> room = getRoomByUID(client->RoomUID);
    if (!room) co_return;

    {
        std::unique_lock lock(room->pendingMutex);
        room->pendingClients.erase(uid);
    }

    // The removal notices are started before the leave event is posted.
    purgeInboxesOnDeparture(room, client);

    ClientEvent ev;
    ev.Type = ClientEventType::ClientLeft;
    ev.ClientUID = uid;
    ev.Username = client->Username;
    // No lock is held here: a full queue makes this departure wait for the worker.
    co_await postEvent(std::move(room), std::move(ev));
}

// ---- kicks ---------------------------------------------------------------------

void Server::KickClient(uint16_t uid, const std::string& reason) {
    std::shared_ptr<Client> client = getClientByUID(uid);
    if (!client) {
        log().warn("Attempting to kick a non-existent customer", "uid", uid);
        return;
    }
    std::string roomName = kUnknownRoomName;
    if (auto room = getRoomByUID(client->RoomUID)) roomName = room->RoomName;
    log().info("Kicking a client from the server", "user", client->Username, "uid", uid, "room", roomName, "reason",
               reason);

    if (client->EncryptionEnabled) {
        // Clients end the session on INVALID_PASSWORD and show its reason.
        wire::ForceDisconnectPayload p;
        p.reason = reason;
        sendEncrypted(client->Session, uid, client->RemoteAddr.load(), PacketType::INVALID_PASSWORD, p,
                      crypto::newUuidV4());
    }
    runtime().spawn(departAfterKick(*this, uid, "Kicked: " + reason));
}

// ---- room management and roles ----------------------------------------------------

void Server::handleRoomManagement(const std::shared_ptr<Client>& client, const uint8_t* body, size_t len) {
    auto req = wire::decodeJson<wire::RoomManagementPayload>(
        std::string_view(reinterpret_cast<const char*>(body), len));
    if (!req) return;

    wire::AckPayload ack;
    ack.transactionId = req->transactionId;
    sendEncrypted(client->Session, client->UID, client->RemoteAddr.load(), PacketType::ACK, ack, crypto::newUuidV4());

    const int senderRole = client->Role.load();
    if (senderRole <= 0) return;

    std::shared_ptr<Room> room = getRoomByUID(client->RoomUID);
    if (!room) return;

    std::shared_ptr<Client> target = getClientByUID(req->targetUid);
    if (target && target->RoomUID != client->RoomUID) return;

    if (req->action == "kick") {
        // Kicking an admin takes an admin; an unregistered target only leaves
        // the kick's warning.
        if (!target || target->Role.load() != 2 || senderRole == 2) KickClient(req->targetUid, kRoomAdminKickReason);
    } else if (req->action == "promote_admin") {
        if (senderRole == 2) runtime().spawn(updateUserRole(room, req->targetUid, 2));
    } else if (req->action == "demote_admin") {
        if (senderRole == 2) runtime().spawn(updateUserRole(room, req->targetUid, 0));
    }
}

asio::awaitable<void> Server::updateUserRole(std::shared_ptr<Room> room, uint16_t uid, int role) {
    ClientEvent ev;
    ev.Type = ClientEventType::ClientRoleChanged;
    {
        std::unique_lock lock(clientsMutex);
        auto it = clients.find(uid);
        if (it == clients.end()) co_return;
        Client& c = *it->second;
        c.Role.store(role);
        ev.ClientUID = c.UID;
        ev.Username = c.Username;
        ev.PublicKey = c.PublicKey;
        ev.Role = role;
    }
    const std::string roomName = room ? room->RoomName : std::string();
    const std::string username = ev.Username;
    // No lock is held while waiting for room in the queue.
    co_await postEvent(std::move(room), std::move(ev));
    log().info("User role updated", "user", username, "newRole", role, "room", roomName);
}

// ---- client time-outs -------------------------------------------------------------

void Server::checkClientTimeouts() {
    const auto limit = std::chrono::seconds(config().Timeouts.ClientTimeout);
    std::vector<uint16_t> expired;
    {
        std::shared_lock lock(clientsMutex);
        const MonoTime now = MonoClock::now();
        for (const auto& [uid, c] : clients) {
            if (now - c->LastHeartbeat.load() > limit) expired.push_back(uid);
        }
    }
    for (uint16_t uid : expired) runtime().spawn(handleClientDisconnect(uid, "Timeout"));
}

// ---- empty rooms -------------------------------------------------------------------

std::chrono::nanoseconds effectiveDeleteTimeout(std::chrono::nanoseconds deleteTimeout) {
    return deleteTimeout > std::chrono::nanoseconds::zero() ? deleteTimeout
                                                            : std::chrono::nanoseconds(kStandardDeleteTimeout);
}

std::vector<EmptyRoomCandidate> collectExpiredEmptyRooms(Server& s, MonoTime now) {
    std::vector<EmptyRoomCandidate> out;
    std::shared_lock roomsLock(s.roomsMutex);
    for (const auto& [uid, room] : s.rooms) {
        std::shared_lock listLock(room->listMutex);
        if (room->EmptySince == MonoTime{}) continue;
        if (now - room->EmptySince > effectiveDeleteTimeout(room->DeleteTimeout)) {
            out.push_back(EmptyRoomCandidate{room, room->EmptySince});
        }
    }
    return out;
}

size_t removeEmptyRooms(Server& s, const std::vector<EmptyRoomCandidate>& candidates) {
    // A client can be admitted into a room after the scan noted it: its join
    // event is then queued or its list synchronisation is under way, and the
    // room must not be deleted under it (the stopped worker would never apply
    // the join, leaving the client registered in a room that no longer exists).
    // So emptiness is checked again here, under the rooms registry lock held
    // for writing, with the room's list lock and pending lock inside it: a room
    // whose list is no longer empty, which has a pending client, or whose empty
    // timer was cleared or restarted since the scan is kept. Only rooms that
    // pass are removed, and only then is their worker stopped.
    //
    // A pending entry counts only while its client is registered in this room:
    // an admission refused for a full event queue leaves its pending entry
    // behind, and such a leftover must not keep the room alive for ever.
    auto stillPending = [&s](const Room& r) {
        for (const auto& [uid, pending] : r.pendingClients) {
            auto c = s.getClientByUID(uid);  // clients registry lock, innermost
            if (c && c->RoomUID == r.UID) return true;
        }
        return false;
    };
    std::vector<std::shared_ptr<Room>> removed;
    {
        std::unique_lock roomsLock(s.roomsMutex);
        for (const auto& c : candidates) {
            auto it = s.rooms.find(c.room->UID);
            if (it == s.rooms.end() || it->second != c.room) continue;
            const Room& r = *c.room;
            {
                std::shared_lock listLock(r.listMutex);
                std::shared_lock pendingLock(r.pendingMutex);
                if (!r.mainClientList.empty() || r.EmptySince != c.emptySince || stillPending(r)) continue;
            }
            s.rooms.erase(it);
            s.activeRooms.fetch_sub(1);
            removed.push_back(c.room);
        }
    }
    for (const auto& room : removed) {
        stopRoomWorker(*room);
        s.log().info("Automatically deleted an empty room and stopped its worker", "name", room->RoomName, "uid",
                     room->UID);
    }
    return removed.size();
}

void Server::checkEmptyRooms() {
    auto candidates = collectExpiredEmptyRooms(*this, MonoClock::now());
    if (candidates.empty()) return;
    if (removeEmptyRooms(*this, candidates) > 0) saveStateAsync();
}

}  // namespace ostrel
