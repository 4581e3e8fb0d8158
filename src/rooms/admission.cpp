#include "rooms/admission.h"

#include <optional>
#include <utility>

#include "crypto/password.h"
#include "crypto/uuid.h"
#include "rooms/admission_ticket.h"
#include "rooms/credentials.h"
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
    return room;
}

// Find or create the room. bcrypt runs on the blocking pool with no lock
// held; the name is looked up again under the write lock before creating, so
// simultaneous creators of one name still end in one room. Null when the
// password could not be hashed (the client has been told).
asio::awaitable<std::shared_ptr<Room>> Admission::findOrCreateRoom(HandshakeEntry& e, bool& created) {
    created = false;
    if (std::shared_ptr<Room> room = d_.rooms.findByName(e.RoomName)) co_return room;
    std::string hash;
    if (!e.RoomPassword.empty()) {
        // Named, not a temporary: g++ 12 destroys a capturing lambda
        // temporary twice when it appears inside a co_await expression.
        auto job = [pw = e.RoomPassword] {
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
            d_.logs.log.error("Failed to generate password hash", "error", hashed.error);
            wire::ForceDisconnectPayload p;
            p.reason = "Server error during room creation";
            d_.sender.sendEncrypted(e.Session, e.UID, e.ClientAddr, wire::PacketType::FORCE_DISCONNECT, p,
                                    crypto::newUuidV4());
            co_return nullptr;
        }
        hash = std::move(hashed.hash);
    }
    auto [room, made] = d_.rooms.findOrCreate(e.RoomName, [&] { return makeRoom(e, std::move(hash)); });
    created = made;
    if (created) {
        d_.stats.totalRoomsCreated.fetch_add(1);
        d_.logs.log.info("A new room has been created", "name", room->RoomName, "uid", room->UID, "hasPassword",
                         !e.RoomPassword.empty());
    }
    co_return room;
}

// A room that came into being after the join check (another client created
// it meanwhile) was never checked against this client's credential: it is
// checked now as the join check would have, with the same rule.
asio::awaitable<bool> Admission::credentialStillAdmits(HandshakeEntry& e, const Room& room) {
    const PasswordCheck check = [this](uint32_t, std::string password,
                                       std::string hash) -> asio::awaitable<std::optional<bool>> {
        auto verify = [pw = std::move(password), h = std::move(hash)] { return bcryptVerify(pw, h); };
        co_return co_await d_.runtime.runBlocking(std::move(verify));
    };
    const CredentialVerdict verdict =
        co_await verifyRoomCredential(room, e.RoomPassword, e.RoomPassword, e.ClientAddr.ip, check);
    if (verdict != CredentialVerdict::Refused && verdict != CredentialVerdict::Dropped) co_return true;
    refuseRoomCredential(d_.logs, d_.backoff, d_.sender, e, e.Username, e.RoomName, e.ClientAddr, {});
    co_return false;
}

// A client that came by invitation gets a permanent token of its own.
void Admission::issuePermanentToken(const std::shared_ptr<Client>& c, Room& room, const HandshakeEntry& e) {
    const std::optional<RoomToken> credential = room.findToken(invitationKeyOf(e.RoomPassword));
    if (!credential) return;
    if (credential->IsPermanent) {
        d_.logs.log.debug("Client re-connected using existing permanent token", "user", c->Username);
        return;
    }
    const NewToken issued = newPermanentToken();
    if (!room.addPermanentToken(issued.key, issued.stored, WallClock::now())) {
        // The client stays admitted; it comes back by invitation or password.
        refusedPermanent_.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Permanent token not issued: the room holds too many tokens", "user",
                          c->Username, "room", e.RoomName, "limit", kRoomTokenCap);
        return;
    }
    wire::ShareTokenResponsePayload p;
    p.token = issued.token;
    p.transactionId = crypto::newUuidV4();
    d_.reliable.start(c, wire::PacketType::SHARE_TOKEN_RESPONSE, p);
    d_.saver.saveStateAsync();
    d_.logs.log.debug("Permanent token generated for client (connection by invitation)", "user", c->Username, "room",
                      e.RoomName);
}

void Admission::admit(std::shared_ptr<HandshakeEntry> entry) {
    {
        std::lock_guard lock(admittingMutex_);
        admitting_.insert(entry->UID);
    }
    d_.tasks.spawn(run(std::move(entry)));
}

bool Admission::admitting(uint16_t uid) const {
    std::lock_guard lock(admittingMutex_);
    return admitting_.count(uid) != 0;
}

void Admission::admissionEnded(uint16_t uid) {
    std::lock_guard lock(admittingMutex_);
    admitting_.erase(uid);
}

asio::awaitable<void> Admission::run(std::shared_ptr<HandshakeEntry> e) {
    Logger& log = d_.logs.log;
    // Ends the admission's "under way" mark on every way out, after the
    // ticket (declared below, so destroyed first) has registered the client
    // or given the UID back.
    struct UnderWay {
        Admission& admission;
        uint16_t uid;
        ~UnderWay() { admission.admissionEnded(uid); }
    } underWay{*this, e->UID};
    AdmissionTicket ticket(d_.clients, d_.uids, d_.inboxes, e->UID, std::exchange(e->HoldsSeat, false));

    bool created = false;
    std::shared_ptr<Room> room = co_await findOrCreateRoom(*e, created);
    if (!room) co_return;
    if (!created && e->CheckedRoomUID != room->UID && !co_await credentialStillAdmits(*e, *room)) co_return;

    d_.workers.start(room);

    // The first member of a room with nobody listed or pending becomes its admin.
    const int role = room->vacant() ? wire::kRoleAdmin : wire::kRoleMember;
    if (role == wire::kRoleAdmin) {
        log.info("User created room, assigning ADMIN role", "user", e->Username, "room", e->RoomName);
    }

    // The client record; the session continues unchanged. Pending in the room
    // until its list hash matches.
    ClientSeed seed;
    seed.UID = e->UID;
    seed.Username = e->Username;
    seed.RoomUID = room->UID;
    seed.PublicKey = e->PublicKey;
    seed.Addr = e->ClientAddr;
    seed.Role = role;
    seed.SessionKey = e->Session.SessionKey;
    seed.Sequence = wire::sequenceState(e->Session);
    seed.RoomMembers = room->members;
    auto c = makeClient(std::move(seed), WallClock::now(), MonoClock::now());
    ticket.enter(c, room);
    log.debug("The client has been added to the global server map.", "uid", c->UID);

    issuePermanentToken(c, *room, *e);
    log.debug("The client has been added to the room map.", "uid", c->UID);

    ticket.openInbox();

    d_.stats.totalClientsConnected.fetch_add(1);
    log.info("The client successfully joined the room", "username", c->Username, "room", room->RoomName);

    // The join event, offered without waiting: a full queue refuses the joiner.
    if (RoomWorkers::tryPost(*room, joinedEvent(*c))) {
        ticket.commit();
        log.debug("The client has been added to the room map and event queue.", "uid", c->UID);
        co_return;
    }

    log.error("CRITICAL: Room event queue is full! Forcing disconnect.", "room", room->RoomName, "user",
              c->Username);
    ticket.giveBack();
    wire::ForceDisconnectPayload p;
    p.reason = "SERVER_OVERLOADED";
    d_.sender.sendEncrypted(c->Session, c->UID, c->RemoteAddr.load(), wire::PacketType::FORCE_DISCONNECT, p,
                            crypto::newUuidV4());
}

}  // namespace ostrel
