#pragma once
// Packet types and the JSON payload records carried by them.
//
// Every record is a plain aggregate whose field names are the JSON keys, in
// the order in which they are written. All fields start at their zero value
// (0, empty text, false, empty list); this is also what a decoder leaves in a
// field whose key is missing. The JSON codec lives in wire/json_codec.h.
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::wire {

// The first byte of a clear datagram and of every inner packet of an
// encrypted datagram. Values not listed here are not used by the protocol.
enum class PacketType : uint8_t {
    CONNECTION_REQUEST = 1,          // client -> server, clear, ConnectionRequestPayload
    JOIN_REQUEST_PENDING = 2,        // server -> client, clear, JoinRequestPendingPayload
    JOIN_REQUEST = 3,                // client -> server, handshake phase, JoinRequestPayload
    JOIN_ACCEPTED = 4,               // server -> client, handshake phase, JoinAcceptedPayload
    ACK = 5,                         // both, clear or encrypted, AckPayload
    FORCE_DISCONNECT = 6,            // server -> client, ForceDisconnectPayload
    INVALID_PASSWORD = 7,            // server -> client, ForceDisconnectPayload
    STALE_PROBE = 8,                 // server -> client, clear, StaleSessionProbePayload
    HEARTBEAT = 16,                  // client -> server, no payload
    DISCONNECT = 17,                 // client -> server, no payload
    AUDIO = 18,                      // both, raw bytes
    PHONE_CALL = 20,                 // client -> server, PhoneCallNotifyPayload
    PHONE_CALL_END = 21,             // client -> server, PhoneCallNotifyPayload
    LIST_SYNC_FRAGMENT = 32,         // server -> client, reliable, ListSyncFragmentPayload
    ListSyncHashVerification = 34,   // client -> server, ClientListHashVerificationPayload
    LIST_SYNC_OK = 35,               // server -> client, no payload
    LIST_SYNC_MISMATCH = 36,         // server -> client, no payload
    INCREMENTAL_UPDATE = 38,         // server -> client, reliable, IncrementalUpdatePayload
    PeriodicHashCheck = 39,          // client -> server, PeriodicHashCheckPayload
    SEND_ENCRYPTED_SENDER_KEY = 48,  // client -> server, SendEncryptedSenderKeyPayload
    INBOX_ADD_NOTIFY = 49,           // server -> client, reliable, InboxAddNotifyPayload
    INBOX_REMOVE_NOTIFY = 50,        // server -> client, reliable, InboxRemoveNotifyPayload
    INBOX_HASH_VERIFICATION = 51,    // client -> server, InboxHashVerificationPayload
    INBOX_HASH_OK = 52,              // server -> client, no payload
    INBOX_HASH_MISMATCH = 53,        // server -> client, no payload
    INBOX_FULL_SYNC_REQUEST = 54,    // client -> server, InboxFullSyncRequestPayload
    INBOX_SYNC_FRAGMENT = 56,        // server -> client, reliable, InboxSyncFragmentPayload
    SHARE_TOKEN_REQUEST = 64,        // client -> server, ShareTokenRequestPayload
    SHARE_TOKEN_RESPONSE = 65,       // server -> client, reliable, ShareTokenResponsePayload
    SERVER_PASSWORD_CHECK = 80,      // client -> server, handshake phase, ServerPasswordCheckPayload
    SERVER_PASSWORD_RESULT = 81,     // server -> client, handshake phase, ServerPasswordResultPayload
    ROOM_MANAGEMENT = 96,            // client -> server, RoomManagementPayload
    HEARTBEAT_ACK = 128,             // server -> client, no payload
    PHONE_CALL_NOTIFY = 130,         // server -> client, reliable, PhoneCallNotifyPayload
    PHONE_CALL_END_NOTIFY = 131,     // server -> client, reliable, PhoneCallNotifyPayload
    PING = 152,                      // client -> server, clear, bytes after the type ignored
    PONG = 153,                      // server -> client, clear, UnencryptedPongPayload
    ENCRYPTED = 254,                 // envelope: UID, nonce, ciphertext, tag
};

// The packet's name as used in logs ("JOIN_REQUEST", "PeriodicHashCheck"),
// or nullptr for a value that is not a packet type.
const char* packetTypeName(uint8_t type);
inline const char* packetTypeName(PacketType type) { return packetTypeName(static_cast<uint8_t>(type)); }

// ---- payload records ---------------------------------------------------------
// "omitempty" below: the key is left out of the JSON when the text is empty.

// ACK: acknowledges the packet that carried this transaction id.
struct AckPayload {
    std::string transactionId;
};

// FORCE_DISCONNECT and INVALID_PASSWORD.
struct ForceDisconnectPayload {
    std::string reason;
};

// CONNECTION_REQUEST.
struct ConnectionRequestPayload {
    std::string transactionId;
    std::string clientEphKey;  // Base64 of the client's ephemeral X25519 key
};

// JOIN_REQUEST_PENDING.
struct JoinRequestPendingPayload {
    uint16_t uid = 0;
    std::string handshakeSessionId;
    std::string prevTransactionId;  // omitempty
    std::string serverEphKey;
    std::string signature;
};

// JOIN_REQUEST.
struct JoinRequestPayload {
    uint16_t uid = 0;
    std::string username;
    std::string roomName;
    std::string roomPassword;  // omitempty
    std::string transactionId;
    std::string handshakeSessionId;
    std::string prevTransactionId;  // omitempty
    std::string token;              // omitempty
    int64_t protocol = 0;
    std::string serverPassword;  // omitempty
};

// JOIN_ACCEPTED.
struct JoinAcceptedPayload {
    uint16_t uid = 0;
    std::string transactionId;
    std::string handshakeSessionId;
    std::string prevTransactionId;  // omitempty
    std::string finalUsername;      // omitempty
};

// SERVER_PASSWORD_CHECK.
struct ServerPasswordCheckPayload {
    uint16_t uid = 0;
    std::string serverPassword;
    std::string handshakeSessionId;
};

// SERVER_PASSWORD_RESULT.
struct ServerPasswordResultPayload {
    bool success = false;
    std::string reason;  // omitempty
};

// STALE_PROBE.
struct StaleSessionProbePayload {
    uint16_t uid = 0;
    std::string new_identity;  // Base64 of the server's current Ed25519 public key
};

// PONG.
struct UnencryptedPongPayload {
    std::string name;
    bool password_protected = false;
    std::string version;
    int64_t protocol = 0;
    bool is_public = false;
};

// One member-list entry.
// A member's role in its room, as the protocol carries it (there is no role 1).
inline constexpr int kRoleMember = 0;
inline constexpr int kRoleAdmin = 2;

struct UserInListInfo {
    uint16_t uid = 0;
    std::string username;
    std::string publicKey;  // omitempty
    int64_t role = 0;       // 0 member, 2 room admin
    friend bool operator==(const UserInListInfo&, const UserInListInfo&) = default;
};

// LIST_SYNC_FRAGMENT.
struct ListSyncFragmentPayload {
    std::string transactionId;
    int64_t fragmentId = 0;
    bool isLast = false;
    std::vector<UserInListInfo> users;
};

// INCREMENTAL_UPDATE.
struct IncrementalUpdatePayload {
    uint8_t event = 0;  // 0 joined, 1 left, 2 role changed
    UserInListInfo user;
    std::string transactionId;
};

// ListSyncHashVerification.
struct ClientListHashVerificationPayload {
    uint16_t uid = 0;
    std::string clientListHash;
};

// PeriodicHashCheck.
struct PeriodicHashCheckPayload {
    uint16_t uid = 0;
    std::string clientListHash;
};

// One entry of a member's sender-key inbox.
struct EncryptedSenderKeyEntry {
    uint16_t fromUid = 0;
    std::string encryptedKey;
    friend bool operator==(const EncryptedSenderKeyEntry&, const EncryptedSenderKeyEntry&) = default;
};

// SEND_ENCRYPTED_SENDER_KEY.
struct SendEncryptedSenderKeyPayload {
    uint16_t fromUid = 0;
    uint16_t toUid = 0;
    std::string encryptedKey;
};

// INBOX_ADD_NOTIFY.
struct InboxAddNotifyPayload {
    std::string transactionId;
    EncryptedSenderKeyEntry newEntry;
    uint64_t newListVersion = 0;
    std::string newListHash;
};

// INBOX_REMOVE_NOTIFY.
struct InboxRemoveNotifyPayload {
    std::string transactionId;
    uint16_t fromUidToRemove = 0;
    uint64_t newListVersion = 0;
    std::string newListHash;
};

// INBOX_HASH_VERIFICATION.
struct InboxHashVerificationPayload {
    uint16_t uid = 0;
    std::string clientInboxHash;
};

// INBOX_FULL_SYNC_REQUEST.
struct InboxFullSyncRequestPayload {
    uint16_t uid = 0;
};

// INBOX_SYNC_FRAGMENT.
struct InboxSyncFragmentPayload {
    std::string transactionId;
    int64_t fragmentId = 0;
    bool isLast = false;
    std::vector<EncryptedSenderKeyEntry> keys;
    uint64_t fullInboxVersion = 0;
    std::string fullInboxHash;
};

// SHARE_TOKEN_REQUEST.
struct ShareTokenRequestPayload {
    uint16_t uid = 0;
    std::string roomName;
    std::string transactionId;
};

// SHARE_TOKEN_RESPONSE.
struct ShareTokenResponsePayload {
    std::string token;
    std::string transactionId;
};

// PHONE_CALL, PHONE_CALL_END, PHONE_CALL_NOTIFY and PHONE_CALL_END_NOTIFY.
struct PhoneCallNotifyPayload {
    std::string transactionId;  // omitempty
    std::string username;
};

// ROOM_MANAGEMENT.
struct RoomManagementPayload {
    std::string transactionId;
    std::string action;  // "kick", "promote_admin" or "demote_admin"
    uint16_t targetUid = 0;
    std::string reason;  // omitempty
};

}  // namespace ostrel::wire
