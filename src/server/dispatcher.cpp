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
    const InDatagram one{data, len, from, 0};
    onBatch(std::span<const InDatagram>(&one, 1));
}

void Dispatcher::onBatch(std::span<const InDatagram> batch) {
    size_t bytes = 0;
    for (const InDatagram& d : batch) bytes += d.len;
    d_.stats.countReceivedMany(bytes, batch.size());
    for (const InDatagram& d : batch) route(d.data, d.len, d.from, d.queuedNs);
    d_.relay.flush();
}

void Dispatcher::route(const uint8_t* data, size_t len, const UdpAddr& from, int64_t queuedNs) {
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
            handleMemberDatagram(client, data, len, from, queuedNs);
            return;
        }
    }
    if (d_.limiter.limited(from.ip, MonoClock::now())) return;
    if (len == 0) return;
    switch (data[0]) {
        case static_cast<uint8_t>(PacketType::CONNECTION_REQUEST):
            d_.handshake.handleConnectionRequest(data, len, from);
            return;
        case static_cast<uint8_t>(PacketType::ACK): d_.handshake.handleClearAck(data, len, from); return;
        case static_cast<uint8_t>(PacketType::PING): handleUnencryptedPing(from); return;
        case static_cast<uint8_t>(PacketType::ENCRYPTED): handleHandshakeEnvelope(data, len, from); return;
        default:
            d_.logs.debounced(LogLevel::Warn, "An unexpected, unencrypted packet was received.", "type", data[0],
                              "from", from);
            return;
    }
}

namespace {

// What differs between the two kinds of key holder an envelope is opened
// for: the session, whether a refused envelope is counted against its source
// address, whether an accepted one counts against the holder's own budget and
// moves it to the address it came from, and the attributes of the lines a
// refusal writes. Being
// local to this file, each instantiation of the envelope step has one
// caller and is compiled into it.
//
// A registered member. Its datagrams are not counted against their source
// address before they are opened (an authentic one counts against the
// member's own budget), so one that is refused is counted against it here.
struct MemberKey {
    static constexpr bool kChargesAddress = true;
    static constexpr bool kOwnBudget = true;
    static constexpr const char* kTooShort = "Decrypted packet too short for sequence header";
    static constexpr const char* kTooShortKey = "from";
    static constexpr const char* kReplayed = "Replay attack detected or packet too old";
    static constexpr const char* kReplayedKey = "user";

    const std::shared_ptr<Client>& client;
    MonoTime now;

    wire::SessionKeyState& session() const { return client->Session; }
    uint16_t uid() const { return client->UID; }
    const std::string& name() const { return client->Username; }
};

// A handshake in progress. Its datagram was counted against the source
// address before the entry was looked up.
struct HandshakeKey {
    static constexpr bool kChargesAddress = false;
    static constexpr bool kOwnBudget = false;
    static constexpr const char* kTooShort = "Decrypted handshake packet too short for sequence header";
    static constexpr const char* kTooShortKey = "uid";
    static constexpr const char* kReplayed = "Replay attack detected or handshake packet too old";
    static constexpr const char* kReplayedKey = "uid";

    const std::shared_ptr<HandshakeEntry>& entry;

    wire::SessionKeyState& session() const { return entry->Session; }
    uint16_t uid() const { return entry->UID; }
    uint16_t name() const { return entry->UID; }
};

}  // namespace

template <class Holder>
std::optional<std::span<const uint8_t>> Dispatcher::openEnvelope(const Holder& holder, const uint8_t* data,
                                                                 size_t len, const UdpAddr& from) {
    // A refused envelope of a member costs its source address; one over that
    // address's limit is dropped without a line.
    auto addressLimited = [&] {
        if constexpr (Holder::kChargesAddress) {
            return d_.limiter.limited(from.ip, holder.now);
        } else {
            return false;
        }
    };
    // One buffer per kind of holder and thread.
    thread_local std::array<uint8_t, wire::kMaxDatagram> plain;
    auto opened = wire::decryptPacket(holder.session(), data + 3, len - 3, plain.data());
    if (!opened) {
        if (addressLimited()) return std::nullopt;
        drops_.undecryptable.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, "Could not decrypt the package", "uid", holder.uid(), "error",
                          opened.error());
        return std::nullopt;
    }
    const size_t plen = *opened;
    if (plen < wire::kSeqSize) {
        if (addressLimited()) return std::nullopt;
        d_.logs.debounced(LogLevel::Warn, Holder::kTooShort, Holder::kTooShortKey, holder.name());
        return std::nullopt;
    }
    const uint64_t seq = wire::loadBe64(plain.data());
    uint64_t lastSeq = 0;
    if (!wire::verifyInboundSequence(holder.session(), seq, &lastSeq)) {
        // A replayed datagram is not the holder's own traffic.
        if (addressLimited()) return std::nullopt;
        drops_.replayed.fetch_add(1, std::memory_order_relaxed);
        d_.logs.debounced(LogLevel::Warn, Holder::kReplayed, Holder::kReplayedKey, holder.name(), "seq", seq,
                          "lastSeq", lastSeq);
        return std::nullopt;
    }
    if constexpr (Holder::kOwnBudget) {
        // An authentic datagram of a member counts against the member's own
        // budget; when admitted, the member's address and heartbeat follow it.
        Client& client = *holder.client;
        switch (client.DatagramBudget.admit(holder.now, RateLimiter::kLimit, RateLimiter::kWindow)) {
            case FixedWindow::Verdict::Admitted: break;
            case FixedWindow::Verdict::FirstRefusal:
                drops_.memberRateLimited.fetch_add(1, std::memory_order_relaxed);
                d_.logs.log.warn("Rate limit exceeded", "uid", client.UID);
                return std::nullopt;
            case FixedWindow::Verdict::Refused:
                drops_.memberRateLimited.fetch_add(1, std::memory_order_relaxed);
                return std::nullopt;
        }
        // Address and heartbeat are atomics: readers see the old or the new value.
        client.RemoteAddr.store(from);
        client.LastHeartbeat.store(holder.now);
    }
    return std::span<const uint8_t>(plain.data() + wire::kSeqSize, plen - wire::kSeqSize);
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
        // A client that has just acknowledged its JOIN_ACCEPTED may send at
        // once, before its admission has registered it. Its session is not
        // stale: the datagram is dropped like a lost one (the client repeats
        // heartbeats and checks), not answered with a STALE_PROBE that would
        // make it start over.
        if (d_.admission.admitting(uid)) return;
        d_.logs.debounced(
            LogLevel::Warn,
            "Received encrypted packet from unknown UID. Sending STALE_PROBE, uid: " + std::to_string(uid), "from",
            from);
        d_.sender.sendStaleProbe(from, uid);
        return;
    }
    auto inner = openEnvelope(HandshakeKey{entry}, data, len, from);
    if (!inner) return;
    handleHandshakePacket(FromHandshake{entry, from}, *inner);
}

void Dispatcher::handleMemberDatagram(const std::shared_ptr<Client>& client, const uint8_t* data, size_t len,
                                      const UdpAddr& from, int64_t queuedNs) {
    auto inner = openEnvelope(MemberKey{client, MonoClock::now()}, data, len, from);
    if (!inner) return;
    handleClientPacket(FromMember{client, from}, *inner, queuedNs);
}

void Dispatcher::handleHandshakePacket(FromHandshake from, std::span<const uint8_t> pkt) {
    if (pkt.empty()) return;
    switch (pkt[0]) {
        case static_cast<uint8_t>(PacketType::JOIN_REQUEST): d_.handshake.handleJoinRequest(from, pkt); return;
        case static_cast<uint8_t>(PacketType::ACK): d_.handshake.handleAck(from, pkt); return;
        case static_cast<uint8_t>(PacketType::SERVER_PASSWORD_CHECK):
            d_.handshake.handleServerPasswordCheck(from, pkt);
            return;
        default:
            d_.logs.debounced(LogLevel::Warn,
                              "An unexpected encrypted packet was received during the handshake phase", "type",
                              pkt[0], "from", from.addr);
            return;
    }
}

void Dispatcher::handleClientPacket(FromMember from, std::span<const uint8_t> pkt, int64_t queuedNs) {
    if (pkt.empty()) return;
    switch (pkt[0]) {
        case static_cast<uint8_t>(PacketType::HEARTBEAT): handleHeartbeat(from, pkt); return;
        case static_cast<uint8_t>(PacketType::ACK): d_.reliable.handleAck(from, pkt); return;
        case static_cast<uint8_t>(PacketType::DISCONNECT): handleDisconnect(from, pkt); return;
        case static_cast<uint8_t>(PacketType::AUDIO): d_.relay.relay(from, pkt, queuedNs); return;
        case static_cast<uint8_t>(PacketType::PHONE_CALL):
        case static_cast<uint8_t>(PacketType::PHONE_CALL_END): handlePhoneCall(from, pkt); return;
        case static_cast<uint8_t>(PacketType::ListSyncHashVerification):
            d_.listSync.handleHashVerification(from, pkt);
            return;
        case static_cast<uint8_t>(PacketType::PeriodicHashCheck): d_.listSync.handlePeriodicCheck(from, pkt); return;
        case static_cast<uint8_t>(PacketType::SEND_ENCRYPTED_SENDER_KEY):
            d_.inboxes.handleDeposit(from, pkt);
            return;
        case static_cast<uint8_t>(PacketType::INBOX_HASH_VERIFICATION):
            d_.inboxes.handleHashVerification(from, pkt);
            return;
        case static_cast<uint8_t>(PacketType::INBOX_FULL_SYNC_REQUEST):
            d_.inboxes.handleFullSyncRequest(from, pkt);
            return;
        case static_cast<uint8_t>(PacketType::SHARE_TOKEN_REQUEST):
            d_.tokens.handleShareTokenRequest(from, pkt);
            return;
        case static_cast<uint8_t>(PacketType::ROOM_MANAGEMENT):
            d_.membership.handleRoomManagement(from, pkt);
            return;
        default:
            d_.logs.log.warn("Unknown packet type received inside an encrypted package", "type", pkt[0], "from",
                             from.client->Username);
            return;
    }
}

// HEARTBEAT: answered at once with an empty HEARTBEAT_ACK (empty nonce label).
void Dispatcher::handleHeartbeat(FromMember from, std::span<const uint8_t>) {
    Client& client = *from.client;
    d_.sender.sendEncryptedEmpty(client.Session, client.UID, client.RemoteAddr.load(), PacketType::HEARTBEAT_ACK,
                                 "");
}

void Dispatcher::handleDisconnect(FromMember from, std::span<const uint8_t>) {
    d_.membership.startDisconnect(from.client->UID, "Disconnection upon customer request");
}

// PHONE_CALL and PHONE_CALL_END: the notices name the sender's room, which
// the phone-call service (below the rooms) cannot look up itself.
void Dispatcher::handlePhoneCall(FromMember from, std::span<const uint8_t> pkt) {
    std::optional<std::string> roomName;
    if (auto room = d_.rooms.find(from.client->RoomUID)) roomName = room->RoomName;
    d_.phoneCalls.handleRequest(from, pkt, roomName);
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
