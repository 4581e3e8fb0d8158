#include "handshake/handshake_service.h"

#include <sodium.h>

#include <chrono>

#include "common/version.h"
#include "crypto/base64.h"
#include "crypto/password.h"
#include "crypto/uuid.h"
#include "handshake/join_checks.h"
#include "handshake/key_agreement.h"
#include "rooms/credentials.h"
#include "rooms/token_rules.h"

namespace ostrel {

using wire::PacketType;

namespace {

wire::ForceDisconnectPayload reasonPayload(std::string reason) {
    wire::ForceDisconnectPayload p;
    p.reason = std::move(reason);
    return p;
}

}  // namespace

// ---- key agreement ------------------------------------------------------

// Logging: every line that a client can trigger before it has passed the join
// check is debounced (bad payloads, requests naming no valid handshake, a full
// server, new attempts, protocol refusals, time-outs): opening a handshake
// costs a sender nothing, so a stream of them must not turn into a stream of
// log lines. Refused passwords are written each time, for the operator's
// audit: the password-check queue bounds how fast they can come. Lines after
// a passed check (the ACK, admission) are written each time too.

void HandshakeService::handleConnectionRequest(const uint8_t* data, size_t len, const UdpAddr& from) {
    auto payload = wire::decodeJson<wire::ConnectionRequestPayload>(asText(data + 1, len - 1));
    if (!payload) {
        d_.logs.debounced(LogLevel::Warn, "Invalid payload CONNECTION_REQUEST", "from", from, "error",
                          payload.error());
        return;
    }
    if (pendingAgreements_.fetch_add(1) >= kMaxPendingKeyAgreements) {
        pendingAgreements_.fetch_sub(1);
        refusals_.keyAgreementsDropped.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Too many connection attempts waiting, dropping one", "ip",
                          from.ipString());
        return;
    }
    d_.runtime.post([this, req = std::move(*payload), from]() mutable {
        agreeAndReply(std::move(req), from);
        pendingAgreements_.fetch_sub(1);
    });
}

void HandshakeService::agreeAndReply(wire::ConnectionRequestPayload&& req, UdpAddr from) {
    // Connected clients and the seats reserved by handshakes past their join
    // check count; handshakes still waiting for JOIN_REQUEST do not.
    const int64_t limit = d_.config.MaxUsers;
    if (d_.clients.seatsTaken() >= limit) {
        refusals_.serverFull.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Connection attempt rejected: server is full", "ip", from.ipString(),
                          "limit", limit);
        d_.sender.sendClear(from, PacketType::FORCE_DISCONNECT, wire::ForceDisconnectPayload{"SERVER_FULL"});
        return;
    }
    // An address with as many attempts in progress as it may have is answered
    // like a full server (checked again when the entry is added).
    if (d_.handshakes.countFrom(from.ip) >= d_.handshakes.limits().perAddress) {
        refuseAddressFull(from);
        return;
    }

    // The UID is taken before anything is sent, so that a server without a
    // free UID answers exactly like a full one: FORCE_DISCONNECT, no ACK.
    auto uid = d_.uids.get();
    if (!uid) {
        refusals_.serverFull.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Error, "No UID available for a connection attempt, refusing it", "ip",
                          from.ipString(), "error", uid.error());
        d_.sender.sendClear(from, PacketType::FORCE_DISCONNECT, wire::ForceDisconnectPayload{"SERVER_FULL"});
        return;
    }

    // The ephemeral scalar and the handshake session id: one draw from the random source.
    handshake::HandshakeRandom random;
    handshake::drawHandshakeRandom(random);
    handshake::ServerKeyHalf keys = handshake::agreeServerKeyHalf(req.clientEphKey, d_.identityPrivKey, random);

    auto entry = std::make_shared<HandshakeEntry>();
    entry->Status = HandshakeStatus::WaitingJoinRequest;
    entry->UID = *uid;
    entry->ClientAddr = from;
    entry->HandshakeSessionID = crypto::uuidToString(crypto::uuidV4FromRandom(random.sessionIdBytes));
    entry->LastPacketSentTime = MonoClock::now();
    entry->PublicKey = std::move(req.clientEphKey);
    entry->Session.SessionKey.assign(keys.sessionKey.begin(), keys.sessionKey.end());
    sodium_memzero(keys.sessionKey.data(), keys.sessionKey.size());
    // The cipher instance is made now, once per key (a 32-byte key cannot fail).
    (void)entry->Session.cipher();
    const HandshakeTable::InsertOutcome added = d_.handshakes.insert(entry);
    if (!added.inserted) {
        d_.uids.release(entry->UID);
        refuseAddressFull(from);
        return;
    }
    if (added.evicted) {
        refusals_.waitingEvicted.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn,
                          "Too many connection attempts waiting for JOIN_REQUEST, dropped the oldest", "uid",
                          added.evicted->UID, "limit", d_.handshakes.limits().waitingJoinRequest);
    }

    wire::JoinRequestPendingPayload pending;
    pending.uid = entry->UID;
    pending.handshakeSessionId = entry->HandshakeSessionID;
    pending.prevTransactionId = req.transactionId;
    wire::AckPayload ack;
    ack.transactionId = std::move(req.transactionId);
    pending.serverEphKey = crypto::base64Encode(std::span<const uint8_t>(keys.serverPublicKey));
    pending.signature = crypto::base64Encode(std::span<const uint8_t>(keys.signature));
    // ACK first, then JOIN_REQUEST_PENDING, in one system call.
    d_.sender.sendClearPair(from, PacketType::ACK, ack, PacketType::JOIN_REQUEST_PENDING, pending);

    d_.logs.debounced(LogLevel::Info, "New connection attempt (handshake, step 1/3)", "uid", entry->UID, "ip",
                      from.ipString(), "encrypted", true);
}

void HandshakeService::refuseAddressFull(const UdpAddr& from) {
    refusals_.perAddressLimit.fetch_add(1, std::memory_order_relaxed);
    d_.logs.debounced(LogLevel::Warn, "Connection attempt rejected: too many attempts in progress from this address",
                      "ip", from.ipString(), "limit", d_.handshakes.limits().perAddress);
    d_.sender.sendClear(from, PacketType::FORCE_DISCONNECT, wire::ForceDisconnectPayload{"SERVER_FULL"});
}

// ---- join check -------------------------------------------------------------

asio::awaitable<std::optional<bool>> HandshakeService::checkPassword(uint32_t source, std::string password,
                                                                     std::string hash) {
    auto job = [pw = std::move(password), h = std::move(hash)]() { return bcryptVerify(pw, h); };
    co_return co_await passwordChecks_.run(source, std::move(job));
}

void HandshakeService::checkDropped(const UdpAddr& from, std::string_view packet) {
    d_.logs.debounced(LogLevel::Warn, "Password check dropped: too many checks waiting", "packet", packet, "ip",
                      from.ipString(), "queued", passwordChecks_.limits().maxQueued, "perAddress",
                      passwordChecks_.limits().perSource);
}

// Marks a handshake's password check as running for as long as it lives.
class HandshakeService::CheckInFlight {
public:
    explicit CheckInFlight(std::shared_ptr<HandshakeEntry> e) : e_(std::move(e)) {}
    ~CheckInFlight() { release(); }
    // The comparisons are over: a repeat may be checked again. Called before
    // the reply leaves, so that a repeat the reply provokes is not dropped.
    void release() { e_->CheckInFlight.store(false); }
    CheckInFlight(const CheckInFlight&) = delete;
    CheckInFlight& operator=(const CheckInFlight&) = delete;

private:
    std::shared_ptr<HandshakeEntry> e_;
};

// Ends a refused handshake: the entry and its UID go, then the reply leaves
// under the entry's key. Removing first means that whatever the client sends
// once it has read the refusal already finds the handshake gone.
template <class P>
void HandshakeService::refuse(const std::shared_ptr<HandshakeEntry>& entry, const UdpAddr& to, PacketType type,
                              const P& payload) {
    d_.handshakes.remove(entry);
    d_.sender.sendEncrypted(entry->Session, entry->UID, to, type, payload, crypto::newUuidV4());
}

// The requested name, or the name followed by the UID when a member of the
// room already has it. The new name is not checked again.
std::string HandshakeService::uniqueNameIn(Room& room, const std::string& wanted, uint16_t uid) {
    if (!room.listHasName(wanted)) return wanted;
    std::string renamed = wanted + std::to_string(uid);
    d_.logs.debounced(LogLevel::Info, "The username is taken. A new, unique name has been assigned.", "original",
                      wanted, "new", renamed, "uid", uid);
    return renamed;
}

void HandshakeService::handleJoinRequest(FromHandshake sender, std::span<const uint8_t> pkt) {
    const UdpAddr& from = sender.addr;
    const uint16_t uid = sender.entry->UID;
    Logger& log = d_.logs.log;
    auto decoded = wire::decodeJson<wire::JoinRequestPayload>(payloadText(pkt));
    if (!decoded) {
        d_.logs.debounced(LogLevel::Warn, "Invalid payload JOIN_REQUEST", "from", from, "error", decoded.error());
        return;
    }
    wire::JoinRequestPayload& req = *decoded;

    if (!req.token.empty()) {
        log.debug("JOIN_REQUEST received with token", "user", req.username, "room", req.roomName, "token",
                  handshake::tokenForLog(req.token));
    } else {
        log.debug("Received JOIN_REQUEST without token (standard password)", "user", req.username, "room",
                  req.roomName);
    }
    if (req.username.empty() || req.roomName.empty()) {
        d_.logs.debounced(LogLevel::Warn, "JOIN_REQUEST rejected due to empty username or room name", "uid", req.uid,
                          "user", req.username, "room", req.roomName);
        return;
    }
    if (handshake::nameTooLong(req.username) || handshake::nameTooLong(req.roomName)) {
        // Refused like an empty name: no reply, the handshake times out.
        d_.logs.debounced(LogLevel::Warn, "JOIN_REQUEST rejected due to a too long username or room name", "uid",
                          req.uid, "usernameBytes", req.username.size(), "roomBytes", req.roomName.size(), "limit",
                          handshake::kMaxNameEncodedBytes);
        return;
    }
    log.debug("Login attempt", "user", req.username, "room", req.roomName, "hasToken", !req.token.empty());

    // A request acts only on the handshake under whose key it arrived. The
    // entry's status is not looked at: a repeated request is processed again.
    std::shared_ptr<HandshakeEntry> entry = d_.handshakes.findBySession(req.handshakeSessionId);
    if (!entry || entry->UID != req.uid || req.uid != uid) {
        d_.logs.debounced(LogLevel::Warn, "Received JOIN_REQUEST with invalid/old HandshakeSessionID or UID",
                          "sessionId", req.handshakeSessionId, "uid", req.uid);
        return;
    }
    if (entry->CheckInFlight.exchange(true)) {
        refusals_.checkInProgress.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Debug, "JOIN_REQUEST dropped: this handshake's check is still running", "uid",
                          req.uid);
        return;
    }
    // With no password to compare (no server password; the room is open or
    // does not exist yet) nothing waits, so the join is decided here on the
    // receiving thread instead of being handed to another one.
    if (!d_.config.ServerPasswordEnabled) {
        std::shared_ptr<Room> room = d_.rooms.findByName(req.roomName);
        if (!room || room->PasswordHash.empty()) {
            CheckInFlight inFlight(entry);
            if (!protocolAccepted(req, from, entry)) return;
            const std::string checkedRoomUid = room ? room->UID : std::string();
            acceptJoin(req, from, entry, room, checkedRoomUid, false, inFlight);
            return;
        }
    }
    d_.tasks.spawn(admitJoin(std::move(req), from, std::move(entry)));
}

// Steps after the session check. Replies use the entry's own session state, so
// their sequence numbers continue the entry's outbound counter.
asio::awaitable<void> HandshakeService::admitJoin(wire::JoinRequestPayload req, UdpAddr from,
                                                  std::shared_ptr<HandshakeEntry> entry) {
    Logger& log = d_.logs.log;
    const ServerConfig& cfg = d_.config;
    CheckInFlight inFlight(entry);

    // Server password.
    if (cfg.ServerPasswordEnabled) {
        const std::optional<bool> ok = co_await checkPassword(from.ip, req.serverPassword, cfg.ServerPasswordHash);
        if (!ok) {
            checkDropped(from, "JOIN_REQUEST");
            co_return;
        }
        if (!*ok) {
            log.warn("Server access denied: invalid server password", "user", req.username, "ip", from);
            refuse(entry, from, PacketType::INVALID_PASSWORD, reasonPayload("INVALID SERVER PASSWORD"));
            co_return;
        }
        log.debug("Server password verified successfully", "user", req.username);
    }

    if (!protocolAccepted(req, from, entry)) co_return;

    // Room password or share token, then a unique name within the room. The
    // room password comparison (bcrypt, tens of milliseconds) runs on the
    // blocking pool; the room is then looked up by name afresh for the name
    // check (it may have changed meanwhile).
    bool tokenAdmitted = false;
    std::string checkedRoomUid;  // the room whose credential this check covered (admission re-checks any other)
    std::shared_ptr<Room> room = d_.rooms.findByName(req.roomName);
    if (room) checkedRoomUid = room->UID;
    if (room) {
        const PasswordCheck check = [this](uint32_t ip, std::string password, std::string hash) {
            return checkPassword(ip, std::move(password), std::move(hash));
        };
        switch (co_await verifyRoomCredential(*room, req.token, req.roomPassword, from.ip, check)) {
            case CredentialVerdict::NoPassword: break;
            case CredentialVerdict::Token:
                tokenAdmitted = true;
                log.info("Token authorization was successful", "user", req.username);
                break;
            case CredentialVerdict::Password:
                log.info("Password authorization was successful", "user", req.username);
                room = d_.rooms.findByName(req.roomName);
                break;
            case CredentialVerdict::Dropped: checkDropped(from, "JOIN_REQUEST"); co_return;
            case CredentialVerdict::Refused:
                refuseRoomCredential(d_.logs, d_.backoff, d_.sender, *entry, req.username, req.roomName, from,
                                     [&] { d_.handshakes.remove(entry); });
                co_return;
        }
    }
    acceptJoin(req, from, entry, room, checkedRoomUid, tokenAdmitted, inFlight);
}

// The protocol window: a version outside it is refused and the handshake ends.
bool HandshakeService::protocolAccepted(const wire::JoinRequestPayload& req, const UdpAddr& from,
                                        const std::shared_ptr<HandshakeEntry>& entry) {
    if (auto refusal = handshake::protocolRefusal(req.protocol)) {
        if (req.protocol > kProtocolVersion) {
            d_.logs.debounced(LogLevel::Warn, "Client protocol too new (Server outdated)", "user", req.username,
                              "client_v", req.protocol, "server_max", kProtocolVersion);
        } else {
            d_.logs.debounced(LogLevel::Warn, "Client protocol too old", "user", req.username, "client_v",
                              req.protocol, "min", kMinProtocolVersion);
        }
        refuse(entry, from, PacketType::FORCE_DISCONNECT, reasonPayload(std::move(*refusal)));
        return false;
    }
    if (req.protocol == kMinProtocolVersion) {
        d_.logs.debounced(LogLevel::Info, "Client using older but compatible protocol", "user", req.username, "v",
                          req.protocol);
    }
    return true;
}

// The credentials passed: the final name is chosen, the entry waits for the
// ACK and JOIN_ACCEPTED leaves.
void HandshakeService::acceptJoin(const wire::JoinRequestPayload& req, const UdpAddr& from,
                                  const std::shared_ptr<HandshakeEntry>& entry, const std::shared_ptr<Room>& room,
                                  const std::string& checkedRoomUid, bool tokenAdmitted, CheckInFlight& inFlight) {
    const uint16_t uid = entry->UID;
    const ServerConfig& cfg = d_.config;
    std::string finalName = req.username;
    if (room) finalName = uniqueNameIn(*room, req.username, uid);
    inFlight.release();

    // The entry waits for the ACK before JOIN_ACCEPTED leaves, so that an ACK
    // answering it at once always finds the entry ready (otherwise it would be
    // missed and only the retransmission 3 s later would draw a matching one).
    const auto marked = d_.handshakes.markWaitingAck(
        req.handshakeSessionId,
        AcceptedJoin{finalName, req.roomName, tokenAdmitted ? req.token : req.roomPassword, req.transactionId,
                     checkedRoomUid},
        MonoClock::now(), cfg.MaxUsers);
    if (marked == HandshakeTable::Marked::ServerFull) {
        refusals_.serverFull.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Join refused: server is full", "uid", uid, "limit", cfg.MaxUsers);
        refuse(entry, from, PacketType::FORCE_DISCONNECT, reasonPayload("SERVER_FULL"));
        return;
    }

    wire::JoinAcceptedPayload accepted;
    accepted.uid = uid;
    accepted.transactionId = req.transactionId;
    accepted.handshakeSessionId = req.handshakeSessionId;
    accepted.prevTransactionId = req.transactionId;
    accepted.finalUsername = finalName;
    d_.sender.sendEncrypted(entry->Session, uid, from, PacketType::JOIN_ACCEPTED, accepted, req.transactionId);
    d_.logs.log.debug("Processed encrypted JOIN_REQUEST, sent encrypted JOIN_ACCEPTED", "uid", uid, "final_username",
                      finalName);
}

void HandshakeService::handleServerPasswordCheck(FromHandshake sender, std::span<const uint8_t> pkt) {
    const UdpAddr& from = sender.addr;
    const uint16_t uid = sender.entry->UID;
    auto req = wire::decodeJson<wire::ServerPasswordCheckPayload>(payloadText(pkt));
    if (!req) return;
    // Checked here as well as after the comparison, so that a check naming
    // another handshake costs no bcrypt work.
    auto entry = d_.handshakes.findBySession(req->handshakeSessionId);
    if (!entry || entry->UID != req->uid || req->uid != uid) return;
    if (entry->CheckInFlight.exchange(true)) {
        refusals_.checkInProgress.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Debug, "SERVER_PASSWORD_CHECK dropped: this handshake's check is still running",
                          "uid", uid);
        return;
    }
    d_.tasks.spawn(checkServerPassword(std::move(*req), from, uid, std::move(entry)));
}

// The pre-flight password test. The comparison runs on the blocking pool
// without any lock; the entry is then taken out of the table (its UID
// released) and answered. An entry that went away meanwhile (time-out) gets no
// answer, as if the check had come after it. The check ends the handshake
// whatever its result.
asio::awaitable<void> HandshakeService::checkServerPassword(wire::ServerPasswordCheckPayload req, UdpAddr from,
                                                            uint16_t uid, std::shared_ptr<HandshakeEntry> checked) {
    CheckInFlight inFlight(std::move(checked));
    bool success = true;
    if (d_.config.ServerPasswordEnabled) {
        const std::optional<bool> ok =
            co_await checkPassword(from.ip, req.serverPassword, d_.config.ServerPasswordHash);
        if (!ok) {
            checkDropped(from, "SERVER_PASSWORD_CHECK");
            co_return;
        }
        success = *ok;
    }
    if (req.uid != uid) co_return;
    auto entry = d_.handshakes.takeIfUid(req.handshakeSessionId, uid);
    if (!entry) co_return;
    wire::ServerPasswordResultPayload result;
    result.success = success;
    result.reason = success ? "OK" : "INVALID SERVER PASSWORD";
    d_.sender.sendEncrypted(entry->Session, entry->UID, entry->ClientAddr, PacketType::SERVER_PASSWORD_RESULT,
                            result, crypto::newUuidV4());
    d_.logs.log.debug("Server password check processed", "success", success, "ip", from);
}

// ---- completion ---------------------------------------------------------------

void HandshakeService::handleClearAck(const uint8_t* data, size_t len, const UdpAddr& from) {
    auto ack = wire::decodeJson<wire::AckPayload>(asText(data + 1, len - 1));
    if (!ack) {
        d_.logs.debounced(LogLevel::Warn, "Invalid payload ACK, unable to route", "from", from, "error",
                          ack.error());
        return;
    }
    // The sender's address is not compared with the entry's: a client may
    // acknowledge from another port.
    if (d_.handshakes.hasTransaction(ack->transactionId)) {
        acknowledgeJoin(std::span<const uint8_t>(data, len), from);
    } else {
        d_.logs.log.debug("Ignored unencrypted ACK that does not match any active handshake session", "tx_id",
                          ack->transactionId, "from", from);
    }
}

void HandshakeService::handleAck(FromHandshake sender, std::span<const uint8_t> pkt) {
    acknowledgeJoin(pkt, sender.addr);
}

void HandshakeService::acknowledgeJoin(std::span<const uint8_t> pkt, const UdpAddr& from) {
    auto ack = wire::decodeJson<wire::AckPayload>(payloadText(pkt));
    if (!ack) {
        d_.logs.debounced(LogLevel::Warn, "Invalid payload ACK", "from", from, "error", ack.error());
        return;
    }
    std::shared_ptr<HandshakeEntry> finished = d_.handshakes.takeAcknowledged(ack->transactionId);
    if (!finished) return;
    // The UID passes to the new client; it is not released here.
    d_.logs.log.info("Received ACK for JOIN_ACCEPTED, finalizing connection", "uid", finished->UID, "user",
                     finished->Username);
    d_.admission.admit(std::move(finished));
}

void HandshakeService::checkTimeouts() {
    for (const auto& x : d_.handshakes.sweep(MonoClock::now())) {
        HandshakeEntry& e = *x.entry;
        switch (x.kind) {
            case HandshakeExpiry::Kind::JoinRequestMissing:
                d_.logs.debounced(LogLevel::Warn,
                                  "Client did not send JOIN_REQUEST within the specified time, deleting the entry",
                                  "uid", e.UID);
                break;
            case HandshakeExpiry::Kind::AckMissing:
                d_.logs.debounced(LogLevel::Warn, "No ACK received after maximum number of attempts, deleting entry",
                                  "uid", e.UID, "status", HandshakeStatus::WaitingAck);
                d_.sender.sendStaleProbe(e.ClientAddr, e.UID);
                break;
            case HandshakeExpiry::Kind::Retransmit: {
                d_.logs.log.debug("ACK timeout, retrying sending", "uid", e.UID, "retries", x.retries);
                // A retransmission carries neither prevTransactionId nor finalUsername.
                wire::JoinAcceptedPayload again;
                again.uid = e.UID;
                again.transactionId = x.transactionId;
                again.handshakeSessionId = e.HandshakeSessionID;
                d_.sender.sendEncrypted(e.Session, e.UID, e.ClientAddr, PacketType::JOIN_ACCEPTED, again,
                                        x.transactionId);
                break;
            }
        }
    }
}

}  // namespace ostrel
