#pragma once
// What an admission holds until it completes. It starts with the UID that
// the handshake gave the client and the seat it reserved; registering the
// client hands the seat over to the clients table, and the client then also
// sits in its room's pending set and owns an inbox. Whatever way the
// admission ends without commit(), the destructor gives back everything held
// so far, newest first: the inbox, the pending entry, the registration, the
// UID and the seat.
#include <memory>

#include "inbox/inbox_service.h"
#include "rooms/room.h"
#include "session/client_table.h"
#include "session/uid_manager.h"

namespace ostrel {

class AdmissionTicket {
public:
    AdmissionTicket(ClientTable& clients, UIDManager& uids, InboxService& inboxes, uint16_t uid, bool holdsSeat)
        : clients_(clients), uids_(uids), inboxes_(inboxes), uid_(uid), seat_(holdsSeat) {}
    ~AdmissionTicket() { giveBack(); }
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;

    // Registers the client in the clients table (taking over the seat) and
    // puts it into the room's pending set.
    void enter(std::shared_ptr<Client> client, std::shared_ptr<Room> room);
    // Opens the client's inbox in its room.
    void openInbox();
    // The admission completed: the client keeps everything.
    void commit() { done_ = true; }
    // The admission failed: gives everything back now (before a reply that
    // the client may answer at once). The destructor does it otherwise.
    void giveBack();

private:
    ClientTable& clients_;
    UIDManager& uids_;
    InboxService& inboxes_;
    const uint16_t uid_;
    bool seat_;
    std::shared_ptr<Client> client_;  // set once registered
    std::shared_ptr<Room> room_;
    bool inbox_ = false;
    bool done_ = false;
};

}  // namespace ostrel
