#pragma once
// Client side of the Ostrel wire protocol, written from the datagram layouts alone so that
// tests can check the server against an independent implementation.
//
//   clear datagram:      type (u8) | JSON text or nothing
//   encrypted datagram:  254 | UID (u16 BE) | nonce (12) | ciphertext | tag (16)
//   plaintext:           sequence number (u64 BE) | type (u8) | payload
//   cipher:              ChaCha20-Poly1305 (IETF), no associated data
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::client {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Nonce12 = std::array<uint8_t, 12>;

// Packet type values.
namespace ptype {
constexpr uint8_t ConnectionRequest = 1;
constexpr uint8_t JoinRequestPending = 2;
constexpr uint8_t JoinRequest = 3;
constexpr uint8_t JoinAccepted = 4;
constexpr uint8_t Ack = 5;
constexpr uint8_t ForceDisconnect = 6;
constexpr uint8_t InvalidPassword = 7;
constexpr uint8_t StaleProbe = 8;
constexpr uint8_t Heartbeat = 16;
constexpr uint8_t Disconnect = 17;
constexpr uint8_t Audio = 18;
constexpr uint8_t PhoneCall = 20;
constexpr uint8_t PhoneCallEnd = 21;
constexpr uint8_t ListSyncFragment = 32;
constexpr uint8_t ListSyncHashVerification = 34;
constexpr uint8_t ListSyncOk = 35;
constexpr uint8_t ListSyncMismatch = 36;
constexpr uint8_t IncrementalUpdate = 38;
constexpr uint8_t PeriodicHashCheck = 39;
constexpr uint8_t SendEncryptedSenderKey = 48;
constexpr uint8_t InboxAddNotify = 49;
constexpr uint8_t InboxRemoveNotify = 50;
constexpr uint8_t InboxHashVerification = 51;
constexpr uint8_t InboxHashOk = 52;
constexpr uint8_t InboxHashMismatch = 53;
constexpr uint8_t InboxFullSyncRequest = 54;
constexpr uint8_t InboxSyncFragment = 56;
constexpr uint8_t ShareTokenRequest = 64;
constexpr uint8_t ShareTokenResponse = 65;
constexpr uint8_t ServerPasswordCheck = 80;
constexpr uint8_t ServerPasswordResult = 81;
constexpr uint8_t RoomManagement = 96;
constexpr uint8_t HeartbeatAck = 128;
constexpr uint8_t PhoneCallNotify = 130;
constexpr uint8_t PhoneCallEndNotify = 131;
constexpr uint8_t Ping = 152;
constexpr uint8_t Pong = 153;
constexpr uint8_t Encrypted = 254;
}  // namespace ptype

// Server packets that are repeated until the client acknowledges them with an encrypted ACK.
bool isReliableType(uint8_t type);

// ---- small encodings ------------------------------------------------------------------

std::string base64Encode(std::span<const uint8_t> bytes);  // standard, padded
std::optional<Bytes> base64Decode(std::string_view text);  // standard, padded, strict
std::string md5Hex(std::string_view data);                 // 32 lowercase hex digits
std::string randomUuid();                                  // version-4 UUID text
Bytes toBytes(std::string_view s);
std::string toString(std::span<const uint8_t> b);

// ---- UDP -------------------------------------------------------------------------------

struct Datagram {
    Bytes bytes;
    std::string host;  // sender's dotted IPv4 address
    uint16_t port = 0;
};

// Blocking IPv4 UDP socket bound to a local address (any 127.0.0.0/8 address works on
// loopback without set-up). Throws std::runtime_error when it cannot be created or bound.
class UdpSocket {
public:
    explicit UdpSocket(const std::string& bindHost = "127.0.0.1", uint16_t bindPort = 0);
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool send(const std::string& host, uint16_t port, std::span<const uint8_t> bytes);
    // Waits at most timeout for one datagram (up to 65535 bytes are read).
    std::optional<Datagram> recv(std::chrono::milliseconds timeout);

    const std::string& localHost() const { return host_; }
    uint16_t localPort() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string host_;
    uint16_t port_ = 0;
};

// ---- clear datagrams -------------------------------------------------------------------

// type byte followed by the compact JSON text of payload.
Bytes clearDatagram(uint8_t type, const nlohmann::ordered_json& payload);
// type byte followed by bytes as they are.
Bytes clearDatagramRaw(uint8_t type, std::span<const uint8_t> bytes = {});

struct ClearPacket {
    uint8_t type = 0;
    Bytes payload;  // everything after the type byte
};
std::optional<ClearPacket> parseClear(std::span<const uint8_t> datagram);  // nullopt when empty
// The payload as JSON; nullopt when it does not parse.
std::optional<nlohmann::json> parseJson(std::span<const uint8_t> payload);

// ---- encrypted session -----------------------------------------------------------------

// Nonce the way the server builds it: first up to 4 bytes of label, zero padded, then seq BE.
Nonce12 labelNonce(std::string_view label, uint64_t seq);
// Nonce of the client's own datagrams: four 0xFF bytes, then seq BE. Both directions of a
// session use the same key, so the client must never pick a nonce the server may use; the
// server's nonces start with zero bytes or with bytes of a text label, which is UTF-8 and
// never contains 0xFF.
Nonce12 clientNonce(uint64_t seq);

struct Opened {
    uint16_t uid = 0;  // UID field of the datagram (0 from the server)
    Nonce12 nonce{};
    uint64_t seq = 0;
    uint8_t type = 0;
    Bytes payload;          // inner packet after the type byte
    bool accepted = false;  // the client's replay window accepted seq (first sight)
};

// One session: key, UID, own outbound counter and own replay window. Not thread-safe.
class ClientSession {
public:
    ClientSession() = default;
    ClientSession(const Key32& key, uint16_t uid) : key_(key), uid_(uid) {}

    const Key32& key() const { return key_; }
    uint16_t uid() const { return uid_; }
    void setUid(uint16_t uid) { uid_ = uid; }

    // Next outbound datagram: counter + 1 and inner packet type | payload. The nonce is, in
    // this order of overloads: the client's own (clientNonce), one built from a label the way
    // the server builds its nonces, or exactly the one given.
    Bytes seal(uint8_t type, std::span<const uint8_t> payload = {});
    Bytes seal(uint8_t type, std::span<const uint8_t> payload, std::string_view label);
    Bytes seal(uint8_t type, std::span<const uint8_t> payload, const Nonce12& nonce);
    Bytes sealJson(uint8_t type, const nlohmann::ordered_json& payload);
    Bytes sealJson(uint8_t type, const nlohmann::ordered_json& payload, std::string_view label);
    // Inner packet given whole (its first byte is its type), e.g. an AUDIO packet.
    Bytes sealRaw(std::span<const uint8_t> inner);
    Bytes sealRaw(std::span<const uint8_t> inner, std::string_view label);
    // Full control, without touching the counter: any sequence number, nonce, UID field and
    // plaintext after the sequence number (possibly empty). For replay and malformed-input tests.
    Bytes sealExplicit(uint64_t seq, std::span<const uint8_t> inner, const Nonce12& nonce, uint16_t uidField) const;

    // Opens an encrypted datagram (first byte 254) and runs the replay window on its sequence
    // number. nullopt when it is not an encrypted datagram, is too short, fails
    // authentication, or holds fewer than 9 plaintext bytes (sequence number and type).
    std::optional<Opened> open(std::span<const uint8_t> datagram);

    // The window on its own: accepts s when new or within the last 64 and not seen before.
    bool acceptSeq(uint64_t s);

    uint64_t outboundSeq() const { return outSeq_; }
    void setOutboundSeq(uint64_t v) { outSeq_ = v; }
    uint64_t lastInboundSeq() const { return lastIn_; }
    uint64_t inboundMask() const { return mask_; }

private:
    Key32 key_{};
    uint16_t uid_ = 0;
    uint64_t outSeq_ = 0;
    uint64_t lastIn_ = 0;
    uint64_t mask_ = 0;
};

// ---- handshake -------------------------------------------------------------------------

struct EphemeralKeys {
    Key32 secretKey{};
    Key32 publicKey{};
    static EphemeralKeys generate();
};

// X25519 of our secret and the server's public key; all zeros for a low-order point.
Key32 x25519(const Key32& secretKey, const Key32& peerPublicKey);

nlohmann::ordered_json connectionRequestPayload(const std::string& transactionId, const Key32& clientEphKey);

struct PendingJoin {
    uint16_t uid = 0;
    std::string handshakeSessionId;
    std::string prevTransactionId;
    std::string serverEphKeyText;
    Key32 serverEphKey{};
    Bytes signature;
};
// nullopt when keys are missing, of the wrong type, or the Base64 fields do not decode to
// 32 and 64 bytes.
std::optional<PendingJoin> parseJoinRequestPending(const nlohmann::json& payload);

// The server signs our public key bytes followed by its ephemeral key with its identity key.
bool verifyPendingSignature(const PendingJoin& pending, std::span<const uint8_t> clientKeyBytes,
                            const Key32& identityPublicKey);

struct JoinRequestFields {
    uint16_t uid = 0;
    std::string username;
    std::string roomName;
    std::string roomPassword;  // left out when empty
    std::string transactionId;
    std::string handshakeSessionId;
    std::string prevTransactionId;  // left out when empty
    std::string token;              // left out when empty
    int64_t protocol = 6;
    std::string serverPassword;  // left out when empty
};
nlohmann::ordered_json joinRequestPayload(const JoinRequestFields& f);
nlohmann::ordered_json serverPasswordCheckPayload(uint16_t uid, const std::string& serverPassword,
                                                  const std::string& handshakeSessionId);
nlohmann::ordered_json ackPayload(const std::string& transactionId);

// ---- hashes a client keeps -------------------------------------------------------------

// Member list hash over UserInListInfo objects ({"uid","username","publicKey"?,"role"}):
// sorted by uid, then uid, username and role concatenated, MD5 hex.
std::string listHash(const nlohmann::json& users);
// Inbox hash over EncryptedSenderKeyEntry objects ({"fromUid","encryptedKey"}) in the given
// order: fromUid and encryptedKey concatenated, MD5 hex (MD5 of nothing for an empty list).
std::string inboxHash(const nlohmann::json& entries);

}  // namespace ostrel::client
