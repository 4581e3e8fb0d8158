#pragma once
// The sender-key inboxes of every room and the packets that act on them:
// deposits, hash verification and full synchronisation on request, and the
// purge of a departing member's keys. Each change is announced to the inbox's
// owner by a reliable notice on a task of its own.
//
// Lock order: the service's map lock, then one room's inboxes lock, then one
// inbox's lock; the clients table's lock may be taken inside any of them.
// Notices are sent after the locks are released.
#include <asio.hpp>
#include <functional>

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "delivery/packet_sender.h"
#include "delivery/reliable_sender.h"
#include "inbox/inbox_store.h"
#include "logging/logs.h"
#include "runtime/task_group.h"
#include "session/client_table.h"
#include "session/inbound_packet.h"

namespace ostrel {

class InboxService {
public:
    InboxService(ClientTable& clients, PacketSender& sender, ReliableSender& reliable, TaskGroup& tasks, Logs logs)
        : clients_(clients), sender_(sender), reliable_(reliable), tasks_(tasks), logs_(logs) {}

    // A fresh, empty inbox for a member (replacing any earlier one of that UID).
    void open(const std::string& roomUid, uint16_t owner);
    // Removes a departing member's inbox and its keys from the other inboxes of
    // the room, and starts the removal notices.
    void purgeOnDeparture(const std::string& roomUid, const Client& departed);
    // Forgets every inbox of a deleted room.
    void dropRoom(const std::string& roomUid);
    // The inbox of a member, or null.
    std::shared_ptr<Inbox> find(const std::string& roomUid, uint16_t owner) const;

    // Calls fn with the room's inboxes in ascending order of their owner's UID
    // while the room's inbox lock is held for reading; not at all when the
    // room never had an inbox. Each inbox's own lock is fn's to take; fn may
    // take the clients table's lock inside it, and must not log or send.
    void readRoom(const std::string& roomUid,
                  const std::function<void(const std::vector<std::shared_ptr<Inbox>>&)>& fn) const;

    // Copies of every inbox of a room in ascending order of their owner's
    // UID, each read under its own lock; with stamps, also each one's stamp
    // (same order).
    std::vector<InboxContent> copyRoom(const std::string& roomUid, std::vector<InboxStamp>* stamps = nullptr) const;
    // The stamps of a room's inboxes in ascending order of their owner's UID;
    // no key is copied.
    std::vector<InboxStamp> stampsOfRoom(const std::string& roomUid) const;
    // Puts back a stored inbox (state restoration): owner, version and keys as
    // given, the hash computed again from the keys.
    void restore(const std::string& roomUid, InboxContent content);

    // SEND_ENCRYPTED_SENDER_KEY, INBOX_HASH_VERIFICATION and
    // INBOX_FULL_SYNC_REQUEST from a member (pkt: the inner packet, type byte
    // first). Each acts for the member whose session the packet came in on:
    // a payload whose UID (fromUid, uid) names anyone else is refused, like
    // one from a member no longer registered. A deposit refused so is logged
    // as from an unauthorized source; a verification or full-sync request is
    // dropped without a line or an answer.
    void handleDeposit(FromMember from, std::span<const uint8_t> pkt);
    void handleHashVerification(FromMember from, std::span<const uint8_t> pkt);
    void handleFullSyncRequest(FromMember from, std::span<const uint8_t> pkt);

    // Sends the member's whole inbox in fragments, one at a time.
    asio::awaitable<void> fullSync(std::shared_ptr<Client> member);

private:
    struct RoomInboxes {
        mutable std::shared_mutex mu;
        std::unordered_map<uint16_t, std::shared_ptr<Inbox>> inboxes;
    };
    std::shared_ptr<RoomInboxes> roomOf(const std::string& roomUid) const;
    // Stores the inbox under its owner in the room's map (replacing any earlier one).
    void put(const std::string& roomUid, std::shared_ptr<Inbox> inbox);
    // True when the UID a payload names is the sender's own and the sender
    // is still the member registered under it.
    bool namesSender(uint16_t uid, const FromMember& from) const;

    ClientTable& clients_;
    PacketSender& sender_;
    ReliableSender& reliable_;
    TaskGroup& tasks_;
    Logs logs_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<RoomInboxes>> rooms_;
};

}  // namespace ostrel
