#include "server/dispatcher.h"

#include <array>

#include "common/version.h"

namespace ostrel {

using wire::PacketType;

// Every line that a datagram without a client's session key can trigger goes
// through the debouncer (constant message, variable parts in attributes), so
// that a stream of junk datagrams writes a line per message text every 3 s
// rather than a line per datagram.
//
// The rate limit: a datagram under the UID of a registered member is opened
// first; when it opens and passes the replay window it counts against that
// member's budget, otherwise against its source address. Everything else
// counts against its source address before any other work.
void Dispatcher::onDatagram(const uint8_t* data, size_t len, const UdpAddr& from) {
    d_.stats.countReceived(len);
    // Nothing longer than the largest datagram of the protocol is read: the
    // socket never delivers one, and decryption writes into buffers of that
    // size whichever transport handed the datagram over.
    if (len > wire::kMaxDatagram) {
        d_.logs.debounced(LogLevel::Warn, "Too long packet received, dropping it", "from", from, "bytes", len);
        return;
    }
    if (len >= 3 && data[0] == static_cast<uint8_t>(PacketType::ENCRYPTED)) {
        const uint16_t uid = wire::loadBe16(data + 1);
        if (std::shared_ptr<Client> client = d_.clients.find(uid)) {
            handleMemberDatagram(client, data, len, from);
            return;
        }
    }
    if (d_.limiter.limited(from.ip, MonoClock::now())) return;
    if (len == 0) return;
    switch (data[0]) {
        case static_cast<uint8_t>(PacketType::CONNECTION_REQUEST):
            d_.handshake.handleConnectionRequest(data, len, from);
            return;
        case static_cast<uint8_t>(PacketType::ACK):
            d_.handshake.handleClearAck(data, len, from);
            return;
        case static_cast<uint8_t>(PacketType::PING):
            handleUnencryptedPing(from);
            return;
        case static_cast<uint8_t>(PacketType::ENCRYPTED):
            handleHandshakeEnvelope(data, len, from);
            return;
        default:
            d_.logs.debounced(LogLevel::Warn, "An unexpected, unencrypted packet was received.", "type", data[0],
                              "from", from);
            return;
    }
}

// An encrypted datagram under a UID that no registered member holds: a
// handshake's, or a stale one.
void Dispatcher::handleHandshakeEnvelope(const uint8_t* data, size_t len, const UdpAddr& from) {
    if (len < 3) {
        d_.logs.debounced(LogLevel::Warn, "Too short encrypted packet received", "from", from);
        return;
    }
    const uint16_t uid = wire::loadBe16(data + 1);
    std::shared_ptr<HandshakeEntry> entry = d_.handshakes.findByUid(uid);
    if (entry && entry->ClientAddr.ip != from.ip) entry = nullptr;
    if (!entry) {
        if (d_.backoff.active(from.ip, MonoClock::now())) return;
        d_.logs.debounced(LogLevel::Warn,
                          "Received encrypted packet from unknown UID. Sending STALE_PROBE, uid: " + std::to_string(uid),
                          "from", from);
        d_.sender.sendStaleProbe(from, uid);
        return;
    }

    thread_local std::array<uint8_t, wire::kMaxDatagram> plain;
    auto opened = wire::decryptPacket(entry->Session, data + 3, len - 3, plain.data());
    if (!opened) {
        drops_.undecryptable.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Could not decrypt the package", "uid", uid, "error", opened.error());
        return;
    }
    const size_t plen = *opened;
    if (plen < 8) {
        d_.logs.debounced(LogLevel::Warn, "Decrypted handshake packet too short for sequence header", "uid", uid);
        return;
    }
    const uint64_t seq = wire::loadBe64(plain.data());
    uint64_t lastSeq = 0;
    if (!wire::verifyInboundSequence(entry->Session, seq, &lastSeq)) {
        drops_.replayed.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Replay attack detected or handshake packet too old", "uid", uid, "seq",
                          seq, "lastSeq", lastSeq);
        return;
    }
    handleHandshakePacket(plain.data() + 8, plen - 8, from, uid);
}

void Dispatcher::handleMemberDatagram(const std::shared_ptr<Client>& client, const uint8_t* data, size_t len,
                                      const UdpAddr& from) {
    const MonoTime now = MonoClock::now();
    thread_local std::array<uint8_t, wire::kMaxDatagram> plain;
    auto opened = wire::decryptPacket(client->Session, data + 3, len - 3, plain.data());
    if (!opened) {
        if (d_.limiter.limited(from.ip, now)) return;
        drops_.undecryptable.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Could not decrypt the package", "uid", client->UID, "error",
                          opened.error());
        return;
    }
    const size_t plen = *opened;
    if (plen < 8) {
        if (d_.limiter.limited(from.ip, now)) return;
        d_.logs.debounced(LogLevel::Warn, "Decrypted packet too short for sequence header", "from", client->Username);
        return;
    }
    const uint64_t seq = wire::loadBe64(plain.data());
    uint64_t lastSeq = 0;
    if (!wire::verifyInboundSequence(client->Session, seq, &lastSeq)) {
        // A replayed datagram is not the member's own traffic: it counts
        // against the address it came from.
        if (d_.limiter.limited(from.ip, now)) return;
        drops_.replayed.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Replay attack detected or packet too old", "user", client->Username, "seq",
                          seq, "lastSeq", lastSeq);
        return;
    }
    switch (client->DatagramBudget.admit(now, RateLimiter::kLimit, RateLimiter::kWindow)) {
        case FixedWindow::Verdict::Admitted:
            break;
        case FixedWindow::Verdict::FirstRefusal:
            drops_.memberRateLimited.fetch_add(1, std::memory_order_relaxed);
            d_.logs.log.warn("Rate limit exceeded", "uid", client->UID);
            return;
        case FixedWindow::Verdict::Refused:
            drops_.memberRateLimited.fetch_add(1, std::memory_order_relaxed);
            return;
    }
    // Address and heartbeat are atomics: readers see the old or the new value.
    client->RemoteAddr.store(from);
    client->LastHeartbeat.store(now);
    handleClientPacket(client, plain.data() + 8, plen - 8);
}

void Dispatcher::handleHandshakePacket(const uint8_t* pkt, size_t len, const UdpAddr& from, uint16_t uid) {
    if (len == 0) return;
    switch (pkt[0]) {
        case static_cast<uint8_t>(PacketType::JOIN_REQUEST):
            d_.handshake.handleJoinRequest(pkt, len, from, uid);
            return;
        case static_cast<uint8_t>(PacketType::ACK):
            d_.handshake.handleAck(pkt, len, from);
            return;
        case static_cast<uint8_t>(PacketType::SERVER_PASSWORD_CHECK):
            d_.handshake.handleServerPasswordCheck(pkt, len, from, uid);
            return;
        default:
            d_.logs.debounced(LogLevel::Warn, "An unexpected encrypted packet was received during the handshake phase",
                              "type", pkt[0], "from", from);
            return;
    }
}

void Dispatcher::handleClientPacket(const std::shared_ptr<Client>& client, const uint8_t* pkt, size_t len) {
    if (len == 0) return;
    switch (pkt[0]) {
        case static_cast<uint8_t>(PacketType::HEARTBEAT):
            d_.sender.sendEncryptedEmpty(client->Session, client->UID, client->RemoteAddr.load(),
                                         PacketType::HEARTBEAT_ACK, "");
            return;
        case static_cast<uint8_t>(PacketType::ACK):
            d_.reliable.handleAck(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::DISCONNECT):
            d_.membership.startDisconnect(client->UID, "Disconnection upon customer request");
            return;
        case static_cast<uint8_t>(PacketType::AUDIO):
            d_.relay.relay(*client, pkt, len);
            return;
        case static_cast<uint8_t>(PacketType::PHONE_CALL):
        case static_cast<uint8_t>(PacketType::PHONE_CALL_END): {
            std::optional<std::string> roomName;
            if (auto room = d_.rooms.find(client->RoomUID)) roomName = room->RoomName;
            d_.phoneCalls.handleRequest(client, pkt, len, roomName);
            return;
        }
        case static_cast<uint8_t>(PacketType::ListSyncHashVerification):
            d_.listSync.handleHashVerification(client, pkt + 1, len - 1);
            return;
        case static_cast<uint8_t>(PacketType::PeriodicHashCheck):
            d_.listSync.handlePeriodicCheck(client, pkt + 1, len - 1);
            return;
        case static_cast<uint8_t>(PacketType::SEND_ENCRYPTED_SENDER_KEY):
            d_.inboxes.handleDeposit(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::INBOX_HASH_VERIFICATION):
            d_.inboxes.handleHashVerification(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::INBOX_FULL_SYNC_REQUEST):
            d_.inboxes.handleFullSyncRequest(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::SHARE_TOKEN_REQUEST):
            d_.tokens.handleShareTokenRequest(client, pkt + 1, len - 1);
            return;
        case static_cast<uint8_t>(PacketType::ROOM_MANAGEMENT):
            d_.membership.handleRoomManagement(client, pkt + 1, len - 1);
            return;
        default:
            d_.logs.log.warn("Unknown packet type received inside an encrypted package", "type", pkt[0], "from",
                             client->Username);
            return;
    }
}

void Dispatcher::handleUnencryptedPing(const UdpAddr& from) {
    d_.logs.log.debug("Public PING request", "from", from);
    wire::UnencryptedPongPayload p;
    p.name = d_.config.ServerName;
    p.password_protected = d_.config.ServerPasswordEnabled;
    p.version = kServerVersion;
    p.protocol = kProtocolVersion;
    p.is_public = d_.config.ServerListEnabled;
    d_.sender.sendClear(from, PacketType::PONG, p, /*countStats=*/false);
}

}  // namespace ostrel
