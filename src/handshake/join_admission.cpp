// Join admission: the encrypted JOIN_REQUEST (step 2/3 of the handshake) and
// the SERVER_PASSWORD_CHECK pre-flight. Every bcrypt comparison runs on the
// blocking pool; the handlers hand the slow part to a coroutine and never hold
// a registry lock across a wait.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "crypto/uuid.h"
#include "handshake/handshake_entry.h"
#include "handshake/handshake_registry.h"
#include "handshake/password_check.h"
#include "rooms/room.h"
#include "rooms/tokens_hash.h"
#include "server/server.h"

namespace ostrel {

namespace {

using wire::PacketType;

// "abcdef..." for a long token, "abc..." for a short one; cut on a character
// boundary so that a client-chosen text never leaves half a character in the log.
std::string tokenForLog(std::string_view token) {
    size_t pos = 0;
    for (int chars = 0; pos < token.size() && chars < 6; ++chars) {
        ++pos;
        while (pos < token.size() && (static_cast<uint8_t>(token[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(token.substr(0, pos)) + "...";
}

// The room named exactly `name` (byte for byte), or null. Rooms are keyed by
// their UID, so a name look-up walks them. The caller holds roomsMutex.
std::shared_ptr<Room> findRoomByNameLocked(Server& s, const std::string& name) {
    for (auto& [uid, room] : s.rooms) {
        if (room->RoomName == name) return room;
    }
    return nullptr;
}

bool tokenAdmits(Room& room, const std::string& token) {
    const std::string key = hashToken(token);
    std::shared_lock lock(room.tokensMutex);
    auto it = room.Tokens.find(key);
    if (it == room.Tokens.end()) return false;
    return it->second.IsPermanent || std::chrono::system_clock::now() < it->second.Expiry;
}

// The requested name, or the name followed by the UID when a member of the
// room already has it. The new name is not checked again.
std::string uniqueNameIn(Server& s, Room& room, const std::string& wanted, uint16_t uid) {
    bool taken = false;
    {
        std::shared_lock lock(room.listMutex);
        for (const auto& member : room.mainClientList) {
            if (member.username == wanted) {
                taken = true;
                break;
            }
        }
    }
    if (!taken) return wanted;
    std::string renamed = wanted + std::to_string(uid);
    s.log().info("The username is taken. A new, unique name has been assigned.", "original", wanted, "new", renamed,
                 "uid", uid);
    return renamed;
}

// Ends a refused handshake: the entry and its UID go, then the reply leaves
// under the entry's key. Removing first means that whatever the client sends
// once it has read the refusal already finds the handshake gone.
template <class P>
void refuse(Server& s, const std::shared_ptr<HandshakeEntry>& entry, const UdpAddr& to, PacketType type,
            const P& payload) {
    handshake::removeEntry(s, entry);
    s.sendEncrypted(entry->Session, entry->UID, to, type, payload, crypto::newUuidV4());
}

wire::ForceDisconnectPayload reasonPayload(std::string reason) {
    wire::ForceDisconnectPayload p;
    p.reason = std::move(reason);
    return p;
}

// Steps after the session check. Replies use the entry's own session state, so
// their sequence numbers continue the entry's outbound counter (one atomic
// counter shared by every sender of this entry).
asio::awaitable<void> admitJoin(Server* srv, wire::JoinRequestPayload req, UdpAddr from,
                                std::shared_ptr<HandshakeEntry> entry) {
    Server& s = *srv;
    const uint16_t uid = entry->UID;
    const ServerConfig& cfg = s.config().Server;

    // Server password.
    if (cfg.ServerPasswordEnabled) {
        const bool ok =
            co_await handshake::bcryptVerifyOffIo(s.runtime(), req.serverPassword, cfg.ServerPasswordHash);
        if (!ok) {
            s.log().warn("Server access denied: invalid server password", "user", req.username, "ip", from);
            refuse(s, entry, from, PacketType::INVALID_PASSWORD, reasonPayload("INVALID SERVER PASSWORD"));
            co_return;
        }
        s.log().debug("Server password verified successfully", "user", req.username);
    }

    // Protocol window.
    if (req.protocol < kMinProtocolVersion || req.protocol > kProtocolVersion) {
        std::string reason;
        if (req.protocol > kProtocolVersion) {
            s.log().warn("Client protocol too new (Server outdated)", "user", req.username, "client_v", req.protocol,
                         "server_max", kProtocolVersion);
            reason = "SERVER_OUTDATED: Server supports protocol: v" + std::to_string(kMinProtocolVersion) + " to v" +
                     std::to_string(kProtocolVersion) + " (You have v" + std::to_string(req.protocol) + ")";
        } else {
            s.log().warn("Client protocol too old", "user", req.username, "client_v", req.protocol, "min",
                         kMinProtocolVersion);
            reason = "UPDATE_REQUIRED: Minimum protocol v" + std::to_string(kMinProtocolVersion) +
                     " required (You have v" + std::to_string(req.protocol) + ")";
        }
        refuse(s, entry, from, PacketType::FORCE_DISCONNECT, reasonPayload(std::move(reason)));
        co_return;
    }
    if (req.protocol == kMinProtocolVersion) {
        s.log().info("Client using older but compatible protocol", "user", req.username, "v", req.protocol);
    }

    // Room password or share token, then a unique name within the room.
    //
    // The rooms registry is read-locked for the look-up, the token check and the
    // name check. The room password comparison (bcrypt, tens of milliseconds)
    // must not run under that lock, nor on this io thread: the room's hash is
    // copied under the lock, the lock is released, the comparison runs on the
    // blocking pool, and the lock is taken again for the name check, which then
    // looks the room up by name afresh (it may have changed meanwhile).
    bool tokenAdmitted = false;
    std::string finalName = req.username;
    {
        std::shared_lock roomsLock(s.roomsMutex);
        std::shared_ptr<Room> room = findRoomByNameLocked(s, req.roomName);
        if (room && !room->PasswordHash.empty()) {
            if (!req.token.empty() && tokenAdmits(*room, req.token)) {
                tokenAdmitted = true;
                s.log().info("Token authorization was successful", "user", req.username);
            }
            if (!tokenAdmitted) {
                std::string hash = room->PasswordHash;
                roomsLock.unlock();
                const bool ok = co_await handshake::bcryptVerifyOffIo(s.runtime(), req.roomPassword, std::move(hash));
                if (!ok) {
                    s.log().warn("Access denied: invalid password or token", "user", req.username, "room",
                                 req.roomName);
                    {
                        std::lock_guard lock(s.authFailuresMutex);
                        s.authFailures[from.ip] = MonoClock::now();
                    }
                    s.log().debug("Sending encrypted INVALID_PASSWORD", "to", entry->ClientAddr);
                    refuse(s, entry, from, PacketType::INVALID_PASSWORD, reasonPayload("WRONG PASSWORD OR TOKEN"));
                    co_return;
                }
                s.log().info("Password authorization was successful", "user", req.username);
                roomsLock.lock();
                room = findRoomByNameLocked(s, req.roomName);
            }
        }
        if (room) finalName = uniqueNameIn(s, *room, req.username, uid);
    }

    // The entry waits for the ACK before JOIN_ACCEPTED leaves, so that an ACK
    // answering it at once always finds the entry ready (otherwise it would be
    // missed and only the retransmission 3 s later would draw a matching one).
    {
        std::unique_lock lock(s.handshakeListMutex);
        if (auto e = handshake::findEntryLocked(s, req.handshakeSessionId)) {
            e->Status = HandshakeStatus::WaitingAck;
            e->Username = finalName;
            e->RoomName = req.roomName;
            e->RoomPassword = tokenAdmitted ? req.token : req.roomPassword;
            e->Retries = 0;
            e->LastPacketSentTime = MonoClock::now();
            e->CurrentTransactionID = req.transactionId;
        }
    }

    wire::JoinAcceptedPayload accepted;
    accepted.uid = uid;
    accepted.transactionId = req.transactionId;
    accepted.handshakeSessionId = req.handshakeSessionId;
    accepted.prevTransactionId = req.transactionId;
    accepted.finalUsername = finalName;
    s.sendEncrypted(entry->Session, uid, from, PacketType::JOIN_ACCEPTED, accepted, req.transactionId);
    s.log().debug("Processed encrypted JOIN_REQUEST, sent encrypted JOIN_ACCEPTED", "uid", uid, "final_username",
                  finalName);
}

// The pre-flight password test. The comparison runs on the blocking pool
// without any lock; the entry is then looked up again under the write lock of
// the handshake list, and the answer, the removal and the UID release happen
// together under that lock. An entry that went away meanwhile (time-out) gets
// no answer, as if the check had come after it.
asio::awaitable<void> checkServerPassword(Server* srv, wire::ServerPasswordCheckPayload req, UdpAddr from,
                                          uint16_t datagramUid) {
    Server& s = *srv;
    const ServerConfig& cfg = s.config().Server;
    bool success = true;
    if (cfg.ServerPasswordEnabled) {
        success = co_await handshake::bcryptVerifyOffIo(s.runtime(), req.serverPassword, cfg.ServerPasswordHash);
    }

    std::unique_lock lock(s.handshakeListMutex);
    auto entry = handshake::findEntryLocked(s, req.handshakeSessionId);
    if (!entry || entry->UID != req.uid || req.uid != datagramUid) co_return;
    wire::ServerPasswordResultPayload result;
    result.success = success;
    result.reason = success ? "OK" : "INVALID SERVER PASSWORD";
    s.sendEncrypted(entry->Session, entry->UID, entry->ClientAddr, PacketType::SERVER_PASSWORD_RESULT, result,
                    crypto::newUuidV4());
    s.log().debug("Server password check processed", "success", success, "ip", from);
    // The check ends the handshake whatever its result.
    handshake::removeEntryLocked(s, entry);
}

}  // namespace

void Server::handleJoinRequest(const uint8_t* pkt, size_t len, const UdpAddr& from, uint16_t uid) {
    auto decoded =
        wire::decodeJson<wire::JoinRequestPayload>(std::string_view(reinterpret_cast<const char*>(pkt + 1), len - 1));
    if (!decoded) {
        log().warn("Invalid payload JOIN_REQUEST", "from", from, "error", decoded.error());
        return;
    }
    wire::JoinRequestPayload& req = *decoded;

    if (!req.token.empty()) {
        log().debug("JOIN_REQUEST received with token", "user", req.username, "room", req.roomName, "token",
                    tokenForLog(req.token));
    } else {
        log().debug("Received JOIN_REQUEST without token (standard password)", "user", req.username, "room",
                    req.roomName);
    }
    if (req.username.empty() || req.roomName.empty()) {
        log().warn("JOIN_REQUEST rejected due to empty username or room name", "uid", req.uid, "user", req.username,
                   "room", req.roomName);
        return;
    }
    log().debug("Login attempt", "user", req.username, "room", req.roomName, "hasToken", !req.token.empty());

    // A request acts only on the handshake under whose key it arrived. The
    // entry's status is not looked at: a repeated request is processed again.
    std::shared_ptr<HandshakeEntry> entry;
    {
        std::shared_lock lock(handshakeListMutex);
        entry = handshake::findEntryLocked(*this, req.handshakeSessionId);
    }
    if (!entry || entry->UID != req.uid || req.uid != uid) {
        log().warn("Received JOIN_REQUEST with invalid/old HandshakeSessionID or UID", "sessionId",
                   req.handshakeSessionId, "uid", req.uid);
        return;
    }
    runtime().spawn(admitJoin(this, std::move(req), from, std::move(entry)));
}

void Server::handleServerPasswordCheck(const uint8_t* pkt, size_t len, const UdpAddr& from, uint16_t uid) {
    auto req = wire::decodeJson<wire::ServerPasswordCheckPayload>(
        std::string_view(reinterpret_cast<const char*>(pkt + 1), len - 1));
    if (!req) return;
    {
        // Checked here as well as after the comparison, so that a check naming
        // another handshake costs no bcrypt work.
        std::shared_lock lock(handshakeListMutex);
        auto entry = handshake::findEntryLocked(*this, req->handshakeSessionId);
        if (!entry || entry->UID != req->uid || req->uid != uid) return;
    }
    runtime().spawn(checkServerPassword(this, std::move(*req), from, uid));
}

}  // namespace ostrel
