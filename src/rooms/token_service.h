#pragma once
// Share-token requests and the clean-up of expired invitations. Only the
// SHA-256 hash of a token and its 9-character display form are kept; the full
// token goes to the requesting client and nowhere else.
//
// Bounds: a member holds at most kInvitationsPerMember live invitations (a new
// request replaces its oldest), a room stores at most kRoomTokenCap tokens (a
// new invitation is then refused: ACK, no SHARE_TOKEN_RESPONSE, a debounced WARN).
#include <atomic>
#include <memory>
#include <span>

#include "common/state_saver.h"
#include "delivery/packet_sender.h"
#include "delivery/reliable_sender.h"
#include "logging/logs.h"
#include "rooms/room_directory.h"
#include "session/inbound_packet.h"

namespace ostrel {

class TokenService {
public:
    TokenService(RoomDirectory& rooms, PacketSender& sender, ReliableSender& reliable, StateSaver& saver, Logs logs)
        : rooms_(rooms), sender_(sender), reliable_(reliable), saver_(saver), logs_(logs), log_(logs.log) {}

    // SHARE_TOKEN_REQUEST from a member (pkt: the inner packet, type byte
    // first): a one-hour invitation to the sender's own room, whatever the
    // request names.
    void handleShareTokenRequest(FromMember from, std::span<const uint8_t> pkt);
    // Removes expired invitations; saves when any went.
    void cleanupExpiredTokens();

    // Invitations refused because the room held its maximum of tokens.
    uint64_t refusedInvitations() const { return refused_.load(std::memory_order_relaxed); }
    // Invitations withdrawn because the save that was to hold them failed.
    uint64_t unsavedInvitations() const { return unsaved_.load(std::memory_order_relaxed); }

private:
    RoomDirectory& rooms_;
    PacketSender& sender_;
    ReliableSender& reliable_;
    StateSaver& saver_;
    Logs logs_;
    Logger& log_;
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> unsaved_{0};
};

}  // namespace ostrel
