#pragma once
// The handshake: the clear CONNECTION_REQUEST (key agreement), the encrypted
// JOIN_REQUEST and SERVER_PASSWORD_CHECK (join check), the ACK of
// JOIN_ACCEPTED (completion, which hands the entry to admission) and the
// once-a-second check of silent entries.
//
// Where the work runs: the receive worker only decodes a CONNECTION_REQUEST;
// the key agreement (X25519 and an Ed25519 signature, ~100 µs) runs on the io
// threads, at most kMaxPendingKeyAgreements at a time, so a flood of requests
// never holds a receive worker (and the audio behind it). Every bcrypt
// comparison runs on the blocking pool with no lock held, through a bounded
// queue served fairly across source addresses (FairJobQueue), and at most one
// comparison per handshake is queued or running at a time: a JOIN_REQUEST or
// SERVER_PASSWORD_CHECK that arrives meanwhile is dropped, as is one that the
// queue refuses (the client repeats its request).
#include <asio.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "config/config.h"
#include "delivery/packet_sender.h"
#include "logging/logs.h"
#include "rooms/admission.h"
#include "rooms/auth_backoff.h"
#include "rooms/room_directory.h"
#include "runtime/fair_queue.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "session/client_table.h"
#include "session/handshake_table.h"
#include "session/inbound_packet.h"
#include "session/uid_manager.h"
#include "wire/packets.h"

namespace ostrel {

// Connection attempts and password checks turned away at a bound.
struct HandshakeRefusals {
    std::atomic<uint64_t> keyAgreementsDropped{0};  // the key-agreement queue was full
    std::atomic<uint64_t> perAddressLimit{0};       // the address had its maximum of attempts in progress
    std::atomic<uint64_t> waitingEvicted{0};        // oldest attempt waiting for JOIN_REQUEST pushed out
    std::atomic<uint64_t> serverFull{0};            // no free seat (or UID) for the attempt
    std::atomic<uint64_t> checkInProgress{0};       // a repeat while the handshake's own check ran
};

class HandshakeService {
public:
    // Key agreements queued for the io threads at most; a request beyond it is
    // dropped (the client repeats it), with a debounced WARN.
    static constexpr int kMaxPendingKeyAgreements = 1024;

    struct Deps {
        const ServerConfig& config;
        const std::array<uint8_t, 64>& identityPrivKey;
        HandshakeTable& handshakes;
        UIDManager& uids;
        ClientTable& clients;
        RoomDirectory& rooms;
        Admission& admission;
        PacketSender& sender;
        AuthBackoff& backoff;
        Runtime& runtime;
        TaskGroup& tasks;
        Logs logs;
    };
    explicit HandshakeService(Deps deps, FairQueueLimits checkLimits = {})
        : d_(deps), passwordChecks_(deps.runtime.blockingPool(), checkLimits) {}

    // Clear CONNECTION_REQUEST (data: the whole datagram).
    void handleConnectionRequest(const uint8_t* data, size_t len, const UdpAddr& from);
    // JOIN_REQUEST, SERVER_PASSWORD_CHECK and the ACK of JOIN_ACCEPTED under
    // a handshake's key (pkt: the inner packet, type byte first). The two
    // requests act only on the handshake whose key opened them; the ACK ends
    // the handshake whose transaction it names.
    void handleJoinRequest(FromHandshake sender, std::span<const uint8_t> pkt);
    void handleServerPasswordCheck(FromHandshake sender, std::span<const uint8_t> pkt);
    void handleAck(FromHandshake sender, std::span<const uint8_t> pkt);
    // A clear ACK (data: the whole datagram): routed to the handshake it
    // acknowledges, if any.
    void handleClearAck(const uint8_t* data, size_t len, const UdpAddr& from);
    // Retransmits unacknowledged JOIN_ACCEPTED packets and removes entries whose
    // client fell silent.
    void checkTimeouts();

    int pendingKeyAgreements() const { return pendingAgreements_.load(); }
    // Password comparisons refused because their queue or their address's share was full.
    uint64_t droppedPasswordChecks() const { return passwordChecks_.refused(); }
    // Password comparisons waiting for a blocking-pool thread.
    size_t queuedPasswordChecks() const { return passwordChecks_.queued(); }
    const HandshakeRefusals& refusals() const { return refusals_; }

private:
    void agreeAndReply(wire::ConnectionRequestPayload&& req, UdpAddr from);
    // The ACK of JOIN_ACCEPTED, clear or under the handshake key (pkt: type
    // byte first): ends the handshake whose transaction it names.
    void acknowledgeJoin(std::span<const uint8_t> pkt, const UdpAddr& from);
    // Marks a handshake's password check as running for as long as it lives.
    class CheckInFlight;
    asio::awaitable<void> admitJoin(wire::JoinRequestPayload req, UdpAddr from,
                                    std::shared_ptr<HandshakeEntry> entry);
    bool protocolAccepted(const wire::JoinRequestPayload& req, const UdpAddr& from,
                          const std::shared_ptr<HandshakeEntry>& entry);
    void acceptJoin(const wire::JoinRequestPayload& req, const UdpAddr& from,
                    const std::shared_ptr<HandshakeEntry>& entry, const std::shared_ptr<Room>& room,
                    const std::string& checkedRoomUid, bool tokenAdmitted, CheckInFlight& inFlight);
    asio::awaitable<void> checkServerPassword(wire::ServerPasswordCheckPayload req, UdpAddr from, uint16_t uid,
                                              std::shared_ptr<HandshakeEntry> checked);
    // bcrypt comparison through the queue; nullopt when the queue refused it.
    asio::awaitable<std::optional<bool>> checkPassword(uint32_t source, std::string password, std::string hash);
    void checkDropped(const UdpAddr& from, std::string_view packet);
    void refuseAddressFull(const UdpAddr& from);
    std::string uniqueNameIn(Room& room, const std::string& wanted, uint16_t uid);
    template <class P>
    void refuse(const std::shared_ptr<HandshakeEntry>& entry, const UdpAddr& to, wire::PacketType type,
                const P& payload);

    Deps d_;
    std::atomic<int> pendingAgreements_{0};
    FairJobQueue passwordChecks_;
    HandshakeRefusals refusals_;
};

}  // namespace ostrel
