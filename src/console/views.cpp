/*
 * Turns snapshots of rooms, clients, handshakes, inboxes and tokens into text for the operator's
 * console. Each display function takes its data and the current time, builds one string and
 * returns it, leaving the printing to the caller. Lookups and sorting work on pointers into the
 * snapshots, so these must stay alive and unchanged during the call. User and room names pass
 * through termSafe before they are placed in a line. An empty result gets a message of its own
 * instead of a bare heading.
 */
#include "console/views.h"

#include <algorithm>
#include <unordered_map>

#include "console/format.h"

namespace ostrel::console {

namespace {
// The rooms whose UID equals the filter (all when it is empty), by UID in ascending byte order.
template <class RoomLike>
std::vector<const RoomLike*> sortedByUid(const std::vector<RoomLike>& rooms, std::string_view filter,
                                         std::string RoomLike::*uid) {
    // Holds pointers into the caller's vector, so nothing is copied and the caller's order is
    // untouched. They are valid only while that vector is neither changed nor destroyed.
    std::vector<const RoomLike*> out;
    for (const auto& r : rooms) {
        if (filter.empty() || r.*uid == filter) out.push_back(&r);
    }
    // The uid member pointer lets one template serve both snapshot types, whose UID fields have
    // different names. UIDs compare as text, so "10" comes before "9".
    std::sort(out.begin(), out.end(), [uid](const RoomLike* a, const RoomLike* b) { return a->*uid < b->*uid; });
    return out;
}

// Only an absent name becomes N/A; a name that is present but empty still goes through termSafe.
std::string nameOrNA(const std::optional<std::string>& name) { return name ? termSafe(*name) : std::string("N/A"); }
}  // namespace

std::string displayTree(const RoomsAndClients& s, WallTime now) {
    std::string out = "\n";
    if (s.rooms.empty()) return out + timestamped(now, "The server is empty.");
    std::unordered_map<uint16_t, const ClientSnapshot*> clients;
    // Indexes clients by UID once, so that each room member is found without scanning the whole
    // list. If a UID occurred twice, emplace would keep the first entry.
    for (const auto& c : s.clients) clients.emplace(c.uid, &c);
    out += timestamped(now, "Server tree:");
    for (const auto& room : s.rooms) {
        // The user count is the size of the member list, including members skipped below. A room
        // with three members, one of them without a client entry, shows "3 users" above two user
        // lines.
        out += printfText(" └─ Room: %s (%zu users, HasPassword: %s)\n", termSafe(room.name).c_str(),
                          room.members.size(), trueFalse(room.hasPassword));
        for (const auto& entry : room.members) {
            auto it = clients.find(entry.uid);
            if (it == clients.end()) continue;
            const ClientSnapshot& c = *it->second;
            out += printfText("   ├─ User: %s (UID: %u IP: %s, Synced: %s, Encrypt: %s)\n",
                              termSafe(c.username).c_str(), unsigned{c.uid}, c.address.ipString().c_str(),
                              trueFalse(c.listSynced), trueFalse(c.hasEncryption));
        }
    }
    return out;
}

std::string displayUsers(const RoomsAndClients& s, WallTime now) {
    std::string out = "\n";
    if (s.clients.empty()) return out + timestamped(now, "No users connected.");
    // The keys are views of the UID strings inside s.rooms, which is fine because the map does not
    // outlive this call.
    std::unordered_map<std::string_view, const RoomSnapshot*> rooms;
    for (const auto& r : s.rooms) rooms.emplace(r.uid, &r);
    out += timestamped(now, printfText("Connected users (%zu):", s.clients.size()));
    for (const auto& c : s.clients) {
        auto it = rooms.find(c.roomUid);
        // A client whose roomUid matches no room is still listed, with N/A as its room, whereas
        // the tree shows only clients reached through a room.
        const std::string roomName = it == rooms.end() ? "N/A" : termSafe(it->second->name);
        out += printfText(
            " - %s (UID: %u) | Room: %s | IP: %s | Uptime: %s | LIST_SYNCED: %s | EncryptionEnabled: %s\n",
            termSafe(c.username).c_str(), unsigned{c.uid}, roomName.c_str(), c.address.ipString().c_str(),
            formatUptime(now - c.connectedAt).c_str(), trueFalse(c.listSynced), trueFalse(c.hasEncryption));
    }
    return out;
}

std::string displayRooms(const std::vector<RoomSnapshot>& rooms, WallTime now) {
    std::string out = "\n";
    if (rooms.empty()) return out + timestamped(now, "No active rooms.");
    out += timestamped(now, printfText("Active rooms (%zu):", rooms.size()));
    // Rooms appear in the order of the snapshot; the views that take a filter sort by UID instead.
    for (const auto& room : rooms) {
        out += printfText(" - %s (UID: %s) | Users: %zu | Uptime: %s | Encrypted: %s | HasPassword: %s\n",
                          termSafe(room.name).c_str(), termSafe(room.uid).c_str(), room.members.size(),
                          formatUptime(now - room.createdAt).c_str(), trueFalse(room.encrypted),
                          trueFalse(room.hasPassword));
    }
    return out;
}

std::string displayHandshakeList(const std::vector<HandshakeSnapshot>& handshakes, WallTime now) {
    std::string out = "\n";
    if (handshakes.empty()) return out + timestamped(now, "No waiting calls (handshake).");
    out += timestamped(now, printfText("Waiting calls (%zu):", handshakes.size()));
    for (const auto& e : handshakes) {
        // Status is printed as its bare number. The braces around the UID widen it to the unsigned
        // that %u expects, and would not compile if the conversion could lose values.
        out += printfText(" - UID: %u | IP: %s | Status: %d | Retries: %d | TxID: %s\n", unsigned{e.uid},
                          e.address.ipString().c_str(), e.status, e.retries, termSafe(e.sessionId).c_str());
    }
    return out;
}

std::string displayPendingClients(const std::vector<RoomSnapshot>& rooms, std::string_view filter, WallTime now) {
    std::string out = "\n";
    out += timestamped(now, "Clients waiting for synchronization (pending_client_list):");
    // The heading is already written, so this flag records whether any room followed it. A room
    // without waiting clients does not count, so filtering for such a room gives the same message
    // as filtering for an unknown UID.
    bool wrote = false;
    for (const RoomSnapshot* room : sortedByUid(rooms, filter, &RoomSnapshot::uid)) {
        if (room->pending.empty()) continue;
        wrote = true;
        out += printfText(" └─ Room: %s (UID: %s) - %zu waiting\n", termSafe(room->name).c_str(),
                          termSafe(room->uid).c_str(), room->pending.size());
        std::vector<const ClientSnapshot*> waiting;
        for (const auto& c : room->pending) waiting.push_back(&c);
        // Names compare by their raw bytes, so "Zoe" comes before "adam". The order of clients
        // with equal names is not fixed, since std::sort is not stable.
        std::sort(waiting.begin(), waiting.end(),
                  [](const ClientSnapshot* a, const ClientSnapshot* b) { return a->username < b->username; });
        for (const ClientSnapshot* c : waiting) {
            out += printfText("    ├─ User: %s (UID: %u)\n", termSafe(c->username).c_str(), unsigned{c->uid});
            out += printfText("    │  ├─ IP: %s\n", c->address.toString().c_str());
            out += printfText("    │  └─ Joined: %s\n", dateTime(c->connectedAt).c_str());
        }
    }
    if (!wrote) {
        out += filter.empty() ? timestamped(now, "No waiting customers in any room.")
                              : timestamped(now, "No waiting customers in the UID room: " + termSafe(filter));
    }
    return out;
}

std::string displayInboxes(const std::vector<RoomInboxesSnapshot>& rooms, std::string_view filter, WallTime now) {
    std::string out = "\n";
    out += timestamped(now, "Contents of SenderKey inboxes:");
    bool wrote = false;
    for (const RoomInboxesSnapshot* room : sortedByUid(rooms, filter, &RoomInboxesSnapshot::roomUid)) {
        if (room->inboxes.empty()) continue;
        wrote = true;
        out += printfText(" └─ Room: %s (UID: %s, Encrypted: %s)\n", termSafe(room->roomName).c_str(),
                          termSafe(room->roomUid).c_str(), trueFalse(room->encrypted));
        std::vector<const InboxSnapshot*> byOwner;
        for (const auto& inbox : room->inboxes) byOwner.push_back(&inbox);
        // The stable sort keeps inboxes of the same owner in snapshot order, so repeated calls on
        // the same data give the same text.
        std::stable_sort(byOwner.begin(), byOwner.end(),
                         [](const InboxSnapshot* a, const InboxSnapshot* b) { return a->owner < b->owner; });
        for (const InboxSnapshot* inbox : byOwner) {
            // The last figure, labelled Key, is the number of keys held in the inbox; the keys
            // themselves follow in their stored order. The cast makes the version match %llu
            // whatever integer type it has.
            out += printfText("    ├─ Inbox dla: %s (UID: %u) | Version: %llu | Hash: %s... | Key: %zu\n",
                              nameOrNA(inbox->ownerName).c_str(), unsigned{inbox->owner},
                              static_cast<unsigned long long>(inbox->version), shortStart(inbox->hash).c_str(),
                              inbox->keys.size());
            for (const auto& key : inbox->keys) {
                out += printfText("    │  ├─ From: %s (UID: %u) | Key: %s...\n", nameOrNA(key.fromName).c_str(),
                                  unsigned{key.fromUid}, shortStart(key.start).c_str());
            }
        }
    }
    if (!wrote) {
        out += filter.empty() ? timestamped(now, "No inboxes on the server.")
                              : timestamped(now, "No inboxes in the UID room: " + termSafe(filter));
    }
    return out;
}

std::string displayRoomTokens(const std::optional<RoomTokensSnapshot>& room, std::string_view roomUid,
                              WallTime now) {
    // An absent room gives an error, while a room that exists without tokens gets its heading and
    // a line saying so. Unlike the other views, this one does not start with a blank line.
    if (!room) return timestamped(now, "Error: Room with UID '" + termSafe(roomUid) + "' does not exist.");

    std::string out = timestamped(
        now, "Access tokens for room: " + termSafe(room->roomName) + " (UID: " + termSafe(room->roomUid) + ")");
    if (room->tokens.empty()) return out + " └─ No tokens assigned.\n";

    // Permanent tokens first; within each kind by the stored key.
    std::vector<const TokenSnapshot*> order;
    for (const auto& t : room->tokens) order.push_back(&t);
    std::sort(order.begin(), order.end(), [](const TokenSnapshot* a, const TokenSnapshot* b) {
        // When the kinds differ, the permanent one sorts first whatever the keys: permanent "b"
        // precedes temporary "a". Keys decide only within one kind.
        if (a->permanent != b->permanent) return a->permanent;
        return a->key < b->key;
    });
    for (size_t i = 0; i < order.size(); ++i) {
        const TokenSnapshot& t = *order[i];
        std::string status;
        // Tested first, so the expiry of a permanent token is never looked at. For a temporary
        // one, an expiry exactly equal to now is not yet EXPIRED and shows no time left.
        if (t.permanent) status = "Valid session";
        else if (t.expiry < now) status = "EXPIRED";
        else status = "Expires in: " + formatTimeLeft(t.expiry - now) + " (" + clockTime(t.expiry) + ")";
        // The last token gets the closing corner, the others a branch. The dots are added before
        // padding, so they count towards the 22 columns.
        out += printfText("%sToken: %s | Type: %s | Status: %s\n", i + 1 == order.size() ? " └─ " : " ├─ ",
                          padRight(shortStart(t.display) + "...", 22).c_str(),
                          padRight(t.permanent ? "PERMANENT" : "Temporary", 11).c_str(), status.c_str());
    }
    return out;
}

}  // namespace ostrel::console
