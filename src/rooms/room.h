#pragma once
// A room: its master member list with hash and version, the pending set, the
// members' sender-key inboxes, the share tokens, and the worker's queue.
//
// Lock order inside a room: listMutex, then tokensMutex, then inboxesMutex,
// then one inbox's inboxMutex; pendingMutex is taken alone or inside listMutex.
// The clients registry lock may be taken inside any of these, never the reverse.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/clock.h"
#include "wire/packets.h"

namespace ostrel {

struct Client;
struct RoomWorkerState;  // the worker's queue and stop signal

enum class ClientEventType : int { ClientJoined = 0, ClientLeft = 1, ClientRoleChanged = 2 };

// One membership change, made by the poster and applied by the room worker.
struct ClientEvent {
    ClientEventType Type = ClientEventType::ClientJoined;
    uint16_t ClientUID = 0;
    std::string Username;
    std::string PublicKey;  // empty in ClientLeft events
    int Role = 0;           // 0 in ClientLeft events
};

// A stored share token: only the display form, never the token itself.
struct RoomToken {
    std::string Token;  // first 6 characters followed by "..."
    std::chrono::system_clock::time_point Expiry;  // zero for a permanent token
    bool IsPermanent = false;
};

// One member's inbox of deposited sender keys.
struct InboxSenderKey {
    uint16_t OwnerUID = 0;
    uint64_t Version = 0;
    std::string Hash;
    std::vector<wire::EncryptedSenderKeyEntry> EncryptedKeys;
    mutable std::shared_mutex inboxMutex;
};

struct Room {
    std::string UID;
    std::string RoomName;
    std::chrono::system_clock::time_point CreationTime;
    std::string PasswordHash;
    bool IsEncrypted = true;

    // Guarded by listMutex.
    mutable std::shared_mutex listMutex;
    std::vector<wire::UserInListInfo> mainClientList;
    std::string clientListHash;
    MonoTime EmptySince{};  // zero: not empty / no timer
    std::chrono::nanoseconds DeleteTimeout{std::chrono::seconds(5)};
    std::atomic<uint64_t> clientListVersion{0};

    mutable std::shared_mutex pendingMutex;
    std::unordered_map<uint16_t, std::shared_ptr<Client>> pendingClients;

    mutable std::shared_mutex tokensMutex;
    std::map<std::string, RoomToken> Tokens;  // key: hashToken of the full token

    mutable std::shared_mutex inboxesMutex;
    std::unordered_map<uint16_t, std::shared_ptr<InboxSenderKey>> Inboxes;

    std::once_flag workerOnce;
    std::shared_ptr<RoomWorkerState> worker;
};

}  // namespace ostrel
