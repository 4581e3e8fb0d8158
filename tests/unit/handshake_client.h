#pragma once
// The client side of one handshake against a ServerWorld's dispatcher, built
// from the project's client library.
#include <string>
#include <vector>

#include "server_world.h"

namespace ostrel::test_support {

// The client side of one handshake, from its own source address.
class HandshakeClient {
public:
    HandshakeClient(ServerWorld& w, UdpAddr addr) : w_(w), addr_(addr) {}

    // CONNECTION_REQUEST; true once JOIN_REQUEST_PENDING arrived with a
    // signature made by the server's identity key, false at once when the
    // server refused with FORCE_DISCONNECT.
    bool connect() {
        eph_ = client::EphemeralKeys::generate();
        feed(client::clearDatagram(client::ptype::ConnectionRequest,
                                   client::connectionRequestPayload(client::randomUuid(), eph_.publicKey)));
        std::vector<Reply> pending;
        if (!pollUntil([&] {
                auto r = replies();
                pending = ofType(r, client::ptype::JoinRequestPending);
                return !pending.empty() || !ofType(r, client::ptype::ForceDisconnect).empty();
            }) ||
            pending.empty()) {
            return false;
        }
        auto parsed = client::parseJoinRequestPending(nlohmann::json::parse(pending[0].payload));
        if (!parsed) return false;
        auto identity = client::base64Decode(w_.server->identityPubKeyB64());
        client::Key32 identityKey{};
        if (!identity || identity->size() != identityKey.size()) return false;
        std::copy(identity->begin(), identity->end(), identityKey.begin());
        if (!client::verifyPendingSignature(*parsed, eph_.publicKey, identityKey)) return false;
        pending_ = *parsed;
        session_ = client::ClientSession(client::x25519(eph_.secretKey, pending_.serverEphKey), pending_.uid);
        return true;
    }

    // JOIN_REQUEST under the handshake key; returns its transaction id.
    std::string join(const std::string& user, const std::string& room) {
        client::JoinRequestFields f;
        f.username = user;
        f.roomName = room;
        return join(f);
    }
    // JOIN_REQUEST with the given fields (passwords, protocol), under this
    // handshake's UID and session id and a fresh transaction id.
    std::string join(client::JoinRequestFields f) {
        f.uid = pending_.uid;
        f.transactionId = client::randomUuid();
        f.handshakeSessionId = pending_.handshakeSessionId;
        feed(session_.sealJson(client::ptype::JoinRequest, client::joinRequestPayload(f)));
        return f.transactionId;
    }
    void ack(const std::string& txId) { feed(session_.sealJson(client::ptype::Ack, client::ackPayload(txId))); }

    // Everything the server sent to this client, opened under the session key.
    std::vector<Reply> replies() const { return w_.repliesTo(addr_, session_.key()); }
    std::vector<Reply> joinAccepted() const { return ofType(replies(), client::ptype::JoinAccepted); }

    uint16_t uid() const { return pending_.uid; }
    const std::string& sessionId() const { return pending_.handshakeSessionId; }

private:
    void feed(const client::Bytes& d) { w_.server->dispatcher().onDatagram(d.data(), d.size(), addr_); }

    ServerWorld& w_;
    UdpAddr addr_;
    client::EphemeralKeys eph_{};
    client::PendingJoin pending_;
    client::ClientSession session_;
};

}  // namespace ostrel::test_support
