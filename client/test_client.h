#pragma once
// A blocking protocol client for end-to-end tests: handshake, join, encrypted send and
// receive with a queue. Every wait is bounded.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/wire_client.h"

namespace ostrel::client {

struct Packet {
    bool encrypted = false;
    bool decryptFailed = false;  // an encrypted datagram our session could not open
    uint8_t type = 0;            // inner type for encrypted packets
    Bytes payload;               // bytes after the type byte
    uint64_t seq = 0;            // encrypted only
    Nonce12 nonce{};             // encrypted only
    bool accepted = true;        // replay-window verdict (a repeat arrives with false)
    Bytes raw;                   // the datagram as received
    std::string fromHost;
    uint16_t fromPort = 0;

    std::optional<nlohmann::json> json() const { return parseJson(payload); }
    std::string text() const { return toString(payload); }
};

struct JoinOutcome {
    bool accepted = false;  // JOIN_ACCEPTED arrived
    uint8_t type = 0;       // JOIN_ACCEPTED, INVALID_PASSWORD or FORCE_DISCONNECT
    nlohmann::json payload;
    std::string finalUsername;  // from JOIN_ACCEPTED
    std::string reason;         // from a refusal
    std::string transactionId;  // of our JOIN_REQUEST
};

class TestClient {
public:
    struct Options {
        std::string bindHost = "127.0.0.1";
        std::chrono::milliseconds timeout{5000};  // default bound of every wait
        bool autoAck = false;                     // answer reliable packets with an encrypted ACK
        bool ackJoinClear = false;                // acknowledge JOIN_ACCEPTED with a clear ACK
        std::optional<Key32> identityKey;         // when set, connect() checks the signature
        // When non-zero, connect() and joinRoom() send their request again (same
        // transaction id and key) after each `repeat` without an answer, as a
        // client does when a datagram may have been lost or dropped.
        std::chrono::milliseconds repeat{0};
    };

    TestClient(std::string serverHost, uint16_t serverPort);
    TestClient(std::string serverHost, uint16_t serverPort, Options options);

    // CONNECTION_REQUEST, then waits for the clear ACK and JOIN_REQUEST_PENDING and keeps the
    // session key. False on time-out, refusal (FORCE_DISCONNECT) or a bad signature; see lastError().
    bool connect();
    // JOIN_REQUEST, wait for JOIN_ACCEPTED (acknowledged at once) or a refusal. nullopt on time-out.
    std::optional<JoinOutcome> joinRoom(const std::string& username, const std::string& roomName,
                                        const std::string& roomPassword = "", int64_t protocol = 6,
                                        const std::string& serverPassword = "", const std::string& token = "");
    // connect() and joinRoom() in one; true when admitted.
    bool connectAndJoin(const std::string& username, const std::string& roomName,
                        const std::string& roomPassword = "");

    // Next packet (queued first, then from the socket); nullopt after the timeout.
    std::optional<Packet> recvPacket(std::optional<std::chrono::milliseconds> timeout = {});
    // First packet of the type (or matching pred); packets passed over stay queued in order.
    std::optional<Packet> waitFor(uint8_t type, std::optional<std::chrono::milliseconds> timeout = {});
    std::optional<Packet> waitFor(const std::function<bool(const Packet&)>& pred,
                                  std::optional<std::chrono::milliseconds> timeout = {});
    // Reads the socket for `quiet` and returns everything that came (queue included).
    std::vector<Packet> drain(std::chrono::milliseconds quiet);

    bool sendDatagram(std::span<const uint8_t> bytes);
    bool sendClear(uint8_t type, const nlohmann::ordered_json& payload);
    bool sendClearRaw(uint8_t type, std::span<const uint8_t> bytes = {});
    bool sendEncrypted(uint8_t type, const nlohmann::ordered_json& payload);
    bool sendEncryptedRaw(uint8_t type, std::span<const uint8_t> payload = {});  // type | payload
    bool sendInner(std::span<const uint8_t> inner);                              // whole inner packet
    bool sendAck(const std::string& transactionId);                              // encrypted ACK
    bool sendJoinRequest(const JoinRequestFields& fields);

    // Learns the server's identity key from the STALE_PROBE that an encrypted datagram with an
    // unknown UID draws. Returns nullopt when none arrives in time.
    std::optional<Key32> fetchIdentity(uint16_t unknownUid = 65535);

    ClientSession& session() { return session_; }
    UdpSocket& socket() { return socket_; }
    uint16_t uid() const { return session_.uid(); }
    const EphemeralKeys& ephemeral() const { return eph_; }
    const std::optional<PendingJoin>& pending() const { return pending_; }
    const std::string& connectTransactionId() const { return connectTxId_; }
    // Clear packets consumed by connect(), in arrival order.
    const std::vector<Packet>& connectPackets() const { return connectPackets_; }
    const std::string& lastError() const { return lastError_; }
    const std::string& serverHost() const { return host_; }
    uint16_t serverPort() const { return port_; }
    size_t queued() const { return queue_.size(); }
    void clearQueue() { queue_.clear(); }

private:
    std::optional<Packet> readOne(std::chrono::steady_clock::time_point deadline);
    std::chrono::milliseconds bound(std::optional<std::chrono::milliseconds> t) const {
        return t ? *t : opts_.timeout;
    }

    std::string host_;
    uint16_t port_;
    Options opts_;
    UdpSocket socket_;
    ClientSession session_;
    bool haveSession_ = false;
    EphemeralKeys eph_{};
    std::optional<PendingJoin> pending_;
    std::string connectTxId_;
    std::vector<Packet> connectPackets_;
    std::deque<Packet> queue_;
    std::string lastError_;
};

}  // namespace ostrel::client
