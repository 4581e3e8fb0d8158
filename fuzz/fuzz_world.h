#pragma once
// One server for a fuzzing process: on a transport that keeps no record of
// what it sends but checks each datagram's length, with a running runtime, a
// log that formats every record the way the log file would (so that escaping
// runs on fuzzed text), checks the line and writes it nowhere, and one room
// with two registered members under fixed session keys (output_checks.h).
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "client/wire_client.h"
#include "output_checks.h"
#include "rooms/room.h"
#include "server/server.h"

namespace ostrel::fuzzing {

struct World {
    static constexpr uint16_t kMember = 1;
    static constexpr uint16_t kPeer = 2;
    static client::Key32 keyOf(uint16_t uid) {
        client::Key32 k;
        k.fill(static_cast<uint8_t>(0x40 + uid));
        return k;
    }
    static UdpAddr addrOf(uint16_t uid) { return UdpAddr{0x7f000001, static_cast<uint16_t>(40000 + uid)}; }

    World() {
        Config cfg;
        cfg.Server.MaxUsers = 100;
        // Members are never timed out: the harness decides who is there.
        cfg.Timeouts.ClientTimeout = 1'000'000'000;
        cfg.Timeouts.ClientCheckInterval = 1'000'000;
        runtime = std::make_shared<Runtime>(1, 1);
        runtime->start();
        server =
            Server::createWithTransport(std::move(cfg), std::make_shared<Logger>(std::make_shared<FormattingSink>()),
                                        runtime, std::make_shared<NullTransport>());
        room = std::make_shared<Room>("00000000-0000-4000-8000-000000000001", "hall", runtime->executor());
        room->CreationTime = WallClock::now();
        server->rooms().insert(room);
        addMember(kMember, "member", 2);
        addMember(kPeer, "peer", 0);
    }

    // Puts back the room and the members that fuzzed input made leave
    // (DISCONNECT, a kick), so that later inputs still reach their handlers.
    void ensureMembers() {
        if (!server->rooms().find(room->UID)) server->rooms().insert(room);
        if (!server->clients().find(kMember)) addMember(kMember, "member", 2);
        if (!server->clients().find(kPeer)) addMember(kPeer, "peer", 0);
    }

    void addMember(uint16_t uid, const std::string& name, int role) {
        ClientSeed seed;
        seed.UID = uid;
        seed.Username = name;
        seed.RoomUID = room->UID;
        seed.PublicKey = std::string(44, 'A');
        seed.Addr = addrOf(uid);
        seed.Role = role;
        seed.ListSynced = true;
        const auto key = keyOf(uid);
        seed.SessionKey.assign(key.begin(), key.end());
        seed.RoomMembers = room->members;
        auto c = makeClient(std::move(seed), WallClock::now(), MonoClock::now());
        server->clients().insert(c);
        server->uids().markUsed(uid);
        {
            room->updateList(
                [&](const MemberList& list) {
                    MemberList next = list;
                    next.push_back(wire::UserInListInfo{uid, name, c->PublicKey, role});
                    return std::optional<MemberList>(std::move(next));
                },
                [this](uint16_t id) { return server->clients().find(id); }, MonoClock::now());
        }
        server->inboxes().open(room->UID, uid);
    }

    std::shared_ptr<Runtime> runtime;
    std::unique_ptr<Server> server;
    std::shared_ptr<Room> room;
};

}  // namespace ostrel::fuzzing
