/*
 * Keeps each room's sender-key inboxes in a two-level map and turns members' packets into changes
 * or answers. A packet is decoded, the UID it names is checked by namesSender against the session
 * it came in on, and the inbox is then found and changed or read under its own lock. Notices and
 * answers are built from copies and leave after the locks are released. Rooms and inboxes are
 * shared pointers, so one that was found stays valid once its map lock is dropped. An inbox must
 * have been put in place by open or restore before a deposit can reach it.
 */
#include "inbox/inbox_service.h"

#include <algorithm>
#include <mutex>

#include "crypto/uuid.h"

namespace ostrel {

namespace {

// Runs one full synchronisation and clears the member's InboxSyncing flag
// however it ends (also when the task is cancelled).
asio::awaitable<void> runFullInboxSync(InboxService& s, std::shared_ptr<Client> member) {
    // The reference stays valid for the destructor: member is a parameter of the coroutine and
    // outlives this local, whether the body returns, throws or is destroyed while suspended.
    struct ClearSyncing {
        Client& c;
        ~ClearSyncing() { c.InboxSyncing.store(false); }
    } clear{*member};
    co_await s.fullSync(member);
}

}  // namespace

// The returned pointer shares ownership, so a caller can lock the room's own mutex after mu_ is
// released, even if dropRoom erases the entry in between.
std::shared_ptr<InboxService::RoomInboxes> InboxService::roomOf(const std::string& roomUid) const {
    std::shared_lock lock(mu_);
    auto it = rooms_.find(roomUid);
    return it == rooms_.end() ? nullptr : it->second;
}

void InboxService::put(const std::string& roomUid, std::shared_ptr<Inbox> inbox) {
    std::shared_ptr<RoomInboxes> room;
    {
        // mu_ covers only finding or creating the room's slot; it is released before room->mu is
        // taken, so a wait for one room's lock does not hold up look-ups of the others.
        std::unique_lock lock(mu_);
        auto& slot = rooms_[roomUid];
        if (!slot) slot = std::make_shared<RoomInboxes>();
        room = slot;
    }
    std::unique_lock lock(room->mu);
    // The map key is taken from the inbox itself, so the key that purgeOnDeparture walks by and
    // the OwnerUID that handleDeposit looks up name the same member.
    const uint16_t owner = inbox->OwnerUID;
    room->inboxes[owner] = std::move(inbox);
}

void InboxService::open(const std::string& roomUid, uint16_t owner) {
    auto inbox = std::make_shared<Inbox>();
    inbox->OwnerUID = owner;
    put(roomUid, std::move(inbox));
}

void InboxService::dropRoom(const std::string& roomUid) {
    std::unique_lock lock(mu_);
    // Drops only the map's reference: an operation that already got the room from roomOf finishes
    // on its own pointer, and the inboxes go when the last holder lets go.
    rooms_.erase(roomUid);
}

std::shared_ptr<Inbox> InboxService::find(const std::string& roomUid, uint16_t owner) const {
    auto room = roomOf(roomUid);
    if (!room) return nullptr;
    std::shared_lock lock(room->mu);
    auto it = room->inboxes.find(owner);
    return it == room->inboxes.end() ? nullptr : it->second;
}

void InboxService::readRoom(const std::string& roomUid,
                            const std::function<void(const std::vector<std::shared_ptr<Inbox>>&)>& fn) const {
    auto room = roomOf(roomUid);
    if (!room) return;
    std::shared_lock lock(room->mu);
    std::vector<std::shared_ptr<Inbox>> inboxes;
    inboxes.reserve(room->inboxes.size());
    for (const auto& [owner, inbox] : room->inboxes) inboxes.push_back(inbox);
    // The hash map has no useful order, so the copy is sorted. OwnerUID is read without inboxMutex
    // because open and restore set it before put makes the inbox visible.
    std::sort(inboxes.begin(), inboxes.end(),
              [](const auto& a, const auto& b) { return a->OwnerUID < b->OwnerUID; });
    fn(inboxes);
}

std::vector<InboxContent> InboxService::copyRoom(const std::string& roomUid, std::vector<InboxStamp>* stamps) const {
    std::vector<InboxContent> out;
    readRoom(roomUid, [&](const std::vector<std::shared_ptr<Inbox>>& inboxes) {
        out.reserve(inboxes.size());
        for (const auto& inbox : inboxes) {
            std::shared_lock inboxLock(inbox->inboxMutex);
            out.push_back(InboxContent{inbox->OwnerUID, inbox->Version, inbox->Hash, inbox->EncryptedKeys});
            // Read under the same lock as the content above, so the stamp's version is exactly
            // that of the copied keys.
            if (stamps) stamps->push_back(InboxStamp{inbox->OwnerUID, inbox->Serial, inbox->Version});
        }
    });
    return out;
}

std::vector<InboxStamp> InboxService::stampsOfRoom(const std::string& roomUid) const {
    std::vector<InboxStamp> out;
    readRoom(roomUid, [&](const std::vector<std::shared_ptr<Inbox>>& inboxes) {
        out.reserve(inboxes.size());
        for (const auto& inbox : inboxes) {
            std::shared_lock inboxLock(inbox->inboxMutex);
            out.push_back(InboxStamp{inbox->OwnerUID, inbox->Serial, inbox->Version});
        }
    });
    return out;
}

void InboxService::restore(const std::string& roomUid, InboxContent content) {
    auto inbox = std::make_shared<Inbox>();
    inbox->OwnerUID = content.OwnerUID;
    inbox->Version = content.Version;
    // Computed before the keys are moved out on the next line; the stored content.Hash is not
    // used. The new Inbox also has a new Serial, so stamps taken of an earlier object do not match
    // it.
    inbox->Hash = calculateInboxHash(content.EncryptedKeys);
    inbox->EncryptedKeys = std::move(content.EncryptedKeys);
    put(roomUid, std::move(inbox));
}

// The table maps a UID to one client, so the look-up finds the sender only
// when the UID is the sender's own. A registered address is no proof: another
// member can send from it (a shared NAT mapping, a forged source address)
// with an envelope that is authentic under its own key.
bool InboxService::namesSender(uint16_t uid, const FromMember& from) const {
    // Compares client objects rather than UIDs: once the UID belongs to a newer client, a packet
    // still tied to the old object is refused.
    return clients_.find(uid) == from.client;
}

void InboxService::handleDeposit(FromMember from, std::span<const uint8_t> pkt) {
    auto req = wire::decodeJson<wire::SendEncryptedSenderKeyPayload>(payloadText(pkt));
    if (!req) {
        logs_.log.warn("Invalid payload SEND_ENCRYPTED_SENDER_KEY", "from", from.addr, "error", req.error());
        return;
    }
    if (encryptedKeyTooLong(req->encryptedKey)) {
        // Kept, it would no longer fit its notice or a sync fragment.
        logs_.log.warn("Invalid payload SEND_ENCRYPTED_SENDER_KEY", "from", from.addr, "error",
                       "encryptedKey longer than " + std::to_string(kMaxEncryptedKeyEncodedBytes) + " bytes");
        return;
    }

    // The depositor named in the payload must be the member whose session
    // the packet came in on.
    if (!namesSender(req->fromUid, from)) {
        logs_.log.warn("Received SEND_ENCRYPTED_SENDER_KEY from unauthorized source", "payload_from", req->fromUid,
                       "actual_from", from.addr);
        return;
    }
    const std::shared_ptr<Client>& depositor = from.client;
    auto room = roomOf(depositor->RoomUID);
    if (!room) return;

    std::shared_ptr<Inbox> inbox;
    {
        std::shared_lock lock(room->mu);
        auto it = room->inboxes.find(req->toUid);
        if (it != room->inboxes.end()) inbox = it->second;
    }
    if (!inbox) {
        logs_.log.warn("Attempting to send a key to a non-existent inbox", "to_uid", req->toUid);
        return;
    }

    std::shared_ptr<Client> owner;
    wire::InboxAddNotifyPayload notice;
    {
        // One exclusive lock spans the change and the copies for the notice, so the version and
        // hash sent belong to this deposit and not to a later one.
        std::unique_lock lock(inbox->inboxMutex);
        depositKey(*inbox, req->fromUid, req->encryptedKey);
        owner = clients_.find(inbox->OwnerUID);
        // With no registered owner the key is still stored, only without a notice; a later hash
        // verification compares against the new hash.
        if (owner) {
            notice.transactionId = crypto::newUuidV4();
            notice.newEntry = wire::EncryptedSenderKeyEntry{req->fromUid, req->encryptedKey};
            notice.newListVersion = inbox->Version;
            notice.newListHash = inbox->Hash;
        }
    }
    // The notice carries the copies taken under the lock; it is sent after the
    // lock is released.
    if (owner) {
        logs_.log.info("Sending a notification about adding/updating a key to your inbox", "właściciel",
                       owner->Username, "nowy_hash", notice.newListHash);
        reliable_.start(std::move(owner), wire::PacketType::INBOX_ADD_NOTIFY, notice);
    }
}

void InboxService::purgeOnDeparture(const std::string& roomUid, const Client& departed) {
    const uint16_t gone = departed.UID;
    struct Notice {
        std::shared_ptr<Client> owner;
        wire::InboxRemoveNotifyPayload payload;
    };
    // Filled under the locks and sent after them; each payload keeps the version and hash its
    // inbox had at the moment of the removal.
    std::vector<Notice> notices;
    if (auto room = roomOf(roomUid)) {
        // Held for writing across the whole walk, so no deposit finds an inbox meanwhile.
        std::unique_lock mapLock(room->mu);
        // Erased first so that the walk does not alter or announce an inbox whose owner is
        // leaving.
        room->inboxes.erase(gone);
        for (const auto& [ownerUid, inbox] : room->inboxes) {
            std::unique_lock lock(inbox->inboxMutex);
            // An inbox that held no key from the departed member keeps its version and hash, so
            // its owner gets no notice.
            if (!removeKeysFrom(*inbox, gone)) continue;
            if (auto owner = clients_.find(ownerUid)) {
                Notice n;
                n.owner = std::move(owner);
                n.payload.transactionId = crypto::newUuidV4();
                n.payload.fromUidToRemove = gone;
                n.payload.newListVersion = inbox->Version;
                n.payload.newListHash = inbox->Hash;
                notices.push_back(std::move(n));
            }
        }
    }
    for (auto& n : notices) {
        const std::string ownerName = n.owner->Username;
        reliable_.start(std::move(n.owner), wire::PacketType::INBOX_REMOVE_NOTIFY, n.payload);
        logs_.log.info("A notification has been sent about the key being removed from your inbox.", "owner",
                       ownerName, "removed_key_from", departed.Username);
    }
}

void InboxService::handleHashVerification(FromMember from, std::span<const uint8_t> pkt) {
    auto req = wire::decodeJson<wire::InboxHashVerificationPayload>(payloadText(pkt));
    if (!req) {
        logs_.log.warn("Invalid payload INBOX_HASH_VERIFICATION", "from", from.addr, "error", req.error());
        return;
    }
    if (!namesSender(req->uid, from)) return;
    const std::shared_ptr<Client>& member = from.client;
    std::shared_ptr<Inbox> inbox = find(member->RoomUID, member->UID);
    if (!inbox) return;

    std::string serverHash;
    {
        std::shared_lock lock(inbox->inboxMutex);
        serverHash = inbox->Hash;
    }
    // A new inbox holds the hash of empty input, so a client with no keys matches it at once;
    // after a mismatch the client can send INBOX_FULL_SYNC_REQUEST.
    if (req->clientInboxHash == serverHash) {
        logs_.log.debug("Inbox hash verification successful", "username", member->Username);
        sender_.sendEncryptedEmpty(member->Session, member->UID, member->RemoteAddr.load(),
                                   wire::PacketType::INBOX_HASH_OK, crypto::newUuidV4());
    } else {
        logs_.log.info("Inbox hash verification showed a mismatch (expected during initialization).", "username",
                       member->Username, "clientHash", req->clientInboxHash, "serverHash", serverHash);
        sender_.sendEncryptedEmpty(member->Session, member->UID, member->RemoteAddr.load(),
                                   wire::PacketType::INBOX_HASH_MISMATCH, crypto::newUuidV4());
    }
}

void InboxService::handleFullSyncRequest(FromMember from, std::span<const uint8_t> pkt) {
    auto req = wire::decodeJson<wire::InboxFullSyncRequestPayload>(payloadText(pkt));
    if (!req) {
        logs_.log.warn("Invalid payload INBOX_FULL_SYNC_REQUEST", "from", from.addr, "error", req.error());
        return;
    }
    if (!namesSender(req->uid, from)) return;
    std::shared_ptr<Client> member = from.client;

    bool idle = false;
    // The exchange tests and sets the flag in one step, so of two requests arriving together just
    // one starts a sync. It comes before the spawn because runFullInboxSync itself only clears the
    // flag.
    if (!member->InboxSyncing.compare_exchange_strong(idle, true)) {
        logs_.debounced(LogLevel::Warn,
                        "Ignoring the request for a full inbox sync - the process is already in progress", "user",
                        member->Username);
        return;
    }
    tasks_.spawn(runFullInboxSync(*this, std::move(member)));
}

asio::awaitable<void> InboxService::fullSync(std::shared_ptr<Client> member) {
    logs_.log.info("Starting a full inbox sync for a client", "username", member->Username);
    std::shared_ptr<Inbox> inbox = find(member->RoomUID, member->UID);
    if (!inbox) co_return;

    std::vector<wire::EncryptedSenderKeyEntry> keys;
    uint64_t version = 0;
    std::string hash;
    {
        // A snapshot is needed because the sends below suspend: holding the lock across them would
        // block deposits, and a version and hash read later could differ from the keys already
        // sent.
        std::shared_lock lock(inbox->inboxMutex);
        keys = inbox->EncryptedKeys;
        version = inbox->Version;
        hash = inbox->Hash;
    }

    // One fragment at a time: the next is sent only after the previous was acknowledged.
    auto fragments = buildInboxSyncFragments(keys, version, hash);
    for (auto& fragment : fragments) {
        fragment.transactionId = crypto::newUuidV4();
        const bool delivered = co_await reliable_.send(member, wire::PacketType::INBOX_SYNC_FRAGMENT, fragment);
        // The remaining fragments are dropped; once the task ends the flag is cleared, and a new
        // request starts again from fragment 0 with a fresh copy.
        if (!delivered) {
            logs_.log.warn("Failed to send inbox fragment to client. Aborting synchronization.", "username",
                           member->Username, "fragmentId", fragment.fragmentId);
            co_return;
        }
    }
    logs_.log.info("All inbox fragments successfully sent to the client.", "username", member->Username);
}

}  // namespace ostrel
