#include "rooms/admission.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "common/text.h"
#include "crypto/password.h"
#include "crypto/uuid.h"
#include "rooms/token_rules.h"

namespace ostrel {

namespace {

// Result of a bcrypt hash made on the blocking pool (the pool's results must
// be default-constructible).
struct HashOutcome {
    bool ok = false;
    std::string hash;
    std::string error;
};

}  // namespace

std::shared_ptr<Room> Admission::makeRoom(const HandshakeEntry& e, std::string passwordHash) {
    auto room = std::make_shared<Room>(crypto::newUuidV4(), e.RoomName, d_.runtime.executor());
    room->CreationTime = WallClock::now();
    room->PasswordHash = std::move(passwordHash);
    room->IsEncrypted = true;
    room->DeleteTimeout = kStandardDeleteTimeout;
    return room;
}

void Admission::refuseRoomCredential(HandshakeEntry& e) {
    d_.logs.log.warn("Access denied: invalid password or token", "user", e.Username, "room", e.RoomName);
    d_.backoff.recordFailure(e.ClientAddr.ip, MonoClock::now());
    d_.logs.log.debug("Sending encrypted INVALID_PASSWORD", "to", e.ClientAddr);
    wire::ForceDisconnectPayload p;
    p.reason = "WRONG PASSWORD OR TOKEN";
    d_.sender.sendEncrypted(e.Session, e.UID, e.ClientAddr, wire::PacketType::INVALID_PASSWORD, p,
                            crypto::newUuidV4());
    d_.uids.release(e.UID);
}

namespace {
// The seat that the handshake reserved: taken over by the client when it is
// registered, released on every other way out of the admission.
class SeatHold {
public:
    SeatHold(ClientTable& clients, bool held) : clients_(clients), held_(held) {}
    ~SeatHold() {
        if (held_) clients_.releaseSeat();
    }
    SeatHold(const SeatHold&) = delete;
    SeatHold& operator=(const SeatHold&) = delete;
    // True when a seat was held; the caller's registration takes it.
    bool handOver() { return std::exchange(held_, false); }

private:
    ClientTable& clients_;
    bool held_;
};
}  // namespace

asio::awaitable<void> Admission::run(std::shared_ptr<HandshakeEntry> e) {
    Logger& log = d_.logs.log;
    SeatHold seat(d_.clients, std::exchange(e->HoldsSeat, false));
    // Find or create the room. bcrypt runs on the blocking pool with no lock
    // held; the name is looked up again under the write lock before creating,
    // so simultaneous creators of one name still end in one room.
    std::shared_ptr<Room> room = d_.rooms.findByName(e->RoomName);
    bool created = false;
    if (!room) {
        std::string hash;
        if (!e->RoomPassword.empty()) {
            // Named, not a temporary: g++ 12 destroys a capturing lambda
            // temporary twice when it appears inside a co_await expression.
            auto job = [pw = e->RoomPassword] {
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
            HashOutcome hashed = co_await d_.runtime.runBlocking(std::move(job));
            if (!hashed.ok) {
                log.error("Failed to generate password hash", "error", hashed.error);
                wire::ForceDisconnectPayload p;
                p.reason = "Server error during room creation";
                d_.sender.sendEncrypted(e->Session, e->UID, e->ClientAddr, wire::PacketType::FORCE_DISCONNECT, p,
                                        crypto::newUuidV4());
                d_.uids.release(e->UID);
                co_return;
            }
            hash = std::move(hashed.hash);
        }
        auto [found, made] = d_.rooms.findOrCreate(e->RoomName, [&] { return makeRoom(*e, std::move(hash)); });
        room = found;
        created = made;
        if (created) {
            d_.stats.totalRoomsCreated.fetch_add(1);
            log.info("A new room has been created", "name", room->RoomName, "uid", room->UID, "hasPassword",
                     !e->RoomPassword.empty());
        }
    }

    // A room that came into being after the join check (another client created
    // it meanwhile) was never checked against this client's credential: check it
    // now as the join check would have, or refuse.
    if (!created && !room->PasswordHash.empty() && e->CheckedRoomUID != room->UID) {
        bool allowed = roomTokenAdmits(*room, hashToken(e->RoomPassword), WallClock::now());
        if (!allowed) {
            auto verify = [pw = e->RoomPassword, hash = room->PasswordHash] { return bcryptVerify(pw, hash); };
            allowed = co_await d_.runtime.runBlocking(std::move(verify));
        }
        if (!allowed) {
            refuseRoomCredential(*e);
            co_return;
        }
    }

    d_.workers.start(room);

    // The first member of a room with nobody listed or pending becomes its admin.
    int role = 0;
    {
        std::shared_lock listLock(room->listMutex);
        std::shared_lock pendingLock(room->pendingMutex);
        if (room->mainClientList.empty() && room->pendingClients.empty()) role = 2;
    }
    if (role == 2) log.info("User created room, assigning ADMIN role", "user", e->Username, "room", e->RoomName);

    // The client record; the session continues unchanged.
    const MonoTime now = MonoClock::now();
    auto c = std::make_shared<Client>();
    c->UID = e->UID;
    c->Username = e->Username;
    c->RoomUID = room->UID;
    c->RemoteAddr.store(e->ClientAddr);
    c->ConnectionTime = WallClock::now();
    c->ConnectionMono = now;
    c->LastHeartbeat.store(now);
    c->ListSynced.store(false);
    c->PublicKey = e->PublicKey;
    c->Role.store(role);
    c->RoomMembers = room->members;
    c->Session.SessionKey = e->Session.SessionKey;
    wire::restoreSequenceState(c->Session, wire::sequenceState(e->Session));

    d_.clients.insert(c, seat.handOver());
    log.debug("The client has been added to the global server map.", "uid", c->UID);

    // Pending in the room until its list hash matches.
    {
        std::unique_lock lock(room->pendingMutex);
        room->pendingClients[c->UID] = c;
    }

    // A client that came by invitation gets a permanent token of its own.
    const std::string credentialKey = hashToken(trimSpace(e->RoomPassword));
    std::optional<RoomToken> credentialToken;
    {
        std::shared_lock lock(room->tokensMutex);
        auto it = room->Tokens.find(credentialKey);
        if (it != room->Tokens.end()) credentialToken = it->second;
    }
    if (credentialToken && credentialToken->IsPermanent) {
        log.debug("Client re-connected using existing permanent token", "user", c->Username);
    } else if (credentialToken) {
        const std::string token = makeRoomToken();
        RoomToken stored;
        stored.Token = tokenDisplayForm(token);
        stored.Expiry = {};
        stored.IsPermanent = true;
        bool issued = false;
        {
            std::unique_lock lock(room->tokensMutex);
            issued = roomForOneMoreToken(room->Tokens, WallClock::now());
            if (issued) room->Tokens[hashToken(token)] = stored;
        }
        if (issued) {
            wire::ShareTokenResponsePayload p;
            p.token = token;
            p.transactionId = crypto::newUuidV4();
            d_.reliable.start(c, wire::PacketType::SHARE_TOKEN_RESPONSE, p);
            d_.saver.saveStateAsync();
            log.debug("Permanent token generated for client (connection by invitation)", "user", c->Username,
                      "room", e->RoomName);
        } else {
            // The client stays admitted; it comes back by invitation or password.
            refusedPermanent_.fetch_add(1, std::memory_order_relaxed);
            d_.logs.debounced(LogLevel::Warn, "Permanent token not issued: the room holds too many tokens", "user",
                              c->Username, "room", e->RoomName, "limit", kRoomTokenCap);
        }
    }

    log.debug("The client has been added to the room map.", "uid", c->UID);

    d_.inboxes.open(room->UID, c->UID);

    d_.stats.totalClientsConnected.fetch_add(1);
    log.info("The client successfully joined the room", "username", c->Username, "room", room->RoomName);

    // The join event, offered without waiting: a full queue refuses the joiner.
    if (RoomWorkers::tryPost(*room, joinedEvent(*c))) {
        log.debug("The client has been added to the room map and event queue.", "uid", c->UID);
        co_return;
    }

    log.error("CRITICAL: Room event queue is full! Forcing disconnect.", "room", room->RoomName, "user",
              c->Username);
    d_.clients.removeExactly(c);
    d_.uids.release(c->UID);
    wire::ForceDisconnectPayload p;
    p.reason = "SERVER_OVERLOADED";
    d_.sender.sendEncrypted(c->Session, c->UID, c->RemoteAddr.load(), wire::PacketType::FORCE_DISCONNECT, p,
                            crypto::newUuidV4());
}

}  // namespace ostrel
