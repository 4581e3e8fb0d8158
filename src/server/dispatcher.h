#pragma once
// The route of every datagram: the rate limits (per member, per address), the clear packet
// types, the encrypted envelope (key look-up, decryption, replay window) and
// the inner packet types, each handed to the service that owns it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "common/stats.h"
#include "config/config.h"
#include "delivery/audio_relay.h"
#include "delivery/packet_sender.h"
#include "delivery/phone_calls.h"
#include "delivery/reliable_sender.h"
#include "handshake/handshake_service.h"
#include "inbox/inbox_service.h"
#include "logging/logs.h"
#include "net/rate_limiter.h"
#include "net/transport.h"
#include "rooms/admission.h"
#include "rooms/auth_backoff.h"
#include "rooms/list_sync.h"
#include "rooms/membership.h"
#include "rooms/room_directory.h"
#include "rooms/token_service.h"
#include "session/client_table.h"
#include "session/handshake_table.h"
#include "session/inbound_packet.h"

namespace ostrel {

// Datagrams dropped on the route, by reason. Those refused by the per-address
// limit are counted by the RateLimiter itself.
struct DispatchDrops {
    std::atomic<uint64_t> undecryptable{0};      // failed to open under the session key
    std::atomic<uint64_t> replayed{0};           // refused by the replay window
    std::atomic<uint64_t> memberRateLimited{0};  // over a registered member's own budget
};

class Dispatcher final : public DatagramSink {
public:
    struct Deps {
        const ServerConfig& config;
        Stats& stats;
        RateLimiter& limiter;
        AuthBackoff& backoff;
        ClientTable& clients;
        HandshakeTable& handshakes;
        RoomDirectory& rooms;
        PacketSender& sender;
        ReliableSender& reliable;
        AudioRelay& relay;
        PhoneCalls& phoneCalls;
        HandshakeService& handshake;
        ListSync& listSync;
        InboxService& inboxes;
        TokenService& tokens;
        Membership& membership;
        const Admission& admission;
        Logs logs;
    };
    explicit Dispatcher(Deps deps) : d_(deps) {}

    // Counts the datagram, then routes it. Runs on a receive worker; never blocks.
    void onDatagram(const uint8_t* data, size_t len, const UdpAddr& from) override;
    // Counts the batch, routes each datagram in turn, then sends the audio
    // copies that the batch left pending (AudioRelay::flush).
    void onBatch(std::span<const InDatagram> batch) override;

    const DispatchDrops& drops() const { return drops_; }

private:
    // Routes one counted datagram; queuedNs is its wait in the receive queue.
    void route(const uint8_t* data, size_t len, const UdpAddr& from, int64_t queuedNs);
    void handleHandshakeEnvelope(const uint8_t* data, size_t len, const UdpAddr& from);
    void handleMemberDatagram(const std::shared_ptr<Client>& client, const uint8_t* data, size_t len,
                              const UdpAddr& from, int64_t queuedNs);
    // The envelope step, for either kind of key holder (MemberKey,
    // HandshakeKey in dispatcher.cpp): opens the datagram under the holder's
    // session, checks that the plaintext holds the sequence number and that
    // the replay window accepts it; a member's datagram then counts against
    // the member's own budget, and its address and heartbeat follow it. The
    // inner packet (type byte first, possibly empty) lives
    // in a per-thread buffer until the next envelope of the same kind of
    // holder on this thread; nullopt when the datagram was dropped, after at
    // most one log line.
    template <class Holder>
    std::optional<std::span<const uint8_t>> openEnvelope(const Holder& holder, const uint8_t* data, size_t len,
                                                         const UdpAddr& from);
    // Route an inner packet by its type byte to its handler; every handler
    // takes the sender and the inner packet (session/inbound_packet.h).
    void handleClientPacket(FromMember from, std::span<const uint8_t> pkt, int64_t queuedNs);
    void handleHandshakePacket(FromHandshake from, std::span<const uint8_t> pkt);
    // The member packets the dispatcher answers itself, or hands on with what
    // their service cannot look up.
    void handleHeartbeat(FromMember from, std::span<const uint8_t> pkt);
    void handleDisconnect(FromMember from, std::span<const uint8_t> pkt);
    void handlePhoneCall(FromMember from, std::span<const uint8_t> pkt);
    void handleUnencryptedPing(const UdpAddr& from);

    Deps d_;
    DispatchDrops drops_;
};

}  // namespace ostrel
