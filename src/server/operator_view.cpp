/*
 * Copies the live server state into plain structs that operators can read after the locks are
 * released. The room, handshake and inbox methods pass a lambda to the owning service's read call;
 * it runs under that service's lock and fills a local result, which is returned once the call has
 * ended. Rooms and clients go through shared copy helpers, so both kinds of room picture agree
 * field by field. The counters and settings are gathered without such a callback, one source after
 * another.
 */
#include "server/operator_view.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/stats.h"
#include "config/config.h"
#include "delivery/audio_relay.h"
#include "delivery/phone_calls.h"
#include "delivery/reliable_sender.h"
#include "handshake/handshake_service.h"
#include "inbox/inbox_service.h"
#include "net/rate_limiter.h"
#include "rooms/admission.h"
#include "rooms/room_directory.h"
#include "rooms/token_service.h"
#include "server/dispatcher.h"
#include "serverlist/announcer.h"
#include "session/client_table.h"
#include "session/handshake_table.h"

namespace ostrel {

namespace {

// Address, list state and role are separate atomic loads, so they can belong to slightly different
// moments even within one copy. Of the session key, the copy tells only whether it is set; the key
// bytes never enter a snapshot.
ClientSnapshot copyClient(const Client& c) {
    return ClientSnapshot{.uid = c.UID,
                          .username = c.Username,
                          .roomUid = c.RoomUID,
                          .address = c.RemoteAddr.load(),
                          .connectedAt = c.ConnectionTime,
                          .listSynced = c.ListSynced.load(),
                          .hasEncryption = !c.Session.SessionKey.empty(),
                          .role = c.Role.load()};
}

// The room's fields, its member list (list lock) and its pending set (pending
// lock), each copied under its own lock.
RoomSnapshot copyRoom(const Room& room) {
    RoomSnapshot r{.uid = room.UID,
                   .name = room.RoomName,
                   .createdAt = room.CreationTime,
                   .hasPassword = !room.PasswordHash.empty(),
                   .encrypted = room.IsEncrypted};
    // Takes the list as a local object, so the loop below walks a copy and not the room's live
    // list; the hash that comes with it is not needed here.
    const MemberList list = room.listAndHash().first;
    r.members.reserve(list.size());
    for (const auto& e : list) r.members.push_back(MemberEntrySnapshot{e.uid, e.username, static_cast<int>(e.role)});
    // A second, separate read of the room: a change made after the list was copied can show in the
    // pending set and not in the members.
    for (const auto& c : room.pendingClients()) r.pending.push_back(copyClient(*c));
    return r;
}

// Takes a Reader, so it can be called only inside a clients read and takes no lock of its own. The
// name is returned as a copy that outlives the read, and an unregistered UID gives nullopt, which
// stays distinct from an empty name.
std::optional<std::string> nameOf(const ClientTable::Reader& clients, uint16_t uid) {
    const Client* c = clients.find(uid);
    if (!c) return std::nullopt;
    return c->Username;
}

// Relaxed order is enough because each figure stands alone: no other data is read on the strength
// of its value.
uint64_t load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

}  // namespace

std::vector<RoomSnapshot> OperatorView::rooms() const {
    std::vector<RoomSnapshot> out;
    s_.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        out.reserve(rooms.size());
        for (const auto& room : rooms) out.push_back(copyRoom(*room));
    });
    return out;
}

// The clients read is nested in the rooms callback on purpose. With two reads in a row the
// directory's lock would be free between them, and a client could name a room created after the
// rooms were copied. Keep the nesting this way round, since inboxes() also takes the clients table
// inside the rooms directory, and opposite orders can deadlock.
RoomsAndClients OperatorView::roomsAndClients() const {
    RoomsAndClients out;
    s_.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        out.rooms.reserve(rooms.size());
        for (const auto& room : rooms) out.rooms.push_back(copyRoom(*room));
        // Innermost, still inside the rooms directory's lock.
        s_.clients.read([&](const ClientTable::Reader& clients) {
            out.clients.reserve(clients.size());
            clients.forEach([&](const Client& c) { out.clients.push_back(copyClient(c)); });
        });
    });
    return out;
}

std::optional<RoomTokensSnapshot> OperatorView::roomTokens(const std::string& roomUid) const {
    // The shared pointer keeps the room alive after the look-up, so its tokens can still be copied
    // if the room leaves the directory meanwhile. An unknown UID gives nullopt, while a room
    // without tokens gives a snapshot with an empty list.
    const std::shared_ptr<Room> room = s_.rooms.find(roomUid);
    if (!room) return std::nullopt;
    RoomTokensSnapshot out{.roomUid = room->UID, .roomName = room->RoomName};
    // The room's token map is ordered by key.
    for (const auto& [key, token] : room->tokens()) {
        // A zero expiry is the clock's epoch and would read as long past, so test the permanent
        // flag before comparing the expiry.
        out.tokens.push_back(TokenSnapshot{
            .key = key, .display = token.Token, .expiry = token.Expiry, .permanent = token.IsPermanent});
    }
    return out;
}

// The table is an unordered map, so the entries come out in no fixed order; a caller that wants a
// stable display has to sort them.
std::vector<HandshakeSnapshot> OperatorView::handshakes() const {
    std::vector<HandshakeSnapshot> out;
    s_.handshakes.readAll([&](const std::unordered_map<std::string, std::shared_ptr<HandshakeEntry>>& entries) {
        out.reserve(entries.size());
        for (const auto& [key, e] : entries) {
            out.push_back(HandshakeSnapshot{.sessionId = key,
                                            .uid = e->UID,
                                            .address = e->ClientAddr,
                                            .status = static_cast<int>(e->Status),
                                            .retries = e->Retries});
        }
    });
    return out;
}

std::vector<RoomInboxesSnapshot> OperatorView::inboxes(std::string_view roomUid) const {
    std::vector<RoomInboxesSnapshot> out;
    s_.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        for (const auto& room : rooms) {
            // An empty filter lets every room through. A UID that matches no room ends in an empty
            // result, whereas a matching room without inboxes still gets its entry, with an empty
            // inbox list.
            if (!roomUid.empty() && room->UID != roomUid) continue;
            RoomInboxesSnapshot r{.roomUid = room->UID, .roomName = room->RoomName, .encrypted = room->IsEncrypted};
            s_.inboxes.readRoom(room->UID, [&](const std::vector<std::shared_ptr<Inbox>>& inboxes) {
                for (const auto& inbox : inboxes) {
                    // Held while version, hash and keys are copied, so that the three describe the
                    // same state of the inbox; other readers may share it.
                    std::shared_lock inboxLock(inbox->inboxMutex);
                    InboxSnapshot in{.owner = inbox->OwnerUID, .version = inbox->Version, .hash = inbox->Hash};
                    in.keys.reserve(inbox->EncryptedKeys.size());
                    // One read covers the owner and all senders, so the names within an inbox come
                    // from one state of the clients table; the next inbox may see a later one.
                    s_.clients.read([&](const ClientTable::Reader& clients) {
                        in.ownerName = nameOf(clients, inbox->OwnerUID);
                        for (const auto& key : inbox->EncryptedKeys) {
                            // The size is that of the whole key, while substr stops at the end of
                            // a short one: a 40-byte key gives size 40 and a 6-byte start, a
                            // 4-byte key gives size 4 and all 4 bytes, and an empty key gives an
                            // empty start without throwing.
                            in.keys.push_back(InboxKeySnapshot{.fromUid = key.fromUid,
                                                               .fromName = nameOf(clients, key.fromUid),
                                                               .size = key.encryptedKey.size(),
                                                               .start = key.encryptedKey.substr(0, kKeyStartBytes)});
                        }
                    });
                    r.inboxes.push_back(std::move(in));
                }
            });
            out.push_back(std::move(r));
        }
    });
    return out;
}

// No lock spans these calls, so the figures need not add up: a connection that turns from
// handshake into client after the clients are counted but before the handshakes are can be missing
// from both.
ServerCounters OperatorView::counters() const {
    ServerCounters c;
    c.clients = s_.clients.count();
    c.rooms = s_.rooms.count();
    c.handshakesInProgress = s_.handshakes.size();
    c.keyAgreementsQueued = s_.handshake.pendingKeyAgreements();
    c.passwordChecksQueued = s_.handshake.queuedPasswordChecks();

    const Stats& st = s_.stats;
    c.traffic = TrafficFigures{.startTime = st.startTime,
                               .totalBytesSent = load(st.totalBytesSent),
                               .totalBytesReceived = load(st.totalBytesReceived),
                               .currentBytesSentPerSecond = load(st.currentBytesSentPerSecond),
                               .currentBytesRcvdPerSecond = load(st.currentBytesRcvdPerSecond),
                               .totalPacketsSent = load(st.totalPacketsSent),
                               .totalPacketsReceived = load(st.totalPacketsReceived),
                               .currentPacketsSentPerSecond = load(st.currentPacketsSentPerSecond),
                               .currentPacketsRcvdPerSecond = load(st.currentPacketsRcvdPerSecond),
                               .totalClientsConnected = load(st.totalClientsConnected),
                               .totalRoomsCreated = load(st.totalRoomsCreated)};
    c.audioCopiesRelayed = s_.relay.copiesRelayed();
    c.audioDroppedLate = s_.relay.droppedLate();

    // The address figure comes from the limiter's own count, the other three from the dispatcher's
    // drop counters.
    c.drops = ServerCounters::Drops{.rateLimitAddress = s_.limiter.refusedCount(),
                                    .rateLimitMember = load(s_.drops.memberRateLimited),
                                    .undecryptable = load(s_.drops.undecryptable),
                                    .replayed = load(s_.drops.replayed)};
    const HandshakeRefusals& hr = s_.handshake.refusals();
    // Five of these are loaded from the handshake service's live counters; the password queue
    // figure comes from a call instead. Some names change on the way, such as keyAgreementsDropped
    // to keyAgreementQueueFull, so match the pairs by hand when adding one.
    c.refusals = ServerCounters::Refusals{.serverFull = load(hr.serverFull),
                                          .perAddressLimit = load(hr.perAddressLimit),
                                          .keyAgreementQueueFull = load(hr.keyAgreementsDropped),
                                          .waitingEvicted = load(hr.waitingEvicted),
                                          .passwordQueueFull = s_.handshake.droppedPasswordChecks(),
                                          .passwordCheckInProgress = load(hr.checkInProgress)};
    // The number in flight is a current level that can fall again, unlike the event counts beside
    // it; refused carries the sender's droppedSends().
    c.reliable = ServerCounters::Reliable{.inFlight = s_.reliable.sendsInFlight(),
                                          .retransmissions = s_.reliable.retransmissions(),
                                          .givenUp = s_.reliable.givenUp(),
                                          .refused = s_.reliable.droppedSends(),
                                          .suspensions = s_.reliable.suspensions()};
    c.phoneCallRequestsLimited = s_.phoneCalls.limitedRequests();
    // Permanent token refusals are counted by admission, the two invitation figures by the token
    // service.
    c.tokens = ServerCounters::Tokens{.invitationsRefused = s_.tokens.refusedInvitations(),
                                      .permanentRefused = s_.admission.refusedPermanentTokens(),
                                      .invitationsUnsaved = s_.tokens.unsavedInvitations()};
    c.saves = s_.saver.saveFigures();
    c.serverList = ServerCounters::ServerList{.announced = s_.serverList.announcedTotal(),
                                              .failed = s_.serverList.failedTotal()};
    return c;
}

// Reads the configuration without a lock, which holds only as long as nothing writes these fields
// while the server runs. The status bar setting is a number there, and any value other than 0
// counts as on.
OperatorSettings OperatorView::settings() const {
    const ServerConfig& cfg = s_.config.Server;
    return OperatorSettings{.bindAddress = cfg.Address,
                            .port = cfg.Port,
                            .isPublic = cfg.ServerListEnabled,
                            .passwordProtected = cfg.ServerPasswordEnabled,
                            .serverName = cfg.ServerName,
                            .maxUsers = cfg.MaxUsers,
                            .statusBarAtStart = cfg.StatusBar != 0};
}

}  // namespace ostrel
