#pragma once
// What operators see of the running server: plain copies of its rooms,
// clients, handshakes, inboxes and tokens, and the figures of its counters.
// The console (its views, statistics and status bar) and the metrics exporter
// read the server only through this; they act on it only through
// OperatorCommands (server/operator_commands.h).
//
// Every snapshot is taken under the owning services' locks, copied, and
// returned by value: the caller sorts, filters and formats it after every lock
// is released, and can keep it as long as it likes. A snapshot takes the locks
// in the server's order (the rooms directory for the whole call, then a room's
// own locks, the inbox locks, the clients table innermost) and only to copy;
// nothing is logged, sent or formatted under them.
//
// The counters are atomics read one by one (so one snapshot may mix figures
// of slightly different moments), plus three sizes read under the leaf locks
// of their services (handshake table, reliable sender, password-check queue).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_saver.h"
#include "common/udp_addr.h"

namespace ostrel {

class Admission;
class AudioRelay;
class ClientTable;
class HandshakeService;
class HandshakeTable;
class InboxService;
class PhoneCalls;
class RateLimiter;
class ReliableSender;
class RoomDirectory;
class TokenService;
struct Config;
struct DispatchDrops;
struct Stats;
namespace serverlist {
class ServerListAnnouncer;
}

using SystemTime = std::chrono::system_clock::time_point;

// A connected client, or one in a room's pending set.
struct ClientSnapshot {
    uint16_t uid = 0;
    std::string username;
    std::string roomUid;
    UdpAddr address;  // where it was last heard from
    SystemTime connectedAt;
    bool listSynced = false;
    bool hasEncryption = false;  // its session key is set
    int role = 0;
    friend bool operator==(const ClientSnapshot&, const ClientSnapshot&) = default;
};

// One entry of a room's member list.
struct MemberEntrySnapshot {
    uint16_t uid = 0;
    std::string username;
    int role = 0;
    friend bool operator==(const MemberEntrySnapshot&, const MemberEntrySnapshot&) = default;
};

struct RoomSnapshot {
    std::string uid;
    std::string name;
    SystemTime createdAt;
    bool hasPassword = false;
    bool encrypted = false;
    std::vector<MemberEntrySnapshot> members;  // the member list, in list order
    std::vector<ClientSnapshot> pending;       // waiting for their first member list, in no order
    friend bool operator==(const RoomSnapshot&, const RoomSnapshot&) = default;
};

// Rooms and clients as one picture: the rooms directory's lock is held from
// the first room's copy to the clients table's copy, so every client's room is
// either among these rooms or was gone for the whole picture.
struct RoomsAndClients {
    std::vector<RoomSnapshot> rooms;      // in the directory's order
    std::vector<ClientSnapshot> clients;  // in the clients table's order
    friend bool operator==(const RoomsAndClients&, const RoomsAndClients&) = default;
};

struct TokenSnapshot {
    std::string key;      // what the room stores it under (the token's hash)
    std::string display;  // its display form
    SystemTime expiry;    // zero for a permanent token
    bool permanent = false;
    friend bool operator==(const TokenSnapshot&, const TokenSnapshot&) = default;
};

struct RoomTokensSnapshot {
    std::string roomUid;
    std::string roomName;
    std::vector<TokenSnapshot> tokens;  // by key, ascending
    friend bool operator==(const RoomTokensSnapshot&, const RoomTokensSnapshot&) = default;
};

struct HandshakeSnapshot {
    std::string sessionId;  // the key the entry is filed under
    uint16_t uid = 0;
    UdpAddr address;
    int status = 0;  // 1 waiting for JOIN_REQUEST, 2 waiting for the ACK of JOIN_ACCEPTED
    int retries = 0;
    friend bool operator==(const HandshakeSnapshot&, const HandshakeSnapshot&) = default;
};

// How much of an encrypted key a snapshot copies: the start operators are
// shown. The key itself stays in its inbox.
inline constexpr size_t kKeyStartBytes = 6;

struct InboxKeySnapshot {
    uint16_t fromUid = 0;
    std::optional<std::string> fromName;  // the registered client's name; none when not registered
    size_t size = 0;                      // bytes of the encrypted key
    std::string start;                    // its first kKeyStartBytes bytes (all of a shorter one)
    friend bool operator==(const InboxKeySnapshot&, const InboxKeySnapshot&) = default;
};

struct InboxSnapshot {
    uint16_t owner = 0;
    std::optional<std::string> ownerName;  // none when the owner is not registered
    uint64_t version = 0;
    std::string hash;
    std::vector<InboxKeySnapshot> keys;  // in stored order
    friend bool operator==(const InboxSnapshot&, const InboxSnapshot&) = default;
};

struct RoomInboxesSnapshot {
    std::string roomUid;
    std::string roomName;
    bool encrypted = false;
    std::vector<InboxSnapshot> inboxes;  // by owner UID, ascending; empty when the room has none
    friend bool operator==(const RoomInboxesSnapshot&, const RoomInboxesSnapshot&) = default;
};

// Traffic and admission totals and rates (common/stats.h).
struct TrafficFigures {
    SystemTime startTime;
    uint64_t totalBytesSent = 0;
    uint64_t totalBytesReceived = 0;
    uint64_t currentBytesSentPerSecond = 0;
    uint64_t currentBytesRcvdPerSecond = 0;
    uint64_t totalPacketsSent = 0;
    uint64_t totalPacketsReceived = 0;
    uint64_t currentPacketsSentPerSecond = 0;
    uint64_t currentPacketsRcvdPerSecond = 0;
    uint64_t totalClientsConnected = 0;
    uint64_t totalRoomsCreated = 0;
};

struct ServerCounters {
    int32_t clients = 0;
    int32_t rooms = 0;
    size_t handshakesInProgress = 0;
    int keyAgreementsQueued = 0;
    size_t passwordChecksQueued = 0;
    TrafficFigures traffic;
    uint64_t audioCopiesRelayed = 0;
    uint64_t audioDroppedLate = 0;  // frames older than relay.max_audio_delay_ms
    // Datagrams dropped before handling.
    struct Drops {
        uint64_t rateLimitAddress = 0;
        uint64_t rateLimitMember = 0;
        uint64_t undecryptable = 0;
        uint64_t replayed = 0;
    } drops;
    // Connection attempts turned away at a bound, and password checks dropped.
    struct Refusals {
        uint64_t serverFull = 0;
        uint64_t perAddressLimit = 0;
        uint64_t keyAgreementQueueFull = 0;
        uint64_t waitingEvicted = 0;
        uint64_t passwordQueueFull = 0;
        uint64_t passwordCheckInProgress = 0;
    } refusals;
    struct Reliable {
        size_t inFlight = 0;
        uint64_t retransmissions = 0;
        uint64_t givenUp = 0;
        uint64_t refused = 0;
        uint64_t suspensions = 0;
    } reliable;
    uint64_t phoneCallRequestsLimited = 0;
    struct Tokens {
        uint64_t invitationsRefused = 0;
        uint64_t permanentRefused = 0;
        uint64_t invitationsUnsaved = 0;
    } tokens;
    SaveFigures saves;
    struct ServerList {
        uint64_t announced = 0;
        uint64_t failed = 0;
    } serverList;
};

// The configuration values operators are shown (after the start-up corrections).
struct OperatorSettings {
    std::string bindAddress;  // as configured
    int64_t port = 0;
    bool isPublic = false;
    bool passwordProtected = false;
    std::string serverName;
    int64_t maxUsers = 0;
    bool statusBarAtStart = false;
};

class OperatorView {
public:
    struct Sources {
        const Config& config;
        const Stats& stats;
        const ClientTable& clients;
        const RoomDirectory& rooms;
        const HandshakeTable& handshakes;
        const InboxService& inboxes;
        const HandshakeService& handshake;
        const ReliableSender& reliable;
        const AudioRelay& relay;
        const PhoneCalls& phoneCalls;
        const TokenService& tokens;
        const Admission& admission;
        const RateLimiter& limiter;
        const DispatchDrops& drops;
        const serverlist::ServerListAnnouncer& serverList;
        const StateSaver& saver;
    };
    explicit OperatorView(Sources sources) : s_(sources) {}
    OperatorView(const OperatorView&) = delete;
    OperatorView& operator=(const OperatorView&) = delete;

    // Every room with its member list and pending set; under the rooms
    // directory's lock, each list and pending set under the room's own lock.
    std::vector<RoomSnapshot> rooms() const;
    // The same and, inside the same hold of the rooms directory's lock, every
    // connected client.
    RoomsAndClients roomsAndClients() const;
    // The tokens of the room with exactly this UID; none when there is no such room.
    std::optional<RoomTokensSnapshot> roomTokens(const std::string& roomUid) const;
    // The connection attempts in progress, read under the handshake table's lock.
    std::vector<HandshakeSnapshot> handshakes() const;
    // The inboxes of every room (roomUid empty) or of the room with exactly
    // that UID, in the directory's order; names are looked up in the clients
    // table while the inbox's own lock is held.
    std::vector<RoomInboxesSnapshot> inboxes(std::string_view roomUid = {}) const;

    ServerCounters counters() const;
    OperatorSettings settings() const;

private:
    Sources s_;
};

}  // namespace ostrel
