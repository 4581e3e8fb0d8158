/*
 * Drives one client's side of the protocol over a UDP socket: a clear handshake that agrees on a
 * session key, then encrypted requests such as the join. Incoming datagrams pass through
 * readOne(), which opens them if a session exists and may acknowledge them at once. waitFor()
 * searches queue_ before the socket and parks there what it did not want, so packets may arrive in
 * another order than the caller asks for them. connect() has to succeed before joinRoom(); when
 * either fails, lastError_ says why.
 */
#include "client/test_client.h"

#include <algorithm>
#include <utility>

namespace ostrel::client {

using Clock = std::chrono::steady_clock;

TestClient::TestClient(std::string serverHost, uint16_t serverPort)
    : TestClient(std::move(serverHost), serverPort, Options{}) {}

// Members are initialised in the order of their declaration, so opts_ has to be declared before
// socket_, which reads opts_.bindHost.
TestClient::TestClient(std::string serverHost, uint16_t serverPort, Options options)
    : host_(std::move(serverHost)), port_(serverPort), opts_(std::move(options)), socket_(opts_.bindHost) {}

// Returns nothing only when no datagram came. One that cannot be parsed or opened still comes back
// as a Packet with its raw bytes and sender, so callers have to look at the flags and the type.
std::optional<Packet> TestClient::readOne(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives a negative remainder, which is raised to a wait of zero.
    auto d = socket_.recv(std::max(left, std::chrono::milliseconds(0)));
    if (!d) return std::nullopt;
    Packet p;
    p.raw = d->bytes;
    p.fromHost = d->host;
    p.fromPort = d->port;
    // Without a session, an encrypted datagram takes the clear path below and is not marked
    // encrypted.
    if (!d->bytes.empty() && d->bytes[0] == ptype::Encrypted && haveSession_) {
        p.encrypted = true;
        auto opened = session_.open(d->bytes);
        if (!opened) {
            // The type was never learnt here and keeps its default, so a predicate that compares
            // types should rule out decryptFailed first.
            p.decryptFailed = true;
            p.accepted = false;
            return p;
        }
        p.type = opened->type;
        p.payload = std::move(opened->payload);
        p.seq = opened->seq;
        p.nonce = opened->nonce;
        p.accepted = opened->accepted;
        // Only an object with a string transactionId is acknowledged; get<std::string>() would
        // throw on another JSON type. The ACK leaves while the packet is being read, even if the
        // caller's waitFor() then just queues it.
        if (opts_.autoAck && isReliableType(p.type)) {
            // Repeats are acknowledged too: the earlier ACK may have been lost.
            if (auto j = p.json();
                j && j->is_object() && j->contains("transactionId") && (*j)["transactionId"].is_string()) {
                sendAck((*j)["transactionId"].get<std::string>());
            }
        }
        return p;
    }
    if (auto c = parseClear(d->bytes)) {
        p.type = c->type;
        p.payload = std::move(c->payload);
    }
    return p;
}

// A queued packet is returned at once, oldest first; the timeout matters only when the queue is
// empty.
std::optional<Packet> TestClient::recvPacket(std::optional<std::chrono::milliseconds> timeout) {
    if (!queue_.empty()) {
        Packet p = std::move(queue_.front());
        queue_.pop_front();
        return p;
    }
    return readOne(Clock::now() + bound(timeout));
}

std::optional<Packet> TestClient::waitFor(uint8_t type, std::optional<std::chrono::milliseconds> timeout) {
    return waitFor([type](const Packet& p) { return !p.decryptFailed && p.type == type; }, timeout);
}

// A match in the queue is taken out without disturbing the order of the others. Only if there is
// none does the time limit start and the socket get read.
std::optional<Packet> TestClient::waitFor(const std::function<bool(const Packet&)>& pred,
                                          std::optional<std::chrono::milliseconds> timeout) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (pred(*it)) {
            Packet p = std::move(*it);
            queue_.erase(it);
            return p;
        }
    }
    const auto deadline = Clock::now() + bound(timeout);
    while (Clock::now() < deadline) {
        auto p = readOne(deadline);
        if (!p) break;
        if (pred(*p)) return p;
        // Kept for a later waitFor(), recvPacket() or drain() instead of being lost.
        queue_.push_back(std::move(*p));
    }
    return std::nullopt;
}

// The deadline is set once and arrivals do not extend it: with quiet at 100 ms, a packet after 80
// ms leaves 20 ms for the next.
std::vector<Packet> TestClient::drain(std::chrono::milliseconds quiet) {
    std::vector<Packet> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    const auto deadline = Clock::now() + quiet;
    while (auto p = readOne(deadline)) out.push_back(std::move(*p));
    return out;
}

bool TestClient::sendDatagram(std::span<const uint8_t> bytes) { return socket_.send(host_, port_, bytes); }

bool TestClient::sendClear(uint8_t type, const nlohmann::ordered_json& payload) {
    return sendDatagram(clearDatagram(type, payload));
}

bool TestClient::sendClearRaw(uint8_t type, std::span<const uint8_t> bytes) {
    return sendDatagram(clearDatagramRaw(type, bytes));
}

// Seals with whatever session_ holds, so the key is the agreed one only after connect() has
// succeeded.
bool TestClient::sendEncrypted(uint8_t type, const nlohmann::ordered_json& payload) {
    return sendDatagram(session_.sealJson(type, payload));
}

bool TestClient::sendEncryptedRaw(uint8_t type, std::span<const uint8_t> payload) {
    return sendDatagram(session_.seal(type, payload));
}

// Takes the whole inner packet, so the caller puts the type into the bytes itself.
bool TestClient::sendInner(std::span<const uint8_t> inner) { return sendDatagram(session_.sealRaw(inner)); }

bool TestClient::sendAck(const std::string& transactionId) {
    return sendEncrypted(ptype::Ack, ackPayload(transactionId));
}

bool TestClient::sendJoinRequest(const JoinRequestFields& fields) {
    return sendEncrypted(ptype::JoinRequest, joinRequestPayload(fields));
}

bool TestClient::connect() {
    lastError_.clear();
    connectPackets_.clear();
    // Dropped before the new handshake, so that readOne() does not try the old key on datagrams
    // that arrive during it.
    haveSession_ = false;
    pending_.reset();
    // The key pair and transaction ID are made once per attempt and reused by every repeat, so an
    // answer to any copy of the request fits.
    eph_ = EphemeralKeys::generate();
    connectTxId_ = randomUuid();
    if (!sendClear(ptype::ConnectionRequest, connectionRequestPayload(connectTxId_, eph_.publicKey))) {
        lastError_ = "send of CONNECTION_REQUEST failed";
        return false;
    }
    bool gotAck = false;
    const auto deadline = Clock::now() + opts_.timeout;
    auto resendAt = Clock::now() + opts_.repeat;
    // The ACK and JOIN_REQUEST_PENDING may come in either order; both are needed.
    while (!(gotAck && pending_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            lastError_ = gotAck ? "no JOIN_REQUEST_PENDING" : "no ACK for CONNECTION_REQUEST";
            return false;
        }
        if (opts_.repeat.count() > 0) {
            if (Clock::now() >= resendAt) {
                sendClear(ptype::ConnectionRequest, connectionRequestPayload(connectTxId_, eph_.publicKey));
                resendAt = Clock::now() + opts_.repeat;
            }
            // Wakes in time for the next repeat. The cast drops fractions, so 0.4 ms left would
            // become a wait of 0 and the loop would spin; the extra millisecond carries it past
            // resendAt.
            left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(resendAt - Clock::now()) +
                                      std::chrono::milliseconds(1));
        }
        auto p = waitFor(
            [](const Packet& q) {
                return !q.encrypted && (q.type == ptype::Ack || q.type == ptype::JoinRequestPending ||
                                        q.type == ptype::ForceDisconnect);
            },
            left);
        // Nothing came in this slice; the top of the loop decides between giving up and repeating.
        if (!p) continue;
        connectPackets_.push_back(*p);
        auto j = p->json();
        if (p->type == ptype::ForceDisconnect) {
            lastError_ = "refused: " + (j && j->contains("reason") ? (*j)["reason"].dump() : p->text());
            return false;
        }
        if (p->type == ptype::Ack) {
            // An ACK for another transaction is passed over and does not end the wait.
            if (j && j->is_object() && j->value("transactionId", std::string()) == connectTxId_) gotAck = true;
            continue;
        }
        if (!j) continue;
        auto parsed = parseJoinRequestPending(*j);
        if (!parsed) {
            lastError_ = "malformed JOIN_REQUEST_PENDING: " + p->text();
            return false;
        }
        // Runs only if an identity key is configured. The check takes this attempt's own public
        // key as well as the server's answer.
        if (opts_.identityKey && !verifyPendingSignature(*parsed, eph_.publicKey, *opts_.identityKey)) {
            lastError_ = "JOIN_REQUEST_PENDING signature does not verify";
            return false;
        }
        pending_ = std::move(parsed);
    }
    // Our secret key with the server's public one gives the same X25519 result as the server's
    // opposite pairing. haveSession_ is set last, since readOne() uses session_ once it is true.
    session_ = ClientSession(x25519(eph_.secretKey, pending_->serverEphKey), pending_->uid);
    haveSession_ = true;
    return true;
}

// A refusal is an outcome with accepted false and a reason; nullopt means no session, a failed
// send or no answer.
std::optional<JoinOutcome> TestClient::joinRoom(const std::string& username, const std::string& roomName,
                                                const std::string& roomPassword, int64_t protocol,
                                                const std::string& serverPassword, const std::string& token) {
    if (!haveSession_ || !pending_) {
        lastError_ = "joinRoom before connect";
        return std::nullopt;
    }
    JoinRequestFields f;
    f.uid = pending_->uid;
    f.username = username;
    f.roomName = roomName;
    f.roomPassword = roomPassword;
    f.transactionId = randomUuid();
    f.handshakeSessionId = pending_->handshakeSessionId;
    f.token = token;
    f.protocol = protocol;
    f.serverPassword = serverPassword;
    if (!sendJoinRequest(f)) {
        lastError_ = "send of JOIN_REQUEST failed";
        return std::nullopt;
    }
    // Clear packets do not count as an answer, so a FORCE_DISCONNECT left from the handshake is
    // not taken for one.
    auto answer = [](const Packet& q) {
        return q.encrypted && !q.decryptFailed &&
               (q.type == ptype::JoinAccepted || q.type == ptype::InvalidPassword ||
                q.type == ptype::ForceDisconnect);
    };
    std::optional<Packet> p;
    if (opts_.repeat.count() > 0) {
        const auto deadline = Clock::now() + opts_.timeout;
        while (!p && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // With a timeout of 1000 ms and a repeat of 300 ms the waits are about 300, 300, 300
            // and 100 ms, with the same request, transaction ID included, sent again between them.
            p = waitFor(answer, std::min(left, opts_.repeat));
            if (!p && Clock::now() < deadline) sendJoinRequest(f);
        }
    } else {
        p = waitFor(answer);
    }
    if (!p) {
        lastError_ = "no answer to JOIN_REQUEST";
        return std::nullopt;
    }
    JoinOutcome out;
    out.type = p->type;
    out.transactionId = f.transactionId;
    // A payload that is not JSON becomes null, and the fields read from it below stay empty.
    out.payload = p->json().value_or(nlohmann::json());
    const bool obj = out.payload.is_object();
    if (p->type == ptype::JoinAccepted) {
        out.accepted = true;
        if (obj) out.finalUsername = out.payload.value("finalUsername", std::string());
        const std::string tx = obj ? out.payload.value("transactionId", std::string()) : std::string();
        if (opts_.ackJoinClear) {
            sendClear(ptype::Ack, ackPayload(tx));
        } else {
            sendAck(tx);
        }
    } else if (obj) {
        out.reason = out.payload.value("reason", std::string());
    }
    return out;
}

bool TestClient::connectAndJoin(const std::string& username, const std::string& roomName,
                                const std::string& roomPassword) {
    if (!connect()) return false;
    auto r = joinRoom(username, roomName, roomPassword);
    // joinRoom() leaves lastError_ alone on a refusal, so it is filled here; if there was no
    // outcome, its own message stands.
    if (r && !r->accepted) lastError_ = "join refused: " + r->reason;
    return r && r->accepted;
}

// Needs no session: it names a UID the server should not know and reads the identity key from the
// clear STALE_PROBE that comes back.
std::optional<Key32> TestClient::fetchIdentity(uint16_t unknownUid) {
    // Any well-formed envelope will do: the server looks the UID up before decrypting.
    Bytes probe(3 + 12 + 9 + 16, 0);
    probe[0] = ptype::Encrypted;
    // The UID goes high byte first: 300 (0x012C) becomes 1 and 44.
    probe[1] = static_cast<uint8_t>(unknownUid >> 8);
    probe[2] = static_cast<uint8_t>(unknownUid);
    if (!sendDatagram(probe)) return std::nullopt;
    auto p = waitFor([](const Packet& q) { return !q.encrypted && q.type == ptype::StaleProbe; });
    if (!p) return std::nullopt;
    auto j = p->json();
    // is_object() has to come first, as [] with a name throws on an array. A missing member is
    // created as null and so fails is_string().
    if (!j || !j->is_object() || !(*j)["new_identity"].is_string()) return std::nullopt;
    auto key = base64Decode((*j)["new_identity"].get<std::string>());
    // The length is checked before the copy because out has room for exactly 32 bytes.
    if (!key || key->size() != 32) return std::nullopt;
    Key32 out{};
    std::copy(key->begin(), key->end(), out.begin());
    return out;
}

}  // namespace ostrel::client
