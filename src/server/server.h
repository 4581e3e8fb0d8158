#pragma once
// The one Server record: configuration, socket, registries and their locks,
// the smaller tables, identity keys and statistics.
//
// Lock order (when nested, always in this order):
//   saveMutex -> roomsMutex -> a room's locks (listMutex -> tokensMutex ->
//   inboxesMutex -> one inbox's inboxMutex; pendingMutex) -> clientsMutex.
//   handshakeListMutex -> UIDManager::mu, and handshakeListMutex -> the
//   debouncer's lock. pendingAcksMutex, limiterMutex and authFailuresMutex are
//   leaves. No lock is held across a co_await or while waiting for a client.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "common/udp_addr.h"
#include "config/config.h"
#include "logging/debouncer.h"
#include "logging/logger.h"
#include "server/client.h"
#include "server/runtime.h"
#include "server/stats.h"
#include "server/uid_manager.h"
#include "wire/buffer_pool.h"
#include "wire/json_codec.h"
#include "wire/packets.h"
#include "wire/session_cipher.h"

namespace ostrel {

struct Room;
struct HandshakeEntry;
struct ClientEvent;
struct PendingAckEntry;

inline constexpr const char* kServerVersion = "0.97.1-beta";
inline constexpr int kProtocolVersion = 6;
inline constexpr int kMinProtocolVersion = 5;

struct RateLimitEntry {
    int count = 0;
    MonoTime startTime;
};

class Server {
    // Declared first so that it is destroyed last: rooms and pending ACKs own
    // timers and channels of its io context.
    std::shared_ptr<Runtime> runtime_;

public:
    // Builds the server (NewServer): identity keys, corrections of the
    // configuration, empty registries. Fatal errors end the process.
    static std::unique_ptr<Server> NewServer(Config config, std::shared_ptr<Logger> logger,
                                             std::shared_ptr<Runtime> runtime);
    ~Server();

    // Binds the socket, logs the listening banner, starts the background tasks
    // and runs the receive loop on the calling thread until the socket closes.
    Status Start();
    // Saves the state, unregisters, closes the socket and ends the process (status 0).
    [[noreturn]] void Shutdown();

    // ---- registries -------------------------------------------------------
    std::shared_ptr<Client> getClientByUID(uint16_t uid) const;
    std::shared_ptr<Room> getRoomByUID(const std::string& roomUid) const;

    // ---- logging ------------------------------------------------------------
    Logger& log() { return *logger_; }
    template <class... KV>
    void logDebounced(LogLevel level, std::string_view message, const KV&... kv) {
        debouncer_.log(*logger_, level, message, kv...);
    }
    void cleanupLogDebouncer() { debouncer_.cleanup(*logger_); }

    // ---- sending ------------------------------------------------------------
    // Sends bytes to an address; returns true when the socket took them.
    bool sendRaw(const UdpAddr& to, const uint8_t* data, size_t len);
    // Builds an encrypted datagram in a pooled buffer (prepareEncryptedPacket).
    Result<wire::PacketBuffer> prepareEncryptedPacket(wire::SessionKeyState& holder, wire::PacketType type,
                                                      std::string_view payload, bool raw,
                                                      std::string_view nonceLabel);
    template <class P>
    Result<wire::PacketBuffer> prepareEncryptedPacket(wire::SessionKeyState& holder, wire::PacketType type,
                                                      const P& payload, std::string_view nonceLabel) {
        thread_local std::string json;
        json.clear();
        wire::appendJson(json, payload);
        return prepareEncryptedPacket(holder, type, json, false, nonceLabel);
    }
    // One encrypted datagram, unacknowledged (sendEncrypted). `uid` is for the log.
    void sendEncryptedBytes(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to, wire::PacketType type,
                            std::string_view payload, bool raw, std::string_view nonceLabel);
    template <class P>
    void sendEncrypted(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to, wire::PacketType type,
                       const P& payload, std::string_view nonceLabel) {
        thread_local std::string json;
        json.clear();
        wire::appendJson(json, payload);
        sendEncryptedBytes(holder, uid, to, type, json, false, nonceLabel);
    }
    void sendEncryptedEmpty(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to, wire::PacketType type,
                            std::string_view nonceLabel) {
        sendEncryptedBytes(holder, uid, to, type, {}, false, nonceLabel);
    }
    // A clear datagram: the type byte followed by the JSON text (sendPacketJSON).
    template <class P>
    void sendPacketJSON(const UdpAddr& to, wire::PacketType type, const P& payload, bool countStats = true) {
        thread_local std::string out;
        out.clear();
        out.push_back(static_cast<char>(type));
        wire::appendJson(out, payload);
        if (sendRaw(to, reinterpret_cast<const uint8_t*>(out.data()), out.size()) && countStats) {
            stats.countSent(out.size());
        }
    }
    void sendStaleProbe(const UdpAddr& to, uint16_t uid);

    // ---- receive path -------------------------------------------------------
    void handlePacket(const uint8_t* data, size_t len, const UdpAddr& from);
    bool isRateLimited(uint32_t ip);
    // Forgets rate-limit and authentication-failure entries whose window has passed.
    void sweepAddressTables();

    // ---- handshake: key agreement, join admission, completion -----------------
    void handleConnectionRequest(const uint8_t* data, size_t len, const UdpAddr& from);
    void handleJoinRequest(const uint8_t* pkt, size_t len, const UdpAddr& from, uint16_t uid);
    void handleServerPasswordCheck(const uint8_t* pkt, size_t len, const UdpAddr& from, uint16_t uid);
    void handleIncomingAck(const uint8_t* data, size_t len, const UdpAddr& from);
    void handleHandshakeAck(const uint8_t* pkt, size_t len, const UdpAddr& from);
    void checkHandshakeTimeouts();

    // ---- rooms: admission, worker, list synchronisation -----------------------
    // Turns an acknowledged handshake entry into a connected client in its room.
    void finalizeClientConnection(std::shared_ptr<HandshakeEntry> entry);
    // Starts the room's worker once (guarded by the room's workerOnce).
    void startRoomWorker(const std::shared_ptr<Room>& room);
    // Offers an event without waiting; false when the room's queue is full.
    bool tryPostEvent(Room& room, const ClientEvent& ev);
    // Posts an event, waiting while the room's queue is full.
    asio::awaitable<void> postEvent(std::shared_ptr<Room> room, ClientEvent ev);
    asio::awaitable<void> startInitialClientSync(std::shared_ptr<Client> client, std::shared_ptr<Room> room);
    void handleClientHashVerificationPacket(const std::shared_ptr<Client>& client, const uint8_t* body, size_t len);
    void handlePeriodicHashCheckPacket(const std::shared_ptr<Client>& client, const uint8_t* body, size_t len);
    void checkStalledSyncs();

    // ---- rooms: tokens, departures, kicks, roles ---------------------------------
    void handleShareTokenRequest(const std::shared_ptr<Client>& client, const uint8_t* body, size_t len);
    void cleanupExpiredTokens();
    asio::awaitable<void> handleClientDisconnect(uint16_t uid, std::string reason);
    void KickClient(uint16_t uid, const std::string& reason);
    void handleRoomManagement(const std::shared_ptr<Client>& client, const uint8_t* body, size_t len);
    asio::awaitable<void> updateUserRole(std::shared_ptr<Room> room, uint16_t uid, int role);
    void checkClientTimeouts();
    void checkEmptyRooms();

    // ---- delivery: reliable sender, audio relay, phone-call notices -------------
    // Sends one encrypted packet and waits for its ACK, retransmitting the same
    // datagram up to six times 3 s apart; true when acknowledged.
    asio::awaitable<bool> sendPacketReliably(std::shared_ptr<Client> member, wire::PacketType type,
                                             std::string payloadJson, std::string txId);
    template <class P>
    asio::awaitable<bool> sendPacketReliably(std::shared_ptr<Client> member, wire::PacketType type, const P& payload,
                                             std::string txId) {
        return sendPacketReliably(std::move(member), type, wire::toJson(payload), std::move(txId));
    }
    void handleGenericAck(const uint8_t* pkt, size_t len, const UdpAddr& from);
    void cleanupExpiredAcks();
    void relayAudio(const std::shared_ptr<Client>& sender, const uint8_t* pkt, size_t len);
    void broadcastPhoneCallNotificationReliably(const std::shared_ptr<Client>& sender, const std::string& username);
    void broadcastPhoneCallEndNotificationReliably(const std::shared_ptr<Client>& sender,
                                                   const std::string& username);

    // ---- sender-key inboxes ---------------------------------------------------
    void handleSendEncryptedSenderKey(const uint8_t* pkt, size_t len, const UdpAddr& from);
    void handleInboxHashVerification(const uint8_t* pkt, size_t len, const UdpAddr& from);
    void handleInboxFullSyncRequest(const uint8_t* pkt, size_t len, const UdpAddr& from);
    asio::awaitable<void> startFullInboxSync(std::shared_ptr<Client> member);
    // Removes a departing member's inbox and its keys from the other inboxes of
    // the room and starts the removal notices.
    void purgeInboxesOnDeparture(const std::shared_ptr<Room>& room, const std::shared_ptr<Client>& departed);

    // ---- persistence ----------------------------------------------------------------
    // Saves the whole state (runs on the blocking pool when started as a task).
    void saveState();
    // Starts a task that saves the state.
    void saveStateAsync();

    // ---- accessors ------------------------------------------------------------
    const Config& config() const { return config_; }
    Runtime& runtime() { return *runtime_; }
    const std::array<uint8_t, 32>& identityPubKey() const { return identityPubKey_; }
    const std::string& identityPubKeyB64() const { return identityPubKeyB64_; }
    int socketFd() const { return fd_.load(std::memory_order_relaxed); }
    uint16_t boundPort() const { return boundPort_; }

    // ---- state (public for the handlers of each concern) -----------------------
    UIDManager uidManager;
    mutable std::shared_mutex clientsMutex;
    std::unordered_map<uint16_t, std::shared_ptr<Client>> clients;
    mutable std::shared_mutex roomsMutex;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
    mutable std::shared_mutex handshakeListMutex;
    std::unordered_map<std::string, std::shared_ptr<HandshakeEntry>> handshakeList;
    std::mutex authFailuresMutex;
    std::unordered_map<uint32_t, MonoTime> authFailures;  // source IP -> last refused room credential
    std::atomic<int32_t> activeClients{0};
    std::atomic<int32_t> activeRooms{0};
    std::atomic<bool> isShuttingDown{false};
    std::atomic<bool> isStatusBarActive{false};
    std::atomic<uint64_t> serverListSuccessCount{0};
    std::mutex saveMutex;
    std::mutex pendingAcksMutex;
    std::unordered_map<std::string, std::shared_ptr<PendingAckEntry>> pendingAcks;
    Stats stats;

private:
    Server(Config config, std::shared_ptr<Logger> logger, std::shared_ptr<Runtime> runtime);
    void logListeningBanner(const UdpAddr& bound);
    void runReceiveLoop();
    void startPeriodicTasks();
    void handleEncrypted(const uint8_t* data, size_t len, const UdpAddr& from);
    void handleDecryptedPacket(const std::shared_ptr<Client>& client, const uint8_t* pkt, size_t len);
    void handleDecryptedHandshakePacket(const uint8_t* pkt, size_t len, const UdpAddr& from, uint16_t uid);
    void handleUnencryptedPing(const UdpAddr& from);
    void handlePhoneCallRequest(const std::shared_ptr<Client>& client, const uint8_t* pkt, size_t len);

    Config config_;
    std::shared_ptr<Logger> logger_;
    LogDebouncer debouncer_;
    std::array<uint8_t, 32> identityPubKey_{};
    std::array<uint8_t, 64> identityPrivKey_{};
    std::string identityPubKeyB64_;
    std::atomic<int> fd_{-1};  // read by every sender; -1 once the shutdown closed it
    int wakeFd_ = -1;
    uint16_t boundPort_ = 0;
    std::shared_ptr<class Scheduler> scheduler_;
    std::mutex limiterMutex;
    std::unordered_map<uint32_t, RateLimitEntry> rateLimiter;
    MonoTime lastLimiterSweep_{};
};

}  // namespace ostrel
