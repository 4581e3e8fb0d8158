/*
 * Turns a seed into a client record, moving the strings, key and room slot out of it and giving
 * both monotonic times the same start.
 */
#include "session/client.h"

namespace ostrel {

std::shared_ptr<Client> makeClient(ClientSeed seed, std::chrono::system_clock::time_point wallNow, MonoTime now) {
    // Registered keeps its default of false until ClientTable::insert sets it.
    auto c = std::make_shared<Client>();
    c->UID = seed.UID;
    c->Username = std::move(seed.Username);
    c->RoomUID = std::move(seed.RoomUID);
    c->PublicKey = std::move(seed.PublicKey);
    c->RemoteAddr.store(seed.Addr);
    c->Role.store(seed.Role);
    c->ListSynced.store(seed.ListSynced);
    c->ConnectionTime = wallNow;
    c->ConnectionMono = now;
    c->LastHeartbeat.store(now);
    c->RoomMembers = std::move(seed.RoomMembers);
    c->Session.SessionKey = std::move(seed.SessionKey);
    wire::restoreSequenceState(c->Session, seed.Sequence);
    return c;
}

}  // namespace ostrel
