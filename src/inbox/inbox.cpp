// Sender-key deposits into a member's inbox and the purge of a departing
// member's keys, each change announced to the inbox's owner by a reliable
// notice on a task of its own.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "crypto/uuid.h"
#include "inbox/inbox_hash.h"
#include "rooms/room.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel {

namespace {

// A removal notice waiting to be sent: the owner and its payload.
struct notifyTask {
    std::shared_ptr<Client> owner;
    wire::InboxRemoveNotifyPayload payload;
};

}  // namespace

void Server::handleSendEncryptedSenderKey(const uint8_t* pkt, size_t len, const UdpAddr& from) {
    auto req = wire::decodeJson<wire::SendEncryptedSenderKeyPayload>(
        std::string_view(reinterpret_cast<const char*>(pkt) + 1, len - 1));
    if (!req) {
        log().warn("Invalid payload SEND_ENCRYPTED_SENDER_KEY", "from", from, "error", req.error());
        return;
    }

    // The depositor named in the payload must be the member whose registered
    // address is the one this session's packet came from (addresses compare
    // equal exactly when their ip:port texts do).
    std::shared_ptr<Client> depositor = getClientByUID(req->fromUid);
    if (!depositor || depositor->RemoteAddr.load() != from) {
        log().warn("Received SEND_ENCRYPTED_SENDER_KEY from unauthorized source", "payload_from", req->fromUid,
                   "actual_from", from);
        return;
    }

    std::shared_ptr<Room> room = getRoomByUID(depositor->RoomUID);
    if (!room) return;

    std::shared_ptr<InboxSenderKey> inbox;
    {
        std::shared_lock lock(room->inboxesMutex);
        auto it = room->Inboxes.find(req->toUid);
        if (it != room->Inboxes.end()) inbox = it->second;
    }
    if (!inbox) {
        log().warn("Attempting to send a key to a non-existent inbox", "to_uid", req->toUid);
        return;
    }

    std::shared_ptr<Client> owner;
    wire::InboxAddNotifyPayload notice;
    {
        std::unique_lock lock(inbox->inboxMutex);
        auto& keys = inbox->EncryptedKeys;
        auto it = std::find_if(keys.begin(), keys.end(),
                               [&](const wire::EncryptedSenderKeyEntry& e) { return e.fromUid == req->fromUid; });
        if (it != keys.end()) {
            it->encryptedKey = req->encryptedKey;
        } else {
            keys.push_back(wire::EncryptedSenderKeyEntry{req->fromUid, req->encryptedKey});
        }
        std::stable_sort(keys.begin(), keys.end(),
                         [](const wire::EncryptedSenderKeyEntry& a, const wire::EncryptedSenderKeyEntry& b) {
                             return a.fromUid < b.fromUid;
                         });
        // Every deposit is a new version, also one that repeats the key held.
        inbox->Version += 1;
        inbox->Hash = calculateInboxHash(keys);

        owner = getClientByUID(inbox->OwnerUID);
        if (owner) {
            notice.transactionId = crypto::newUuidV4();
            notice.newEntry = wire::EncryptedSenderKeyEntry{req->fromUid, req->encryptedKey};
            notice.newListVersion = inbox->Version;
            notice.newListHash = inbox->Hash;
            log().info("Sending a notification about adding/updating a key to your inbox", "właściciel",
                       owner->Username, "nowy_hash", notice.newListHash);
        }
    }
    // The notice carries the copies taken under the lock; it is sent after the
    // lock is released.
    if (owner) {
        std::string txId = notice.transactionId;
        runtime().spawn(sendPacketReliably(std::move(owner), wire::PacketType::INBOX_ADD_NOTIFY, notice,
                                           std::move(txId)));
    }
}

void Server::purgeInboxesOnDeparture(const std::shared_ptr<Room>& room, const std::shared_ptr<Client>& departed) {
    const uint16_t gone = departed->UID;
    std::vector<notifyTask> notices;
    {
        // Held for writing across the whole walk, so no deposit finds an inbox meanwhile.
        std::unique_lock mapLock(room->inboxesMutex);
        room->Inboxes.erase(gone);
        for (const auto& [ownerUid, inbox] : room->Inboxes) {
            std::unique_lock lock(inbox->inboxMutex);
            const size_t dropped = std::erase_if(
                inbox->EncryptedKeys, [gone](const wire::EncryptedSenderKeyEntry& e) { return e.fromUid == gone; });
            if (dropped == 0) continue;
            inbox->Version += 1;
            inbox->Hash = calculateInboxHash(inbox->EncryptedKeys);
            if (auto owner = getClientByUID(ownerUid)) {
                notifyTask t;
                t.owner = std::move(owner);
                t.payload.transactionId = crypto::newUuidV4();
                t.payload.fromUidToRemove = gone;
                t.payload.newListVersion = inbox->Version;
                t.payload.newListHash = inbox->Hash;
                notices.push_back(std::move(t));
            }
        }
    }
    for (auto& t : notices) {
        std::string txId = t.payload.transactionId;
        const std::string ownerName = t.owner->Username;
        runtime().spawn(sendPacketReliably(std::move(t.owner), wire::PacketType::INBOX_REMOVE_NOTIFY, t.payload,
                                           std::move(txId)));
        log().info("A notification has been sent about the key being removed from your inbox.", "owner", ownerName,
                   "removed_key_from", departed->Username);
    }
}

}  // namespace ostrel
