#include "rooms/admission_ticket.h"

#include <utility>

namespace ostrel {

void AdmissionTicket::enter(std::shared_ptr<Client> client, std::shared_ptr<Room> room) {
    clients_.insert(client, std::exchange(seat_, false));
    room->addPending(client);
    client_ = std::move(client);
    room_ = std::move(room);
}

void AdmissionTicket::openInbox() {
    inboxes_.open(room_->UID, uid_);
    inbox_ = true;
}

void AdmissionTicket::giveBack() {
    if (std::exchange(done_, true)) return;
    // Keys the client deposited meanwhile go with its inbox, as at a departure.
    if (inbox_) inboxes_.purgeOnDeparture(room_->UID, *client_);
    if (client_) {
        room_->removePending(uid_);
        clients_.removeExactly(client_);
    }
    uids_.release(uid_);
    if (seat_) clients_.releaseSeat();
}

}  // namespace ostrel
