// Phone-call notices: the news of a member's call start or end goes to every
// other registered member of its room, one reliable notice per recipient, each
// on a task of its own with its own transaction id.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "crypto/uuid.h"
#include "rooms/room.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel {

namespace {

// The values that tell the start and the end notices apart.
struct PhoneCallKind {
    wire::PacketType notice;
    const char* attempt;
    const char* failure;
    const char* summary;
};

constexpr PhoneCallKind kCallStart{wire::PacketType::PHONE_CALL_NOTIFY, "Attempting to reliably send PHONE_CALL_NOTIFY",
                                   "Failed to deliver PHONE_CALL_NOTIFY",
                                   "Reliable PHONE_CALL_NOTIFY notification distribution initiated"};
constexpr PhoneCallKind kCallEnd{wire::PacketType::PHONE_CALL_END_NOTIFY,
                                 "Attempting to reliably send PHONE_CALL_END_NOTIFY",
                                 "Failed to deliver PHONE_CALL_END_NOTIFY",
                                 "Reliable PHONE_CALL_END_NOTIFY notification distribution initiated"};

asio::awaitable<void> sendPhoneCallNotice(Server& s, std::shared_ptr<Client> to, PhoneCallKind kind,
                                          wire::PhoneCallNotifyPayload payload) {
    s.log().debug(kind.attempt, "to", to->Username, "txId", payload.transactionId);
    std::string txId = payload.transactionId;
    const bool delivered = co_await s.sendPacketReliably(to, kind.notice, payload, std::move(txId));
    if (!delivered) s.log().warn(kind.failure, "to", to->Username, "txId", payload.transactionId);
}

void broadcastPhoneCall(Server& s, const std::shared_ptr<Client>& sender, const std::string& username,
                        const PhoneCallKind& kind) {
    std::shared_ptr<Room> room = s.getRoomByUID(sender->RoomUID);
    if (!room) return;

    // Recipients are picked under the list lock (registry look-ups inside it);
    // their notices start once the lock is released.
    std::vector<std::shared_ptr<Client>> recipients;
    {
        std::shared_lock lock(room->listMutex);
        for (const auto& entry : room->mainClientList) {
            if (entry.uid == sender->UID) continue;
            if (auto c = s.getClientByUID(entry.uid)) recipients.push_back(std::move(c));
        }
    }
    for (auto& c : recipients) {
        wire::PhoneCallNotifyPayload p;
        p.transactionId = crypto::newUuidV4();
        p.username = username;
        s.runtime().spawn(sendPhoneCallNotice(s, std::move(c), kind, std::move(p)));
    }
    s.log().info(kind.summary, "from", sender->Username, "room", room->RoomName);
}

}  // namespace

void Server::broadcastPhoneCallNotificationReliably(const std::shared_ptr<Client>& sender,
                                                    const std::string& username) {
    broadcastPhoneCall(*this, sender, username, kCallStart);
}

void Server::broadcastPhoneCallEndNotificationReliably(const std::shared_ptr<Client>& sender,
                                                       const std::string& username) {
    broadcastPhoneCall(*this, sender, username, kCallEnd);
}

}  // namespace ostrel
