#pragma once
// A Server without a socket (datagrams go nowhere) on a running runtime, with
// rooms and members placed directly in its registries. Outcomes are read from
// the registries, the rooms' event queues (their workers are not started, so
// posted events stay queued), the pending-acknowledgement table (one entry per
// reliable send in flight) and the captured log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "crypto/uuid.h"
#include "inbox/inbox_hash.h"
#include "rooms/room.h"
#include "rooms/room_worker.h"
#include "server/client.h"
#include "server/server.h"

namespace ostrel::membership_test {

using test_support::attr;
using test_support::CaptureHandler;
using test_support::pollUntil;

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7f000001;

class MembershipWorld {
public:
    explicit MembershipWorld(Config cfg = {}) {
        capture = std::make_shared<CaptureHandler>();
        runtime = std::make_shared<Runtime>(2, 2);
        runtime->start();
        server = Server::NewServer(std::move(cfg), std::make_shared<Logger>(capture), runtime);
    }
    ~MembershipWorld() {
        runtime->stop();
        {
            std::unique_lock lock(server->roomsMutex);
            server->rooms.clear();
        }
        {
            std::unique_lock lock(server->clientsMutex);
            server->clients.clear();
        }
        runtime.reset();
        server.reset();
    }
    MembershipWorld(const MembershipWorld&) = delete;
    MembershipWorld& operator=(const MembershipWorld&) = delete;

    std::shared_ptr<Room> makeRoom(const std::string& name) {
        auto room = std::make_shared<Room>();
        room->UID = crypto::newUuidV4();
        room->RoomName = name;
        room->CreationTime = std::chrono::system_clock::now();
        room->worker = makeRoomWorkerState(runtime->executor());
        std::unique_lock lock(server->roomsMutex);
        server->rooms[room->UID] = room;
        server->activeRooms.fetch_add(1);
        return room;
    }

    // A registered, synchronised member listed in the room, with an empty inbox;
    // its address is 127.0.0.1 with port 40000 + uid.
    std::shared_ptr<Client> addMember(const std::shared_ptr<Room>& room, uint16_t uid, const std::string& name,
                                      int role = 0) {
        auto c = std::make_shared<Client>();
        c->UID = uid;
        c->Username = name;
        c->RoomUID = room->UID;
        c->RemoteAddr.store(addrOf(uid));
        c->LastHeartbeat.store(MonoClock::now());
        c->ListSynced.store(true);
        c->PublicKey = "PK-" + name;
        c->Role.store(role);
        c->Session.SessionKey.assign(32, static_cast<uint8_t>(uid));
        {
            std::unique_lock lock(server->clientsMutex);
            server->clients[uid] = c;
        }
        server->activeClients.fetch_add(1);
        server->uidManager.markUsed(uid);
        {
            std::unique_lock lock(room->listMutex);
            room->mainClientList.push_back(wire::UserInListInfo{uid, name, c->PublicKey, role});
        }
        openInbox(room, uid);
        return c;
    }

    std::shared_ptr<InboxSenderKey> openInbox(const std::shared_ptr<Room>& room, uint16_t uid) {
        auto inbox = std::make_shared<InboxSenderKey>();
        inbox->OwnerUID = uid;
        inbox->Hash = kEmptyInboxHash;
        std::unique_lock lock(room->inboxesMutex);
        room->Inboxes[uid] = inbox;
        return inbox;
    }

    void unregister(uint16_t uid) {
        std::unique_lock lock(server->clientsMutex);
        server->clients.erase(uid);
    }

    static UdpAddr addrOf(uint16_t uid) { return UdpAddr{kLoopback, static_cast<uint16_t>(40000 + uid)}; }

    static std::string packet(wire::PacketType type, std::string_view json) {
        return std::string(1, static_cast<char>(type)) + std::string(json);
    }
    static const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

    std::vector<std::string> pendingTxIds() {
        std::lock_guard lock(server->pendingAcksMutex);
        std::vector<std::string> out;
        for (const auto& [id, e] : server->pendingAcks) out.push_back(id);
        std::sort(out.begin(), out.end());
        return out;
    }
    void ack(const std::string& txId) {
        std::string pkt = packet(wire::PacketType::ACK, R"({"transactionId":")" + txId + R"("})");
        server->handleGenericAck(bytes(pkt), pkt.size(), UdpAddr{kLoopback, 9});
    }

    // Takes every event queued for the room's (not started) worker.
    static std::vector<ClientEvent> takeEvents(Room& room) {
        std::vector<ClientEvent> out;
        while (room.worker->events.try_receive([&out](asio::error_code e, ClientEvent ev) {
            if (!e) out.push_back(std::move(ev));
        })) {
        }
        return out;
    }

    // Runs f on an io thread, as the dispatcher runs handlers, and waits for it.
    // Tasks that f starts run inline there up to their first wait.
    template <class F>
    void onIo(F f) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        asio::post(runtime->io(), [f = std::move(f), done]() mutable {
            f();
            done->set_value();
        });
        fut.wait();
    }

    bool registered(uint16_t uid) { return server->getClientByUID(uid) != nullptr; }

    bool waitLog(std::string_view message, std::chrono::milliseconds limit = 10s) {
        return pollUntil([&] { return !capture->find(message).empty(); }, limit);
    }

    std::shared_ptr<CaptureHandler> capture;
    std::shared_ptr<Runtime> runtime;
    std::unique_ptr<Server> server;
};

}  // namespace ostrel::membership_test
