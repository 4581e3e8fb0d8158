/*
 * Gives members invitation tokens for their own room and clears out expired ones. A request is
 * acknowledged, the new token is added to the room under its key, and a save is started; the
 * save's callback then either sends the token or takes it back. Clean-up gathers expired keys from
 * each room, erases them and saves. Both paths change the room in memory first and persist
 * afterwards.
 */
#include "rooms/token_service.h"

#include <vector>

#include "common/clock.h"
#include "crypto/uuid.h"
#include "rooms/token_rules.h"

namespace ostrel {

void TokenService::handleShareTokenRequest(FromMember from, std::span<const uint8_t> pkt) {
    const std::shared_ptr<Client>& client = from.client;
    auto req = wire::decodeJson<wire::ShareTokenRequestPayload>(payloadText(pkt));
    if (!req) {
        log_.warn("Invalid payload SHARE_TOKEN_REQUEST", "error", req.error());
        return;
    }

    // The ACK confirms only that the request was decoded: it leaves before the room lookup and the
    // quota check, so an acknowledged client may still get no token.
    wire::AckPayload ack;
    ack.transactionId = req->transactionId;
    sender_.sendEncrypted(client->Session, client->UID, client->RemoteAddr.load(), wire::PacketType::ACK, ack,
                          crypto::newUuidV4());

    std::shared_ptr<Room> room = rooms_.find(client->RoomUID);
    if (!room) {
        log_.warn("No room found for token request", "roomUid", client->RoomUID);
        return;
    }

    const auto now = WallClock::now();
    // One clock reading serves both calls, so the invitation is made and judged at the same
    // instant.
    const NewToken issued = newInvitation(client->UID, now);
    const InvitationPlan plan = room->addInvitation(issued.key, issued.stored, now);
    if (plan.action == InvitationPlan::Action::Refuse) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        logs_.debounced(LogLevel::Warn, "Invitation refused: the room holds too many tokens", "user",
                        client->Username, "room", room->RoomName, "limit", kRoomTokenCap);
        return;
    }
    // Unlike a refusal, a replacement carries on to the save and the response below.
    if (plan.action == InvitationPlan::Action::ReplaceOldest) {
        log_.debug("The member's oldest invitation was replaced (invitation quota reached)", "user",
                   client->Username, "room", room->RoomName, "limit", kInvitationsPerMember);
    }

    // The invitation is handed out only once a save holds it: one that a
    // restart would forget must not reach anybody. When the save fails the
    // token goes again and the member gets no response, as at the room's cap.
    saver_.saveStateAsync(
        [this, client, room, token = issued.token, key = issued.key, display = issued.stored.Token](bool committed) {
            if (!committed) {
                room->eraseTokens({key});
                unsaved_.fetch_add(1, std::memory_order_relaxed);
                logs_.debounced(LogLevel::Warn, "Invitation not handed out: the state could not be saved", "user",
                                client->Username, "room", room->RoomName);
                return;
            }
            wire::ShareTokenResponsePayload resp;
            resp.token = token;
            // The response gets an ID of its own, since the request's ID was already used up by
            // the ACK.
            resp.transactionId = crypto::newUuidV4();
            reliable_.start(client, wire::PacketType::SHARE_TOKEN_RESPONSE, resp);
            log_.debug("An invitation token was generated at the user's request", "user", client->Username, "room",
                       room->RoomName, "token", display);
        });
}

void TokenService::cleanupExpiredTokens() {
    // Phase one collects under read locks; phase two deletes only the collected
    // keys, so a token added in between is never touched.
    struct Expired {
        // Holding the pointer keeps the room alive between the phases and lets phase two check its
        // identity.
        std::shared_ptr<Room> room;
        std::vector<std::string> keys;
    };
    std::vector<Expired> found;
    const auto now = WallClock::now();
    for (const auto& room : rooms_.all()) {
        Expired e;
        e.keys = room->expiredInvitationKeys(now);
        if (!e.keys.empty()) {
            e.room = room;
            found.push_back(std::move(e));
        }
    }
    if (found.empty()) return;

    size_t removed = 0;
    for (const auto& e : found) {
        // Compares the room itself, not just its UID: a room removed since phase one, or replaced
        // by another under the same UID, is skipped.
        if (rooms_.find(e.room->UID) != e.room) continue;
        removed += e.room->eraseTokens(e.keys);
    }
    if (removed > 0) saver_.saveStateAsync();
}

}  // namespace ostrel
