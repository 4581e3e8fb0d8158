// Key agreement: the server answers a clear CONNECTION_REQUEST with a clear ACK
// and JOIN_REQUEST_PENDING carrying its signed ephemeral X25519 key, and
// records the attempt as a handshake entry (step 1/3 of the handshake).
#include "handshake/key_agreement.h"

#include <sodium.h>

#include <mutex>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/uuid.h"
#include "crypto/x25519.h"
#include "handshake/handshake_entry.h"
#include "server/server.h"

namespace ostrel {

namespace handshake {

ServerKeyHalf agreeServerKeyHalf(std::string_view clientEphKeyB64, const std::array<uint8_t, 64>& identityPrivKey) {
    // A decoding error is not one: the bytes decoded before it are the key.
    const std::vector<uint8_t> clientBytes = crypto::base64DecodeLenient(clientEphKeyB64);

    crypto::X25519KeyPair eph = crypto::x25519Generate();
    ServerKeyHalf out;
    out.serverPublicKey = eph.publicKey;
    // Raw X25519, unchecked: a low-order client key yields 32 zero bytes.
    out.sessionKey = crypto::x25519SharedSecret(eph.secretKey, crypto::x25519KeyFromBytes(clientBytes));
    sodium_memzero(eph.secretKey.data(), eph.secretKey.size());

    std::vector<uint8_t> message;
    message.reserve(clientBytes.size() + out.serverPublicKey.size());
    message.insert(message.end(), clientBytes.begin(), clientBytes.end());
    message.insert(message.end(), out.serverPublicKey.begin(), out.serverPublicKey.end());
    out.signature = crypto::ed25519Sign(identityPrivKey, std::span<const uint8_t>(message));
    return out;
}

}  // namespace handshake

void Server::handleConnectionRequest(const uint8_t* data, size_t len, const UdpAddr& from) {
    auto payload = wire::decodeJson<wire::ConnectionRequestPayload>(
        std::string_view(reinterpret_cast<const char*>(data + 1), len - 1));
    if (!payload) {
        log().warn("Invalid payload CONNECTION_REQUEST", "from", from, "error", payload.error());
        return;
    }

    // Only connected clients count; handshakes in progress do not.
    const int64_t limit = config_.Server.MaxUsers;
    if (activeClients.load() >= limit) {
        log().warn("Connection attempt rejected: server is full", "ip", from.ipString(), "limit", limit);
        sendPacketJSON(from, wire::PacketType::FORCE_DISCONNECT, wire::ForceDisconnectPayload{"SERVER_FULL"});
        return;
    }

    // The UID is taken before anything is sent, so that a server without a
    // free UID answers exactly like a full one: FORCE_DISCONNECT, no ACK.
    auto uid = uidManager.Get();
    if (!uid) {
        log().error("No UID available for a connection attempt, refusing it", "ip", from.ipString(), "error",
                    uid.error());
        sendPacketJSON(from, wire::PacketType::FORCE_DISCONNECT, wire::ForceDisconnectPayload{"SERVER_FULL"});
        return;
    }

    wire::AckPayload ack;
    ack.transactionId = payload->transactionId;
    sendPacketJSON(from, wire::PacketType::ACK, ack);

    handshake::ServerKeyHalf keys = handshake::agreeServerKeyHalf(payload->clientEphKey, identityPrivKey_);

    auto entry = std::make_shared<HandshakeEntry>();
    entry->Status = HandshakeStatus::WaitingJoinRequest;
    entry->UID = *uid;
    entry->ClientAddr = from;
    entry->HandshakeSessionID = crypto::newUuidV4();
    entry->EncryptionEnabled = true;
    entry->LastPacketSentTime = MonoClock::now();
    entry->PublicKey = payload->clientEphKey;
    entry->Session.SessionKey.assign(keys.sessionKey.begin(), keys.sessionKey.end());
    sodium_memzero(keys.sessionKey.data(), keys.sessionKey.size());
    // The cipher instance is made now, once per key (a 32-byte key cannot fail).
    (void)entry->Session.cipher();
    {
        std::unique_lock lock(handshakeListMutex);
        handshakeList.emplace(entry->HandshakeSessionID, entry);
    }

    wire::JoinRequestPendingPayload pending;
    pending.uid = entry->UID;
    pending.handshakeSessionId = entry->HandshakeSessionID;
    pending.prevTransactionId = payload->transactionId;
    pending.serverEphKey = crypto::base64Encode(std::span<const uint8_t>(keys.serverPublicKey));
    pending.signature = crypto::base64Encode(std::span<const uint8_t>(keys.signature));
    sendPacketJSON(from, wire::PacketType::JOIN_REQUEST_PENDING, pending);

    log().info("New connection attempt (handshake, step 1/3)", "uid", entry->UID, "ip", from.ipString(), "encrypted",
               true);
}

}  // namespace ostrel
