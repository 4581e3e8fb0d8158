// Room admission: turns an acknowledged handshake entry into a connected
// client of its room, creating the room when it does not exist yet.
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "crypto/password.h"
#include "crypto/uuid.h"
#include "handshake/handshake_entry.h"
#include "inbox/inbox_hash.h"
#include "rooms/room.h"
#include "rooms/room_worker.h"
#include "rooms/tokens_util.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel {

namespace {

// Result of a bcrypt hash made on the blocking pool (the pool's results must
// be default-constructible).
struct HashOutcome {
    bool ok = false;
    std::string hash;
    std::string error;
};

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

// Caller holds roomsMutex. Names are compared byte for byte.
std::shared_ptr<Room> findRoomByNameLocked(Server& s, const std::string& name) {
    for (const auto& [uid, room] : s.rooms) {
        if (room->RoomName == name) return room;
    }
    return nullptr;
}

// Caller holds roomsMutex for writing.
std::shared_ptr<Room> createRoomLocked(Server& s, const HandshakeEntry& e, std::string passwordHash) {
    auto room = std::make_shared<Room>();
    room->UID = crypto::newUuidV4();
    room->RoomName = e.RoomName;
    room->CreationTime = std::chrono::system_clock::now();
    room->PasswordHash = std::move(passwordHash);
    room->IsEncrypted = e.EncryptionEnabled;
    room->DeleteTimeout = kStandardDeleteTimeout;
    room->worker = makeRoomWorkerState(s.runtime().executor());
    s.rooms[room->UID] = room;
    s.stats.totalRoomsCreated.fetch_add(1);
    s.activeRooms.fetch_add(1);
    s.log().info("A new room has been created", "name", room->RoomName, "uid", room->UID, "hasPassword",
                 !e.RoomPassword.empty());
    return room;
}

bool roomTokenValid(const Room& room, const std::string& tokenHash) {
    std::shared_lock lock(room.tokensMutex);
    auto it = room.Tokens.find(tokenHash);
    if (it == room.Tokens.end()) return false;
    return it->second.IsPermanent || std::chrono::system_clock::now() < it->second.Expiry;
}

void refuseRoomCredential(Server& s, HandshakeEntry& e) {
    s.log().warn("Access denied: invalid password or token", "user", e.Username, "room", e.RoomName);
    {
        std::lock_guard lock(s.authFailuresMutex);
        s.authFailures[e.ClientAddr.ip] = MonoClock::now();
    }
    s.log().debug("Sending encrypted INVALID_PASSWORD", "to", e.ClientAddr);
    wire::ForceDisconnectPayload p;
    p.reason = "WRONG PASSWORD OR TOKEN";
    s.sendEncrypted(e.Session, e.UID, e.ClientAddr, wire::PacketType::INVALID_PASSWORD, p, crypto::newUuidV4());
    s.uidManager.Release(e.UID);
}

// bcrypt at cost 10 on the blocking pool.
asio::awaitable<HashOutcome> hashRoomPassword(Server& s, std::string password) {
    // Named, not a temporary: g++ 12 destroys a capturing lambda temporary
    // twice when it appears inside a co_await expression.
    auto job = [pw = std::move(password)] {
        HashOutcome out;
        auto h = bcryptHash(pw, kBcryptDefaultCost);
        if (h) {
            out.ok = true;
            out.hash = std::move(h.value());
        } else {
            out.error = h.error().text;
        }
        return out;
    };
    co_return co_await s.runtime().runBlocking(std::move(job));
}

asio::awaitable<void> admitClient(Server& s, std::shared_ptr<HandshakeEntry> e) {
    // 1. Find or create the room. bcrypt runs on the blocking pool with no lock
    // held; the name is looked up again under the write lock before creating,
    // so simultaneous creators of one name still end in one room.
    std::shared_ptr<Room> room;
    bool created = false;
    {
        std::unique_lock lock(s.roomsMutex);
        room = findRoomByNameLocked(s, e->RoomName);
        if (!room && e->RoomPassword.empty()) {
            room = createRoomLocked(s, *e, "");
            created = true;
        }
    }
    if (!room) {
        HashOutcome hashed = co_await hashRoomPassword(s, e->RoomPassword);
        if (!hashed.ok) {
            s.log().error("Failed to generate password hash", "error", hashed.error);
            wire::ForceDisconnectPayload p;
            p.reason = "Server error during room creation";
            s.sendEncrypted(e->Session, e->UID, e->ClientAddr, wire::PacketType::FORCE_DISCONNECT, p,
                            crypto::newUuidV4());
            s.uidManager.Release(e->UID);
            co_return;
        }
        std::unique_lock lock(s.roomsMutex);
        room = findRoomByNameLocked(s, e->RoomName);
        if (!room) {
            room = createRoomLocked(s, *e, std::move(hashed.hash));
            created = true;
        }
    }

    // A room that came into being after the join check (another client created
    // it meanwhile) was never checked against this client's credential: check it
    // now as the join check would have, or refuse.
    if (!created && !room->PasswordHash.empty() && e->CheckedRoomUID != room->UID) {
        bool allowed = roomTokenValid(*room, hashToken(e->RoomPassword));
        if (!allowed) {
            auto verify = [pw = e->RoomPassword, hash = room->PasswordHash] { return bcryptVerify(pw, hash); };
            allowed = co_await s.runtime().runBlocking(std::move(verify));
        }
        if (!allowed) {
            refuseRoomCredential(s, *e);
            co_return;
        }
    }

    // 2. The room's worker, once per room.
    s.startRoomWorker(room);

    // 3. The first member of a room with nobody listed or pending becomes its admin.
    int role = 0;
    {
        std::shared_lock listLock(room->listMutex);
        std::shared_lock pendingLock(room->pendingMutex);
        if (room->mainClientList.empty() && room->pendingClients.empty()) role = 2;
    }
    if (role == 2) s.log().info("User created room, assigning ADMIN role", "user", e->Username, "room", e->RoomName);

    // 4. The client record; the session continues unchanged.
    const MonoTime now = MonoClock::now();
    auto c = std::make_shared<Client>();
    c->UID = e->UID;
    c->Username = e->Username;
    c->RoomUID = room->UID;
    c->RemoteAddr.store(e->ClientAddr);
    c->ConnectionTime = std::chrono::system_clock::now();
    c->ConnectionMono = now;
    c->LastHeartbeat.store(now);
    c->ListSynced.store(false);
    c->PublicKey = e->PublicKey;
    c->EncryptionEnabled = e->EncryptionEnabled;
    c->Role.store(role);
    c->Session.SessionKey = e->Session.SessionKey;
    wire::restoreSequenceState(c->Session, wire::sequenceState(e->Session));

    // 5. Server-wide registration.
    {
        std::unique_lock lock(s.clientsMutex);
        s.clients[c->UID] = c;
    }
    s.activeClients.fetch_add(1);
    s.log().debug("The client has been added to the global server map.", "uid", c->UID);

    // 6. Pending in the room until its list hash matches.
    {
        std::unique_lock lock(room->pendingMutex);
        room->pendingClients[c->UID] = c;
    }

    // 7. A client that came by invitation gets a permanent token of its own.
    const std::string credentialKey = hashToken(trimSpace(e->RoomPassword));
    std::optional<RoomToken> credentialToken;
    {
        std::shared_lock lock(room->tokensMutex);
        auto it = room->Tokens.find(credentialKey);
        if (it != room->Tokens.end()) credentialToken = it->second;
    }
    if (credentialToken && credentialToken->IsPermanent) {
        s.log().debug("Client re-connected using existing permanent token", "user", c->Username);
    } else if (credentialToken) {
        const std::string token = makeRoomToken();
        RoomToken stored;
        stored.Token = tokenDisplayForm(token);
        stored.Expiry = {};
        stored.IsPermanent = true;
        {
            std::unique_lock lock(room->tokensMutex);
            room->Tokens[hashToken(token)] = stored;
        }
        wire::ShareTokenResponsePayload p;
        p.token = token;
        p.transactionId = crypto::newUuidV4();
        std::string txId = p.transactionId;
        s.runtime().spawn(s.sendPacketReliably(c, wire::PacketType::SHARE_TOKEN_RESPONSE, p, std::move(txId)));
        s.saveStateAsync();
        s.log().debug("Permanent token generated for client (connection by invitation)", "user", c->Username, "room",
                      e->RoomName);
    }

    // 8.
    s.log().debug("The client has been added to the room map.", "uid", c->UID);

    // 9. A fresh, empty inbox (replacing any earlier one of this UID).
    auto inbox = std::make_shared<InboxSenderKey>();
    inbox->OwnerUID = c->UID;
    inbox->Version = 0;
    inbox->Hash = calculateInboxHash({});
    {
        std::unique_lock lock(room->inboxesMutex);
        room->Inboxes[c->UID] = std::move(inbox);
    }

    // 10.
    s.stats.totalClientsConnected.fetch_add(1);
    s.log().info("The client successfully joined the room", "username", c->Username, "room", room->RoomName);

    // 11. The join event, offered without waiting: a full queue refuses the joiner.
    ClientEvent ev;
    ev.Type = ClientEventType::ClientJoined;
    ev.ClientUID = c->UID;
    ev.Username = c->Username;
    ev.PublicKey = c->PublicKey;
    ev.Role = c->Role.load();
    if (s.tryPostEvent(*room, ev)) {
        s.log().debug("The client has been added to the room map and event queue.", "uid", c->UID);
        co_return;
    }

    s.log().error("CRITICAL: Room event queue is full! Forcing disconnect.", "room", room->RoomName, "user",
                  c->Username);
    {
        std::unique_lock lock(s.clientsMutex);
        auto it = s.clients.find(c->UID);
        if (it != s.clients.end() && it->second == c) s.clients.erase(it);
    }
    s.activeClients.fetch_sub(1);
    s.uidManager.Release(c->UID);
    wire::ForceDisconnectPayload p;
    p.reason = "SERVER_OVERLOADED";
    s.sendEncrypted(c->Session, c->UID, c->RemoteAddr.load(), wire::PacketType::FORCE_DISCONNECT, p,
                    crypto::newUuidV4());
}

}  // namespace

void Server::finalizeClientConnection(std::shared_ptr<HandshakeEntry> entry) {
    // Runs inline up to its first wait (a bcrypt on the blocking pool, needed
    // only for a new room with a password or a credential check).
    runtime().spawn(admitClient(*this, std::move(entry)));
}

}  // namespace ostrel
