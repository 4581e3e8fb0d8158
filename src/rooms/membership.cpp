#include "rooms/membership.h"

#include <asio/experimental/as_tuple.hpp>

#include "crypto/uuid.h"
#include "runtime/timer.h"

namespace ostrel {

using wire::PacketType;

namespace {
constexpr const char* kUnknownRoomName = "Nieznany";
constexpr const char* kRoomAdminKickReason = "Kicked by room admin";
}  // namespace

// ---- departure ----------------------------------------------------------------

asio::awaitable<void> Membership::disconnect(uint16_t uid, std::string reason) {
    std::shared_ptr<Client> client = clients_.remove(uid);
    if (!client) co_return;
    uids_.release(uid);
    logs_.log.info("Client disconnected", "username", client->Username, "reason", reason);

    std::shared_ptr<Room> room = rooms_.find(client->RoomUID);
    if (!room) co_return;

    room->removePending(uid);

    // The removal notices are started before the leave event is posted.
    inboxes_.purgeOnDeparture(room->UID, *client);

    ClientEvent ev;
    ev.Type = ClientEventType::ClientLeft;
    ev.ClientUID = uid;
    ev.Username = client->Username;
    // No lock is held here: a full queue makes this departure wait for the worker.
    co_await RoomWorkers::post(std::move(room), std::move(ev));
}

// ---- kicks ---------------------------------------------------------------------

asio::awaitable<void> Membership::departAfterKick(uint16_t uid, std::string reason) {
    MonoTimer timer(co_await asio::this_coro::executor, kKickDelay);
    auto [err] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (err) co_return;  // cancelled at shutdown
    co_await disconnect(uid, std::move(reason));
}

void Membership::kick(uint16_t uid, const std::string& reason) {
    std::shared_ptr<Client> client = clients_.find(uid);
    if (!client) {
        logs_.log.warn("Attempting to kick a non-existent customer", "uid", uid);
        return;
    }
    std::string roomName = kUnknownRoomName;
    if (auto room = rooms_.find(client->RoomUID)) roomName = room->RoomName;
    logs_.log.info("Kicking a client from the server", "user", client->Username, "uid", uid, "room", roomName,
                   "reason", reason);

    // Clients end the session on INVALID_PASSWORD and show its reason.
    wire::ForceDisconnectPayload p;
    p.reason = reason;
    sender_.sendEncrypted(client->Session, uid, client->RemoteAddr.load(), PacketType::INVALID_PASSWORD, p,
                          crypto::newUuidV4());
    tasks_.spawn(departAfterKick(uid, "Kicked: " + reason));
}

// ---- room management and roles ----------------------------------------------------

void Membership::handleRoomManagement(FromMember from, std::span<const uint8_t> pkt) {
    const std::shared_ptr<Client>& client = from.client;
    auto req = wire::decodeJson<wire::RoomManagementPayload>(payloadText(pkt));
    if (!req) return;

    wire::AckPayload ack;
    ack.transactionId = req->transactionId;
    sender_.sendEncrypted(client->Session, client->UID, client->RemoteAddr.load(), PacketType::ACK, ack,
                          crypto::newUuidV4());

    const int senderRole = client->Role.load();
    if (senderRole <= wire::kRoleMember) return;

    std::shared_ptr<Room> room = rooms_.find(client->RoomUID);
    if (!room) return;

    std::shared_ptr<Client> target = clients_.find(req->targetUid);
    if (target && target->RoomUID != client->RoomUID) return;

    if (req->action == "kick") {
        // Kicking an admin takes an admin; an unregistered target only leaves
        // the kick's warning.
        if (!target || target->Role.load() != wire::kRoleAdmin || senderRole == wire::kRoleAdmin)
            kick(req->targetUid, kRoomAdminKickReason);
    } else if (req->action == "promote_admin") {
        if (senderRole == wire::kRoleAdmin)
            tasks_.spawn(workers_.changeRole(room, req->targetUid, wire::kRoleAdmin));
    } else if (req->action == "demote_admin") {
        if (senderRole == wire::kRoleAdmin)
            tasks_.spawn(workers_.changeRole(room, req->targetUid, wire::kRoleMember));
    }
}

// ---- client time-outs -------------------------------------------------------------

void Membership::checkClientTimeouts() {
    const MonoTime now = MonoClock::now();
    const auto limit = clientTimeout_;
    std::vector<uint16_t> expired =
        clients_.uidsWhere([&](const Client& c) { return now - c.LastHeartbeat.load() > limit; });
    for (uint16_t uid : expired) startDisconnect(uid, "Timeout");
}

// ---- empty rooms -------------------------------------------------------------------

std::vector<EmptyRoomCandidate> Membership::collectExpiredEmptyRooms(MonoTime now) const {
    std::vector<EmptyRoomCandidate> out;
    for (const auto& room : rooms_.all()) {
        if (auto since = room->expiredEmptySince(now)) out.push_back(EmptyRoomCandidate{room, *since});
    }
    return out;
}

size_t Membership::removeEmptyRooms(const std::vector<EmptyRoomCandidate>& candidates) {
    // A client can be admitted into a room after the scan noted it: its join
    // event is then queued or its list synchronisation is under way, and the
    // room must not be deleted under it (the stopped worker would never apply
    // the join, leaving the client registered in a room that no longer exists).
    // So emptiness is checked again under the rooms write lock, with the room's
    // list lock and pending lock inside it: a room whose list is no longer
    // empty, which has a pending client, or whose empty timer was cleared or
    // restarted since the scan is kept. Only rooms that pass are removed, and
    // only then is their worker stopped.
    //
    // A pending entry counts only while its client is registered in this room:
    // an admission refused for a full event queue leaves its pending entry
    // behind, and such a leftover must not keep the room alive for ever.
    std::vector<std::shared_ptr<Room>> rooms;
    rooms.reserve(candidates.size());
    for (const auto& c : candidates) rooms.push_back(c.room);
    auto noted = [&candidates](const Room& r) {
        for (const auto& c : candidates) {
            if (c.room.get() == &r) return c.emptySince;
        }
        return MonoTime{};
    };
    auto removed = rooms_.removeWhere(rooms, [&](const Room& r) {
        return r.stillEmptySince(noted(r), [&](uint16_t uid) {
            auto c = clients_.find(uid);  // clients table lock, innermost
            return c && c->RoomUID == r.UID;
        });
    });
    for (const auto& room : removed) {
        RoomWorkers::stop(*room);
        inboxes_.dropRoom(room->UID);
        logs_.log.info("Automatically deleted an empty room and stopped its worker", "name", room->RoomName, "uid",
                       room->UID);
    }
    return removed.size();
}

void Membership::checkEmptyRooms() {
    auto candidates = collectExpiredEmptyRooms(MonoClock::now());
    if (candidates.empty()) return;
    if (removeEmptyRooms(candidates) > 0) saver_.saveStateAsync();
}

}  // namespace ostrel
