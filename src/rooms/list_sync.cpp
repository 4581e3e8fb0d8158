// Member-list synchronisation: full synchronisation in fragments, hash
// verification, periodic checks and the restart of stalled synchronisations.
#include "rooms/list_sync.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "crypto/digest.h"
#include "crypto/uuid.h"
#include "rooms/room.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel {

namespace {
constexpr auto kStalledSyncMinConnected = std::chrono::seconds(10);

std::string_view bodyText(const uint8_t* body, size_t len) {
    return std::string_view(reinterpret_cast<const char*>(body), len);
}
}  // namespace

void sortListByUid(std::vector<wire::UserInListInfo>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const wire::UserInListInfo& a, const wire::UserInListInfo& b) { return a.uid < b.uid; });
}

std::string calculateListHash(std::vector<wire::UserInListInfo>& list) {
    sortListByUid(list);
    std::string input;
    for (const auto& u : list) {
        input += std::to_string(u.uid);
        input += u.username;
        input += std::to_string(u.role);
    }
    return crypto::md5Hex(input);
}

std::pair<std::vector<wire::UserInListInfo>, std::string> GetClientListAndHash(const Room& room) {
    std::shared_lock lock(room.listMutex);
    return {room.mainClientList, room.clientListHash};
}

std::vector<std::vector<wire::UserInListInfo>> buildListSyncFragments(std::vector<wire::UserInListInfo> snapshot,
                                                                      const wire::UserInListInfo& self,
                                                                      bool roomIsEncrypted) {
    const bool listed = std::any_of(snapshot.begin(), snapshot.end(),
                                    [&](const wire::UserInListInfo& u) { return u.uid == self.uid; });
    if (!listed) {
        wire::UserInListInfo me = self;
        me.role = 0;
        snapshot.push_back(std::move(me));
    }
    sortListByUid(snapshot);
    std::vector<std::vector<wire::UserInListInfo>> fragments;
    for (size_t i = 0; i < snapshot.size(); i += kListFragmentSize) {
        auto end = snapshot.begin() + static_cast<std::ptrdiff_t>(std::min(i + kListFragmentSize, snapshot.size()));
        std::vector<wire::UserInListInfo> fragment(snapshot.begin() + static_cast<std::ptrdiff_t>(i), end);
        if (!roomIsEncrypted) {
            for (auto& u : fragment) u.publicKey.clear();
        }
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

asio::awaitable<void> Server::startInitialClientSync(std::shared_ptr<Client> client, std::shared_ptr<Room> room) {
    bool idle = false;
    if (!client->ListSyncing.compare_exchange_strong(idle, true)) co_return;
    struct SyncingReset {
        std::atomic<bool>& flag;
        ~SyncingReset() { flag.store(false); }
    } reset{client->ListSyncing};

    client->LastListSyncTime.store(MonoClock::now());
    log().info("Attempting to synchronize a list for a client", "username", client->Username);

    if (!getClientByUID(client->UID)) {
        log().warn("Sync canceled because client is no longer connected.", "username", client->Username);
        co_return;
    }

    wire::UserInListInfo self;
    self.uid = client->UID;
    self.username = client->Username;
    self.publicKey = client->PublicKey;
    auto fragments = buildListSyncFragments(GetClientListAndHash(*room).first, self, room->IsEncrypted);

    for (size_t i = 0; i < fragments.size(); ++i) {
        wire::ListSyncFragmentPayload p;
        p.transactionId = crypto::newUuidV4();
        p.fragmentId = static_cast<int64_t>(i);
        p.isLast = i + 1 == fragments.size();
        p.users = std::move(fragments[i]);
        std::string txId = p.transactionId;
        const bool delivered =
            co_await sendPacketReliably(client, wire::PacketType::LIST_SYNC_FRAGMENT, p, std::move(txId));
        if (!delivered) {
            log().warn("Failed to send list fragment to client. Aborting current synchronization attempt.",
                       "username", client->Username, "fragmentId", i);
            co_return;
        }
    }
    log().info("All list fragments sent successfully. Waiting for hash verification from client.", "username",
               client->Username);
}

void Server::handleClientHashVerificationPacket(const std::shared_ptr<Client>& client, const uint8_t* body,
                                                size_t len) {
    auto p = wire::decodeJson<wire::ClientListHashVerificationPayload>(bodyText(body, len));
    if (!p) {
        log().warn("Invalid payload ListSyncHashVerification", "from", client->RemoteAddr.load(), "error", p.error());
        return;
    }
    if (p->uid != client->UID || !getClientByUID(p->uid)) {
        log().warn("Received ListSyncHashVerification from unknown client", "uid", p->uid);
        return;
    }
    auto room = getRoomByUID(client->RoomUID);
    if (!room) return;

    const std::string serverHash = GetClientListAndHash(*room).second;
    if (p->clientListHash == serverHash) {
        log().info("Client list hash MATCHES server. Synchronization completed successfully..", "username",
                   client->Username);
        client->ListSynced.store(true);
        sendEncryptedEmpty(client->Session, client->UID, client->RemoteAddr.load(), wire::PacketType::LIST_SYNC_OK,
                           crypto::newUuidV4());
        {
            std::unique_lock lock(room->pendingMutex);
            room->pendingClients.erase(client->UID);
        }
        log().info("Client removed from pending_client_list.", "uid", client->UID);
    } else {
        log().warn("Client list hash INCOMPATIBLE with server. Initiating resync.", "username", client->Username,
                   "clientHash", p->clientListHash, "serverHash", serverHash);
        client->ListSynced.store(false);
        sendEncryptedEmpty(client->Session, client->UID, client->RemoteAddr.load(),
                           wire::PacketType::LIST_SYNC_MISMATCH, crypto::newUuidV4());
    }
}

void Server::handlePeriodicHashCheckPacket(const std::shared_ptr<Client>& client, const uint8_t* body, size_t len) {
    auto p = wire::decodeJson<wire::PeriodicHashCheckPayload>(bodyText(body, len));
    if (!p) {
        log().warn("Invalid payload PeriodicHashCheck", "from", client->RemoteAddr.load(), "error", p.error());
        return;
    }
    if (p->uid != client->UID || !getClientByUID(p->uid)) {
        log().warn("PeriodicHashCheck received from unknown client", "uid", p->uid);
        return;
    }
    auto room = getRoomByUID(client->RoomUID);
    if (!room) return;

    if (client->ListSynced.load()) {
        if (p->clientListHash == GetClientListAndHash(*room).second) {
            logDebounced(LogLevel::Debug, "Periodic hash verification successful for user: " + client->Username);
            return;
        }
        log().warn("Periodic verification detected a hash mismatch. Initiating resync.", "username", client->Username,
                   "clientHash", p->clientListHash);
        client->ListSynced.store(false);
        runtime().spawn(startInitialClientSync(client, room));
        return;
    }
    logDebounced(LogLevel::Warn, "Received PeriodicHashCheck from unsynchronized client, user: " + client->Username);
    runtime().spawn(startInitialClientSync(client, room));
}

void Server::checkStalledSyncs() {
    const MonoTime now = MonoClock::now();
    std::vector<std::pair<std::shared_ptr<Client>, std::shared_ptr<Room>>> restart;
    {
        std::shared_lock roomsLock(roomsMutex);
        for (const auto& [roomUid, room] : rooms) {
            auto [list, hash] = GetClientListAndHash(*room);
            (void)hash;
            for (const auto& entry : list) {
                auto c = getClientByUID(entry.uid);
                if (!c) continue;
                if (c->ListSynced.load() || c->ListSyncing.load()) continue;
                if (now - c->ConnectionMono < kStalledSyncMinConnected) continue;
                if (c->LastHeartbeat.load() <= c->LastListSyncTime.load()) continue;
                log().info("Unsynchronized client activity detected. Re-initiating list synchronization.",
                           "username", c->Username, "uid", c->UID);
                restart.emplace_back(std::move(c), room);
            }
        }
    }
    // Started after the registry lock is released: a task may begin running on
    // this thread at once.
    for (auto& [c, room] : restart) runtime().spawn(startInitialClientSync(std::move(c), std::move(room)));
}

}  // namespace ostrel
