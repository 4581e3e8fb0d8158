// Inbox hash verification and full synchronisation on request.
#include "inbox/inbox_sync.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "crypto/uuid.h"
#include "rooms/room.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel {

namespace {

// Skips the packet's first byte and returns a view, not a copy: pkt must stay alive while it is
// read. len must be at least 1, since len - 1 is unsigned and would wrap at 0.
std::string_view bodyOf(const uint8_t* pkt, size_t len) {
    return std::string_view(reinterpret_cast<const char*>(pkt) + 1, len - 1);
}

// The member registered under `uid`, when its recorded address is the one the
// packet arrived from; null otherwise.
std::shared_ptr<Client> memberAt(Server& s, uint16_t uid, const UdpAddr& from) {
    std::shared_ptr<Client> c = s.getClientByUID(uid);
    if (!c || c->RemoteAddr.load() != from) return nullptr;
    return c;
}

// Returns null when the room is gone or holds no inbox for the member. The room lock ends on
// return; the shared pointer keeps the inbox alive, and callers lock inboxMutex before reading it.
std::shared_ptr<InboxSenderKey> inboxOf(Server& s, const Client& member) {
    std::shared_ptr<Room> room = s.getRoomByUID(member.RoomUID);
    if (!room) return nullptr;
    std::shared_lock lock(room->inboxesMutex);
    auto it = room->Inboxes.find(member.UID);
    return it == room->Inboxes.end() ? nullptr : it->second;
}

// Runs one full synchronisation and clears the member's InboxSyncing flag
// however it ends (also when the task is destroyed without finishing).
asio::awaitable<void> runFullInboxSync(Server& s, std::shared_ptr<Client> member) {
    // member lives in the coroutine frame and is destroyed after this local, so the reference is
    // still good when the destructor runs.
    struct ClearSyncing {
        Client& c;
        ~ClearSyncing() { c.InboxSyncing.store(false); }
    } clear{*member};
    co_await s.startFullInboxSync(member);
}

}  // namespace

std::vector<wire::InboxSyncFragmentPayload> buildInboxSyncFragments(
    const std::vector<wire::EncryptedSenderKeyEntry>& keys, uint64_t version, const std::string& hash) {
    std::vector<wire::InboxSyncFragmentPayload> out;
    size_t i = 0;
    // Tested at the end so that an empty list still yields one fragment, which carries the version
    // and hash and tells the client that the inbox holds no keys.
    do {
        wire::InboxSyncFragmentPayload f;
        f.fragmentId = static_cast<int64_t>(out.size());
        // Clamped to the list's end for a short last fragment: at a fragment size of 2 with 3
        // keys, the second pass gets min(4, 3) = 3 and copies one key.
        const size_t end = std::min(i + kInboxFragmentSize, keys.size());
        f.keys.assign(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(end));
        f.fullInboxVersion = version;
        f.fullInboxHash = hash;
        out.push_back(std::move(f));
        i = end;
    } while (i < keys.size());
    // Set after the loop, when the last fragment is known; out holds at least one element here.
    out.back().isLast = true;
    return out;
}

void Server::handleInboxHashVerification(const uint8_t* pkt, size_t len, const UdpAddr& from) {
    auto req = wire::decodeJson<wire::InboxHashVerificationPayload>(bodyOf(pkt, len));
    if (!req) {
        log().warn("Invalid payload INBOX_HASH_VERIFICATION", "from", from, "error", req.error());
        return;
    }
    std::shared_ptr<Client> member = memberAt(*this, req->uid, from);
    if (!member) return;
    std::shared_ptr<InboxSenderKey> inbox = inboxOf(*this, *member);
    if (!inbox) return;

    // Locks are held only for copies: the hash is read under the inbox's read
    // lock, the answer goes out after it is released.
    std::string serverHash;
    {
        std::shared_lock lock(inbox->inboxMutex);
        serverHash = inbox->Hash;
    }
    // The hashes are compared as text, so the client's must be in the same lowercase hex form.
    if (req->clientInboxHash == serverHash) {
        log().debug("Inbox hash verification successful", "username", member->Username);
        sendEncryptedEmpty(member->Session, member->UID, member->RemoteAddr.load(), wire::PacketType::INBOX_HASH_OK,
                           crypto::newUuidV4());
    } else {
        log().info("Inbox hash verification showed a mismatch (expected during initialization).", "username",
                   member->Username, "clientHash", req->clientInboxHash, "serverHash", serverHash);
        sendEncryptedEmpty(member->Session, member->UID, member->RemoteAddr.load(),
                           wire::PacketType::INBOX_HASH_MISMATCH, crypto::newUuidV4());
    }
}

void Server::handleInboxFullSyncRequest(const uint8_t* pkt, size_t len, const UdpAddr& from) {
    auto req = wire::decodeJson<wire::InboxFullSyncRequestPayload>(bodyOf(pkt, len));
    if (!req) {
        log().warn("Invalid payload INBOX_FULL_SYNC_REQUEST", "from", from, "error", req.error());
        return;
    }
    std::shared_ptr<Client> member = memberAt(*this, req->uid, from);
    if (!member) return;

    bool idle = false;
    // Changes false to true in one atomic step, so a second request sees true and stops here;
    // ClearSyncing sets it back when the running sync ends.
    if (!member->InboxSyncing.compare_exchange_strong(idle, true)) {
        logDebounced(LogLevel::Warn, "Ignoring the request for a full inbox sync - the process is already in progress",
                     "user", member->Username);
        return;
    }
    runtime().spawn(runFullInboxSync(*this, std::move(member)));
}

asio::awaitable<void> Server::startFullInboxSync(std::shared_ptr<Client> member) {
    log().info("Starting a full inbox sync for a client", "username", member->Username);
    std::shared_ptr<InboxSenderKey> inbox = inboxOf(*this, *member);
    if (!inbox) co_return;

    std::vector<wire::EncryptedSenderKeyEntry> keys;
    uint64_t version = 0;
    std::string hash;
    {
        // Copied so that no lock is held while the coroutine waits for acknowledgements, and so
        // that every fragment describes the same version even if a deposit comes in between.
        std::shared_lock lock(inbox->inboxMutex);
        keys = inbox->EncryptedKeys;
        version = inbox->Version;
        hash = inbox->Hash;
    }

    // One fragment at a time: the next is sent only after the previous was acknowledged.
    auto fragments = buildInboxSyncFragments(keys, version, hash);
    for (auto& fragment : fragments) {
        fragment.transactionId = crypto::newUuidV4();
        // A separate copy is moved into the call, since the fragment passed beside it must keep
        // its own id.
        std::string txId = fragment.transactionId;
        const bool delivered =
            co_await sendPacketReliably(member, wire::PacketType::INBOX_SYNC_FRAGMENT, fragment, std::move(txId));
        // Stops at the first failure; the guard in runFullInboxSync then clears the flag, so the
        // client may ask again.
        if (!delivered) {
            log().warn("Failed to send inbox fragment to client. Aborting synchronization.", "username",
                       member->Username, "fragmentId", fragment.fragmentId);
            co_return;
        }
    }
    log().info("All inbox fragments successfully sent to the client.", "username", member->Username);
}

}  // namespace ostrel
