#pragma once
// Room admission: turns an acknowledged handshake entry into a connected
// client of its room, creating the room when it does not exist yet.
#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/state_saver.h"
#include "common/stats.h"
#include "delivery/packet_sender.h"
#include "delivery/reliable_sender.h"
#include "inbox/inbox_service.h"
#include "logging/logs.h"
#include "rooms/auth_backoff.h"
#include "rooms/room_directory.h"
#include "rooms/room_worker.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "session/client_table.h"
#include "session/handshake_entry.h"
#include "session/uid_manager.h"

namespace ostrel {

class Admission {
public:
    struct Deps {
        ClientTable& clients;
        UIDManager& uids;
        RoomDirectory& rooms;
        RoomWorkers& workers;
        InboxService& inboxes;
        PacketSender& sender;
        ReliableSender& reliable;
        AuthBackoff& backoff;
        Runtime& runtime;
        TaskGroup& tasks;
        StateSaver& saver;
        Stats& stats;
        Logs logs;
    };
    explicit Admission(Deps deps) : d_(deps) {}

    // Starts the admission as a task. From here until the client is
    // registered (or the admission fails and gives its UID back) the UID is
    // neither a handshake's nor a member's; admitting() tells the receive path
    // that it is not unknown either.
    void admit(std::shared_ptr<HandshakeEntry> entry);

    // An admission for this UID is under way: the client acknowledged its
    // JOIN_ACCEPTED and is not registered yet.
    bool admitting(uint16_t uid) const;

    // Clients admitted by invitation that got no permanent token because
    // their room held its maximum of tokens.
    uint64_t refusedPermanentTokens() const { return refusedPermanent_.load(std::memory_order_relaxed); }

private:
    asio::awaitable<void> run(std::shared_ptr<HandshakeEntry> e);
    std::shared_ptr<Room> makeRoom(const HandshakeEntry& e, std::string passwordHash);
    asio::awaitable<std::shared_ptr<Room>> findOrCreateRoom(HandshakeEntry& e, bool& created);
    asio::awaitable<bool> credentialStillAdmits(HandshakeEntry& e, const Room& room);
    void issuePermanentToken(const std::shared_ptr<Client>& c, Room& room, const HandshakeEntry& e);

    void admissionEnded(uint16_t uid);

    Deps d_;
    std::atomic<uint64_t> refusedPermanent_{0};
    mutable std::mutex admittingMutex_;
    std::unordered_set<uint16_t> admitting_;
};

}  // namespace ostrel
