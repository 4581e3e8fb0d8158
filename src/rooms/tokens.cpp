// Share-token requests and the clean-up of expired invitations. Only the
// SHA-256 hash of a token and its 9-character display form are kept; the full
// token goes to the requesting client and nowhere else.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "crypto/uuid.h"
#include "rooms/room.h"
#include "rooms/tokens_util.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel {

namespace {

constexpr auto kInvitationLifetime = std::chrono::hours(1);

// The expired invitations of one room, collected for deletion.
struct tokenCleanupTask {
    std::string roomUID;
    std::vector<std::string> keys;
};

}  // namespace

void Server::handleShareTokenRequest(const std::shared_ptr<Client>& client, const uint8_t* body, size_t len) {
    auto req = wire::decodeJson<wire::ShareTokenRequestPayload>(
        std::string_view(reinterpret_cast<const char*>(body), len));
    if (!req) {
        log().warn("Invalid payload SHARE_TOKEN_REQUEST", "error", req.error());
        return;
    }

    wire::AckPayload ack;
    ack.transactionId = req->transactionId;
    sendEncrypted(client->Session, client->UID, client->RemoteAddr.load(), wire::PacketType::ACK, ack,
                  crypto::newUuidV4());

    // The token is always for the sender's own room, whatever the request names.
    std::shared_ptr<Room> room = getRoomByUID(client->RoomUID);
    if (!room) {
        log().warn("No room found for token request", "roomUid", client->RoomUID);
        return;
    }

    const std::string token = makeRoomToken();
    RoomToken stored;
    stored.Token = tokenDisplayForm(token);
    stored.Expiry = std::chrono::system_clock::now() + kInvitationLifetime;
    stored.IsPermanent = false;
    {
        std::unique_lock lock(room->tokensMutex);
        room->Tokens[hashToken(token)] = stored;
    }

    saveStateAsync();

    wire::ShareTokenResponsePayload resp;
    resp.token = token;
    resp.transactionId = crypto::newUuidV4();
    std::string txId = resp.transactionId;
    runtime().spawn(sendPacketReliably(client, wire::PacketType::SHARE_TOKEN_RESPONSE, resp, std::move(txId)));

    log().debug("An invitation token was generated at the user's request", "user", client->Username, "room",
                room->RoomName, "token", stored.Token);
}

void Server::cleanupExpiredTokens() {
    // Phase one collects under read locks; phase two deletes only the collected
    // keys, so a token added in between is never touched.
    std::vector<tokenCleanupTask> tasks;
    {
        std::shared_lock roomsLock(roomsMutex);
        const auto now = std::chrono::system_clock::now();
        for (const auto& [uid, room] : rooms) {
            tokenCleanupTask task;
            {
                std::shared_lock tokensLock(room->tokensMutex);
                for (const auto& [key, t] : room->Tokens) {
                    if (!t.IsPermanent && now > t.Expiry) task.keys.push_back(key);
                }
            }
            if (!task.keys.empty()) {
                task.roomUID = uid;
                tasks.push_back(std::move(task));
            }
        }
    }
    if (tasks.empty()) return;

    size_t removed = 0;
    for (const auto& task : tasks) {
        std::shared_ptr<Room> room = getRoomByUID(task.roomUID);
        if (!room) continue;
        std::unique_lock tokensLock(room->tokensMutex);
        for (const auto& key : task.keys) removed += room->Tokens.erase(key);
    }
    if (removed > 0) saveStateAsync();
}

}  // namespace ostrel
