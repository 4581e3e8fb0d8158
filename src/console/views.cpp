#include "console/views.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "console/format.h"

namespace ostrel::console {

namespace {
std::vector<std::shared_ptr<Room>> sortedByUid(const std::vector<std::shared_ptr<Room>>& rooms,
                                               std::string_view filter) {
    std::vector<std::shared_ptr<Room>> out;
    for (const auto& r : rooms) {
        if (filter.empty() || r->UID == filter) out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->UID < b->UID; });
    return out;
}

bool hasEncryption(const Client& c) { return !c.Session.SessionKey.empty(); }
}  // namespace

std::string displayTree(const ViewSources& s, WallTime now) {
    std::string out = "\n";
    s.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        if (rooms.empty()) {
            out += timestamped(now, "The server is empty.");
            return;
        }
        out += timestamped(now, "Server tree:");
        for (const auto& room : rooms) {
            const MemberList list = room->listAndHash().first;
            out += printfText(" └─ Room: %s (%zu users, HasPassword: %s)\n", termSafe(room->RoomName).c_str(),
                       list.size(), trueFalse(!room->PasswordHash.empty()));
            s.clients.read([&](const ClientTable::Reader& clients) {
                for (const auto& entry : list) {
                    const Client* c = clients.find(entry.uid);
                    if (!c) continue;
                    out += printfText("   ├─ User: %s (UID: %u IP: %s, Synced: %s, Encrypt: %s)\n",
                               termSafe(c->Username).c_str(), unsigned{c->UID},
                               c->RemoteAddr.load().ipString().c_str(), trueFalse(c->ListSynced.load()),
                               trueFalse(hasEncryption(*c)));
                }
            });
        }
    });
    return out;
}

std::string displayUsers(const ViewSources& s, WallTime now) {
    std::string out = "\n";
    s.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        std::unordered_map<std::string_view, const Room*> byUid;
        for (const auto& r : rooms) byUid.emplace(r->UID, r.get());
        s.clients.read([&](const ClientTable::Reader& clients) {
            if (clients.size() == 0) {
                out += timestamped(now, "No users connected.");
                return;
            }
            out += timestamped(now, printfText("Connected users (%zu):", clients.size()));
            clients.forEach([&](const Client& c) {
                auto it = byUid.find(c.RoomUID);
                const std::string roomName = it == byUid.end() ? "N/A" : termSafe(it->second->RoomName);
                out += printfText(" - %s (UID: %u) | Room: %s | IP: %s | Uptime: %s | LIST_SYNCED: %s | EncryptionEnabled: %s\n",
                           termSafe(c.Username).c_str(), unsigned{c.UID}, roomName.c_str(),
                           c.RemoteAddr.load().ipString().c_str(), formatUptime(now - c.ConnectionTime).c_str(),
                           trueFalse(c.ListSynced.load()), trueFalse(hasEncryption(c)));
            });
        });
    });
    return out;
}

std::string displayRooms(const ViewSources& s, WallTime now) {
    std::string out = "\n";
    s.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        if (rooms.empty()) {
            out += timestamped(now, "No active rooms.");
            return;
        }
        out += timestamped(now, printfText("Active rooms (%zu):", rooms.size()));
        for (const auto& room : rooms) {
            const size_t members = room->listSize();
            out += printfText(" - %s (UID: %s) | Users: %zu | Uptime: %s | Encrypted: %s | HasPassword: %s\n",
                       termSafe(room->RoomName).c_str(), termSafe(room->UID).c_str(), members,
                       formatUptime(now - room->CreationTime).c_str(), trueFalse(room->IsEncrypted),
                       trueFalse(!room->PasswordHash.empty()));
        }
    });
    return out;
}

std::string displayHandshakeList(const ViewSources& s, WallTime now) {
    std::string out = "\n";
    s.handshakes.readAll([&](const std::unordered_map<std::string, std::shared_ptr<HandshakeEntry>>& entries) {
        if (entries.empty()) {
            out += timestamped(now, "No waiting calls (handshake).");
            return;
        }
        out += timestamped(now, printfText("Waiting calls (%zu):", entries.size()));
        for (const auto& [key, e] : entries) {
            out += printfText(" - UID: %u | IP: %s | Status: %d | Retries: %d | TxID: %s\n", unsigned{e->UID},
                       e->ClientAddr.ipString().c_str(), static_cast<int>(e->Status), e->Retries,
                       termSafe(key).c_str());
        }
    });
    return out;
}

std::string displayPendingClients(const ViewSources& s, std::string_view filter, WallTime now) {
    std::string out = "\n";
    out += timestamped(now, "Clients waiting for synchronization (pending_client_list):");
    bool wrote = false;
    s.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        for (const auto& room : sortedByUid(rooms, filter)) {
            const std::vector<std::shared_ptr<Client>> pending = room->pendingClients();
            if (pending.empty()) continue;
            wrote = true;
            out += printfText(" └─ Room: %s (UID: %s) - %zu waiting\n", termSafe(room->RoomName).c_str(),
                       termSafe(room->UID).c_str(), pending.size());
            std::vector<const Client*> waiting;
            for (const auto& c : pending) waiting.push_back(c.get());
            std::sort(waiting.begin(), waiting.end(),
                      [](const Client* a, const Client* b) { return a->Username < b->Username; });
            for (const Client* c : waiting) {
                out += printfText("    ├─ User: %s (UID: %u)\n", termSafe(c->Username).c_str(), unsigned{c->UID});
                out += printfText("    │  ├─ IP: %s\n", c->RemoteAddr.load().toString().c_str());
                out += printfText("    │  └─ Joined: %s\n", dateTime(c->ConnectionTime).c_str());
            }
        }
    });
    if (!wrote) {
        out += filter.empty() ? timestamped(now, "No waiting customers in any room.")
                              : timestamped(now, "No waiting customers in the UID room: " + termSafe(filter));
    }
    return out;
}

std::string displayInboxes(const ViewSources& s, std::string_view filter, WallTime now) {
    std::string out = "\n";
    out += timestamped(now, "Contents of SenderKey inboxes:");
    bool wrote = false;
    s.rooms.readAll([&](const std::vector<std::shared_ptr<Room>>& rooms) {
        for (const auto& room : sortedByUid(rooms, filter)) {
            s.inboxes.readRoom(room->UID, [&](const std::vector<std::shared_ptr<Inbox>>& inboxes) {
                if (inboxes.empty()) return;
                wrote = true;
                out += printfText(" └─ Room: %s (UID: %s, Encrypted: %s)\n", termSafe(room->RoomName).c_str(),
                           termSafe(room->UID).c_str(), trueFalse(room->IsEncrypted));
                for (const auto& inbox : inboxes) {
                    std::shared_lock inboxLock(inbox->inboxMutex);
                    s.clients.read([&](const ClientTable::Reader& clients) {
                        const auto nameOf = [&](uint16_t uid) {
                            const Client* c = clients.find(uid);
                            return c ? termSafe(c->Username) : std::string("N/A");
                        };
                        out += printfText("    ├─ Inbox dla: %s (UID: %u) | Version: %llu | Hash: %s... | Key: %zu\n",
                                   nameOf(inbox->OwnerUID).c_str(), unsigned{inbox->OwnerUID},
                                   static_cast<unsigned long long>(inbox->Version), shortStart(inbox->Hash).c_str(),
                                   inbox->EncryptedKeys.size());
                        for (const auto& key : inbox->EncryptedKeys) {
                            out += printfText("    │  ├─ From: %s (UID: %u) | Key: %s...\n", nameOf(key.fromUid).c_str(),
                                       unsigned{key.fromUid}, shortStart(key.encryptedKey).c_str());
                        }
                    });
                }
            });
        }
    });
    if (!wrote) {
        out += filter.empty() ? timestamped(now, "No inboxes on the server.")
                              : timestamped(now, "No inboxes in the UID room: " + termSafe(filter));
    }
    return out;
}

std::string displayRoomTokens(const ViewSources& s, const std::string& roomUid, WallTime now) {
    std::shared_ptr<Room> room = s.rooms.find(roomUid);
    if (!room) return timestamped(now, "Error: Room with UID '" + termSafe(roomUid) + "' does not exist.");

    const TokenMap tokens = room->tokens();
    std::string out = timestamped(
        now, "Access tokens for room: " + termSafe(room->RoomName) + " (UID: " + termSafe(room->UID) + ")");
    if (tokens.empty()) return out + " └─ No tokens assigned.\n";

    // Permanent tokens first; within each kind by the stored key (the map's order).
    std::vector<const RoomToken*> order;
    for (bool permanent : {true, false}) {
        for (const auto& [key, token] : tokens) {
            if (token.IsPermanent == permanent) order.push_back(&token);
        }
    }
    for (size_t i = 0; i < order.size(); ++i) {
        const RoomToken& t = *order[i];
        std::string status;
        if (t.IsPermanent) status = "Valid session";
        else if (t.Expiry < now) status = "EXPIRED";
        else status = "Expires in: " + formatTimeLeft(t.Expiry - now) + " (" + clockTime(t.Expiry) + ")";
        out += printfText("%sToken: %s | Type: %s | Status: %s\n", i + 1 == order.size() ? " └─ " : " ├─ ",
                   padRight(shortStart(t.Token) + "...", 22).c_str(),
                   padRight(t.IsPermanent ? "PERMANENT" : "Temporary", 11).c_str(), status.c_str());
    }
    return out;
}

}  // namespace ostrel::console
