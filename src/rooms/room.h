#pragma once
// A room: its master member list with hash and version, the member snapshot
// the audio relay reads, the pending set, the share tokens, and the worker's
// queue.
//
// Lock order inside a room: listMutex, then tokensMutex; pendingMutex is taken
// alone or inside listMutex. The clients table's lock may be taken inside any
// of these, never the reverse.
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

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

#include "common/clock.h"
#include "session/client.h"
#include "wire/packets.h"

namespace ostrel {

inline constexpr size_t kRoomEventQueueCapacity = 200;
inline constexpr std::chrono::seconds kStandardDeleteTimeout{5};

enum class ClientEventType : int { ClientJoined = 0, ClientLeft = 1, ClientRoleChanged = 2 };

// One membership change, made by the poster and applied by the room worker.
struct ClientEvent {
    ClientEventType Type = ClientEventType::ClientJoined;
    uint16_t ClientUID = 0;
    std::string Username;
    std::string PublicKey;  // empty in ClientLeft events
    int Role = 0;           // 0 in ClientLeft events
};

// The event that brings a registered client into its room's list.
inline ClientEvent joinedEvent(const Client& c) {
    return ClientEvent{ClientEventType::ClientJoined, c.UID, c.Username, c.PublicKey, c.Role.load()};
}

// A stored share token: only the display form, never the token itself.
struct RoomToken {
    std::string Token;                             // first 6 characters followed by "..."
    std::chrono::system_clock::time_point Expiry;  // zero for a permanent token
    bool IsPermanent = false;
    // The member that asked for the invitation (its quota); 0 for a permanent token.
    uint16_t IssuerUID = 0;
    friend bool operator==(const RoomToken&, const RoomToken&) = default;
};

// The worker's inputs: the event queue and the stop signal.
struct RoomWorkerState {
    using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, ClientEvent)>;
    // (A channel of void(error_code) alone does not compile with this Asio.)
    using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    explicit RoomWorkerState(const asio::any_io_executor& ex)
        : strand(asio::make_strand(ex)), events(ex, kRoomEventQueueCapacity), done(ex, 0) {}

    // The worker's two coroutines (event intake and ticker) share its batch on this strand.
    asio::strand<asio::any_io_executor> strand;
    EventChannel events;
    // Never carries a value: closing it ends the worker.
    DoneChannel done;
};

struct Room {
    Room(std::string uid, std::string name, const asio::any_io_executor& ex)
        : UID(std::move(uid)), RoomName(std::move(name)), worker(std::make_shared<RoomWorkerState>(ex)) {}

    const std::string UID;
    const std::string RoomName;
    std::chrono::system_clock::time_point CreationTime;
    std::string PasswordHash;  // set before the room is registered, never changed
    bool IsEncrypted = true;

    // Guarded by listMutex.
    mutable std::shared_mutex listMutex;
    std::vector<wire::UserInListInfo> mainClientList;
    std::string clientListHash;
    MonoTime EmptySince{};  // zero: not empty / no timer
    std::chrono::nanoseconds DeleteTimeout{kStandardDeleteTimeout};
    std::atomic<uint64_t> clientListVersion{0};

    // The registered members as the audio relay sees them; replaced by the
    // worker with every new list.
    const std::shared_ptr<MemberSnapshotSlot> members = std::make_shared<MemberSnapshotSlot>();

    mutable std::shared_mutex pendingMutex;
    std::unordered_map<uint16_t, std::shared_ptr<Client>> pendingClients;

    mutable std::shared_mutex tokensMutex;
    std::map<std::string, RoomToken> Tokens;  // key: hashToken of the full token

    std::once_flag workerOnce;
    const std::shared_ptr<RoomWorkerState> worker;

    // A copy of the master list and its hash, read under the list lock.
    std::pair<std::vector<wire::UserInListInfo>, std::string> listAndHash() const {
        std::shared_lock lock(listMutex);
        return {mainClientList, clientListHash};
    }
    std::string listHash() const {
        std::shared_lock lock(listMutex);
        return clientListHash;
    }
};

}  // namespace ostrel
