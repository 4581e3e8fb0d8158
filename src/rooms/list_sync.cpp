/*
 * Brings a client's copy of its room's member list into agreement with the server's by sending the
 * list in fragments and then comparing hashes. Sending alone proves nothing here: fullSync leaves
 * ListSynced untouched, and only a matching hash in handleHashVerification sets it. ListSyncing
 * marks a transfer in progress and keeps a second one out. handlePeriodicCheck and
 * checkStalledSyncs start further transfers through start, which may be called freely because
 * fullSync turns away overlapping runs.
 */
#include "rooms/list_sync.h"

#include <algorithm>
#include <mutex>

#include "crypto/uuid.h"

namespace ostrel {

std::vector<std::vector<wire::UserInListInfo>> buildListSyncFragments(std::vector<wire::UserInListInfo> snapshot,
                                                                      const wire::UserInListInfo& self,
                                                                      bool roomIsEncrypted) {
    // Only the UID decides. An entry already in the snapshot keeps its own name, role and key, and
    // those of self are ignored.
    const bool listed = std::any_of(snapshot.begin(), snapshot.end(),
                                    [&](const wire::UserInListInfo& u) { return u.uid == self.uid; });
    if (!listed) {
        wire::UserInListInfo me = self;
        me.role = 0;
        snapshot.push_back(std::move(me));
    }
    // Sorting follows the append, so that an added entry lands at its UID position instead of at
    // the end of the last fragment.
    sortListByUid(snapshot);
    std::vector<std::vector<wire::UserInListInfo>> fragments;
    // Seven entries give fragments of 3, 3 and 1. The snapshot holds at least self by now, so
    // there is at least one fragment and hence one that can be marked as last.
    for (size_t i = 0; i < snapshot.size(); i += kListFragmentSize) {
        // The end is clamped to the list: with 7 entries and i = 6 it is min(9, 7) = 7. An
        // iterator beyond end() would be undefined behaviour.
        auto end = snapshot.begin() + static_cast<std::ptrdiff_t>(std::min(i + kListFragmentSize, snapshot.size()));
        std::vector<wire::UserInListInfo> fragment(snapshot.begin() + static_cast<std::ptrdiff_t>(i), end);
        // Dropping the keys does not disturb the hash comparison, because calculateListHash covers
        // only UID, name and role.
        if (!roomIsEncrypted) {
            for (auto& u : fragment) u.publicKey.clear();
        }
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

// Both pointers are taken by value, so the coroutine frame keeps client and room alive across its
// suspensions even if they leave the tables meanwhile.
asio::awaitable<void> ListSync::fullSync(std::shared_ptr<Client> client, std::shared_ptr<Room> room) {
    bool idle = false;
    // Test and set are one atomic step, so of two concurrent calls one proceeds and the other ends
    // at once, without queueing a later run.
    if (!client->ListSyncing.compare_exchange_strong(idle, true)) co_return;
    // Clears ListSyncing on every way out, including an exception. It must be created after the
    // exchange succeeded; otherwise a refused call would clear the flag of the run still in
    // progress.
    struct SyncingReset {
        std::atomic<bool>& flag;
        ~SyncingReset() { flag.store(false); }
    } reset{client->ListSyncing};

    // Stamped at the start of the attempt, whatever its result. checkStalledSyncs compares it with
    // the last heartbeat, so a failed attempt is not repeated for a client that has been silent
    // since.
    client->LastListSyncTime.store(MonoClock::now());
    logs_.log.info("Attempting to synchronize a list for a client", "username", client->Username);

    // The coroutine is spawned, so the client may have left between the request and this point.
    if (!clients_.find(client->UID)) {
        logs_.log.warn("Sync canceled because client is no longer connected.", "username", client->Username);
        co_return;
    }

    // The role is left unset because buildListSyncFragments gives an appended entry role 0.
    wire::UserInListInfo self;
    self.uid = client->UID;
    self.username = client->Username;
    self.publicKey = client->PublicKey;
    // listAndHash returns a copy, so no room lock is held during the awaits below, and later list
    // changes do not reach this transfer.
    auto fragments = buildListSyncFragments(room->listAndHash().first, self, room->IsEncrypted);

    for (size_t i = 0; i < fragments.size(); ++i) {
        wire::ListSyncFragmentPayload p;
        p.transactionId = crypto::newUuidV4();
        p.fragmentId = static_cast<int64_t>(i);
        // With three fragments the ids are 0, 1 and 2, and only id 2 has isLast set.
        p.isLast = i + 1 == fragments.size();
        p.users = std::move(fragments[i]);
        // Fragments go out one after another: the next is built only once this send has reported
        // its result.
        const bool delivered = co_await reliable_.send(client, wire::PacketType::LIST_SYNC_FRAGMENT, p);
        if (!delivered) {
            logs_.log.warn("Failed to send list fragment to client. Aborting current synchronization attempt.",
                           "username", client->Username, "fragmentId", i);
            // There is no resumption: a later attempt takes a new snapshot and begins again at
            // fragment 0.
            co_return;
        }
    }
    logs_.log.info("All list fragments sent successfully. Waiting for hash verification from client.", "username",
                   client->Username);
}

void ListSync::handleHashVerification(FromMember from, std::span<const uint8_t> pkt) {
    const std::shared_ptr<Client>& client = from.client;
    auto p = wire::decodeJson<wire::ClientListHashVerificationPayload>(payloadText(pkt));
    if (!p) {
        logs_.log.warn("Invalid payload ListSyncHashVerification", "from", client->RemoteAddr.load(), "error",
                       p.error());
        return;
    }
    // The UID in the payload must be that of the sending client, so one member cannot change
    // another's synchronisation state.
    if (p->uid != client->UID || !clients_.find(p->uid)) {
        logs_.log.warn("Received ListSyncHashVerification from unknown client", "uid", p->uid);
        return;
    }
    auto room = rooms_.find(client->RoomUID);
    if (!room) return;

    // This is the hash of the list as it is now, not as it was when the fragments were cut. A
    // member who joined, left or changed role in between therefore leads to a mismatch.
    const std::string serverHash = room->listHash();
    if (p->clientListHash == serverHash) {
        logs_.log.info("Client list hash MATCHES server. Synchronization completed successfully..", "username",
                       client->Username);
        client->ListSynced.store(true);
        sender_.sendEncryptedEmpty(client->Session, client->UID, client->RemoteAddr.load(),
                                   wire::PacketType::LIST_SYNC_OK, crypto::newUuidV4());
        // From here on this client no longer counts as pending in Room::vacant and
        // Room::stillEmptySince; only its list entry does.
        room->removePending(client->UID);
        logs_.log.info("Client removed from pending_client_list.", "uid", client->UID);
    } else {
        logs_.log.warn("Client list hash INCOMPATIBLE with server. Initiating resync.", "username", client->Username,
                       "clientHash", p->clientListHash, "serverHash", serverHash);
        // No transfer is started in this branch. With the flag cleared, the next periodic check or
        // checkStalledSyncs can start one.
        client->ListSynced.store(false);
        sender_.sendEncryptedEmpty(client->Session, client->UID, client->RemoteAddr.load(),
                                   wire::PacketType::LIST_SYNC_MISMATCH, crypto::newUuidV4());
    }
}

void ListSync::handlePeriodicCheck(FromMember from, std::span<const uint8_t> pkt) {
    const std::shared_ptr<Client>& client = from.client;
    auto p = wire::decodeJson<wire::PeriodicHashCheckPayload>(payloadText(pkt));
    if (!p) {
        logs_.log.warn("Invalid payload PeriodicHashCheck", "from", client->RemoteAddr.load(), "error", p.error());
        return;
    }
    if (p->uid != client->UID || !clients_.find(p->uid)) {
        logs_.log.warn("PeriodicHashCheck received from unknown client", "uid", p->uid);
        return;
    }
    auto room = rooms_.find(client->RoomUID);
    if (!room) return;

    // The hash counts only for a client already marked as synchronised. Otherwise even a matching
    // one leads to a full transfer, since this handler never sets ListSynced.
    if (client->ListSynced.load()) {
        if (p->clientListHash == room->listHash()) {
            logs_.debounced(LogLevel::Debug, "Periodic hash verification successful for user: " + client->Username);
            return;
        }
        logs_.log.warn("Periodic verification detected a hash mismatch. Initiating resync.", "username",
                       client->Username, "clientHash", p->clientListHash);
        client->ListSynced.store(false);
        start(client, room);
        return;
    }
    logs_.debounced(LogLevel::Warn,
                    "Received PeriodicHashCheck from unsynchronized client, user: " + client->Username);
    // Repeated checks during a running transfer do no harm: the extra fullSync ends at its
    // ListSyncing test.
    start(client, room);
}

void ListSync::checkStalledSyncs() {
    const MonoTime now = MonoClock::now();
    std::vector<std::pair<std::shared_ptr<Client>, std::shared_ptr<Room>>> restart;
    for (const auto& room : rooms_.all()) {
        // Walks a copy of the installed list, so clients that are only pending are not looked at
        // here.
        for (const auto& entry : room->listAndHash().first) {
            auto c = clients_.find(entry.uid);
            if (!c) continue;
            if (c->ListSynced.load() || c->ListSyncing.load()) continue;
            if (now - c->ConnectionMono < kStalledSyncMinConnected) continue;
            // With a last attempt at 20 s, a heartbeat at 18 s skips the client and one at 21 s
            // lets it through. Equal times also skip.
            if (c->LastHeartbeat.load() <= c->LastListSyncTime.load()) continue;
            logs_.log.info("Unsynchronized client activity detected. Re-initiating list synchronization.",
                           "username", c->Username, "uid", c->UID);
            // This moves c away, so it has to stay behind the log call that still reads it.
            restart.emplace_back(std::move(c), room);
        }
    }
    for (auto& [c, room] : restart) start(std::move(c), std::move(room));
}

}  // namespace ostrel
