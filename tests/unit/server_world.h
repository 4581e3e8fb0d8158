#pragma once
// A whole server on the in-memory transport and a running runtime, with rooms
// and members placed directly in its services. Outcomes are read from the
// services, from the rooms' event queues (a room's worker runs only when the
// test starts it, so posted events otherwise stay queued), from the reliable
// sender's pending transactions, from the captured log and from the datagrams
// the server sent, which the helpers open the way a client would.
//
// Every datagram is also stamped with the server's clock at the moment it was
// sent, so that tests that move the clock (TestClock) can check when the server
// sent it. The world puts the clock back to real time when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "capture_log.h"
#include "client/wire_client.h"
#include "common/clock.h"
#include "crypto/uuid.h"
#include "inbox/inbox_store.h"
#include "net/memory_transport.h"
#include "room_locks.h"
#include "rooms/room.h"
#include "rooms/room_worker.h"
#include "runtime/timer.h"
#include "server/server.h"
#include "session/client.h"
#include "session/handshake_entry.h"
#include "session/inbound_packet.h"

namespace ostrel::test_support {

using namespace std::chrono_literals;

inline constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

// Hands the server's clocks to the test while it is in scope, and puts them
// back to real time at its end. From the start, timers re-check the clock every
// millisecond, so that one armed before the first advance also sees it (it
// would otherwise sleep its whole real duration). Declare it before anything
// that runs timers, so that it ends after them.
class TestClockGuard {
public:
    TestClockGuard() { TestClock::advance(std::chrono::nanoseconds(0)); }
    ~TestClockGuard() { TestClock::reset(); }
    TestClockGuard(const TestClockGuard&) = delete;
    TestClockGuard& operator=(const TestClockGuard&) = delete;
};

// Hands every datagram on to the in-memory transport and notes the server's
// clock when it was sent; stamp i belongs to datagram i of the transport's record.
class StampingTransport final : public Transport {
public:
    explicit StampingTransport(std::shared_ptr<MemoryTransport> inner) : inner_(std::move(inner)) {}

    // Called with the address of each single datagram before it is handed on,
    // outside any lock, on the sending thread: a test can hold a sender there.
    // Set it before the server sends anything.
    std::function<void(const UdpAddr&)> beforeSend;

    bool send(const UdpAddr& to, std::span<const uint8_t> bytes) override {
        if (beforeSend) beforeSend(to);
        std::lock_guard lock(mu_);
        stamps_.push_back(MonoClock::now());
        return inner_->send(to, bytes);
    }
    void sendBatch(std::span<OutDatagram> batch) override {
        std::lock_guard lock(mu_);
        const MonoTime now = MonoClock::now();
        for (size_t i = 0; i < batch.size(); ++i) stamps_.push_back(now);
        inner_->sendBatch(batch);
    }
    void closeSending() override { inner_->closeSending(); }
    std::vector<MonoTime> stamps() const {
        std::lock_guard lock(mu_);
        return stamps_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<MemoryTransport> inner_;
    std::vector<MonoTime> stamps_;
};

// One datagram the server sent, as its recipient reads it.
struct Reply {
    UdpAddr to;
    bool encrypted = false;
    bool opened = true;   // false: encrypted, but not under the key it was opened with
    uint8_t type = 0;     // the inner type of an encrypted datagram
    std::string payload;  // the bytes after the type byte
    uint64_t seq = 0;     // encrypted only
    MonoTime sentAt{};    // the server's clock when it was sent
};

inline std::string asString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Opens a datagram: a clear one as it is, an encrypted one under key.
inline Reply openReply(const SentDatagram& d, const client::Key32& key, MonoTime sentAt) {
    Reply r;
    r.to = d.to;
    r.sentAt = sentAt;
    if (!d.bytes.empty() && d.bytes[0] == client::ptype::Encrypted) {
        r.encrypted = true;
        client::ClientSession session(key, 0);
        auto opened = session.open(d.bytes);
        if (!opened) {
            r.opened = false;
            return r;
        }
        r.type = opened->type;
        r.payload = asString(opened->payload);
        r.seq = opened->seq;
        return r;
    }
    if (!d.bytes.empty()) {
        r.type = d.bytes[0];
        r.payload = std::string(d.bytes.begin() + 1, d.bytes.end());
    }
    return r;
}

inline std::vector<Reply> ofType(const std::vector<Reply>& replies, uint8_t type) {
    std::vector<Reply> out;
    for (const auto& r : replies) {
        if (r.type == type) out.push_back(r);
    }
    return out;
}

// The value of a string field of a JSON text ("" when there is none).
inline std::string jsonString(const std::string& json, const std::string& key) {
    auto j = client::parseJson(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    if (!j || !j->is_object() || !j->contains(key) || !(*j)[key].is_string()) return "";
    return (*j)[key].get<std::string>();
}

class ServerWorld {
    // Declared first, so it ends last: the clock goes back to real time once
    // nothing runs timers any more.
    TestClockGuard clockGuard_;

public:
    static constexpr unsigned kBlockingThreads = 2;

    explicit ServerWorld(Config cfg = {}) {
        capture = std::make_shared<CaptureHandler>();
        runtime = std::make_shared<Runtime>(2, kBlockingThreads);
        runtime->start();
        transport = std::make_shared<MemoryTransport>();
        stamping = std::make_shared<StampingTransport>(transport);
        server = Server::createWithTransport(std::move(cfg), std::make_shared<Logger>(capture), runtime, stamping);
    }
    ~ServerWorld() {
        // The server cancels and unwinds its tasks, then its services go; the
        // runtime (and its io context) outlives them.
        server.reset();
        runtime.reset();
    }
    ServerWorld(const ServerWorld&) = delete;
    ServerWorld& operator=(const ServerWorld&) = delete;

    // ---- rooms and members ---------------------------------------------------------

    // A registered room with no worker running.
    std::shared_ptr<Room> makeRoom(const std::string& name) {
        auto room = std::make_shared<Room>(crypto::newUuidV4(), name, runtime->executor());
        room->CreationTime = WallClock::now();
        EXPECT_TRUE(server->rooms().insert(room)) << name;
        return room;
    }

    // Every member's session key: 32 bytes of its UID.
    static client::Key32 keyOf(uint16_t uid) {
        client::Key32 k;
        k.fill(static_cast<uint8_t>(uid));
        return k;
    }
    // Every member's address: 127.0.0.1 with port 40000 + uid.
    static UdpAddr addrOf(uint16_t uid) { return UdpAddr{kLoopback, static_cast<uint16_t>(40000 + uid)}; }

    // A registered, synchronised member listed in the room (and in the member
    // snapshot the relay and the phone-call notices read), connected now, with
    // an empty inbox and its UID marked used.
    std::shared_ptr<Client> addMember(const std::shared_ptr<Room>& room, uint16_t uid, const std::string& name,
                                      int role = 0) {
        ClientSeed seed;
        seed.UID = uid;
        seed.Username = name;
        seed.RoomUID = room->UID;
        seed.PublicKey = "PK-" + name;
        seed.Addr = addrOf(uid);
        seed.Role = role;
        seed.ListSynced = true;
        const auto key = keyOf(uid);
        seed.SessionKey.assign(key.begin(), key.end());
        seed.RoomMembers = room->members;
        auto c = makeClient(std::move(seed), WallClock::now(), MonoClock::now());
        server->clients().insert(c);
        server->uids().markUsed(uid);
        listMember(*room, wire::UserInListInfo{uid, name, c->PublicKey, role});
        server->inboxes().open(room->UID, uid);
        return c;
    }

    // Installs the room's list with one more entry, as the room's worker would
    // (the member snapshot published from the registered members).
    void listMember(Room& room, wire::UserInListInfo entry) {
        editList(room, [&](MemberList& list) { list.push_back(std::move(entry)); });
    }
    // Installs the room's list as `change` leaves a copy of it.
    void editList(Room& room, const std::function<void(MemberList&)>& change) {
        room.updateList(
            [&](const MemberList& list) {
                MemberList next = list;
                change(next);
                return std::optional<MemberList>(std::move(next));
            },
            lookup(), MonoClock::now());
    }

    ClientLookup lookup() {
        return [this](uint16_t uid) { return server->clients().find(uid); };
    }

    std::shared_ptr<Inbox> inbox(const std::shared_ptr<Room>& room, uint16_t owner) {
        return server->inboxes().find(room->UID, owner);
    }

    void unregister(uint16_t uid) { server->clients().remove(uid); }
    bool registered(uint16_t uid) { return server->clients().find(uid) != nullptr; }

    // Takes every room out of the directory, as their deletion does (their
    // inboxes stay with the inbox service).
    void dropRooms() {
        server->rooms().removeWhere(server->rooms().all(), [](const Room&) { return true; });
    }

    // ---- handshakes ---------------------------------------------------------------

    // An acknowledged handshake entry with a fresh UID, ready for admission; its
    // session key is keyOf(uid) and its address 127.0.0.1 with the given port
    // (5000 + uid when none is given).
    std::shared_ptr<HandshakeEntry> entryFor(const std::string& user, const std::string& room,
                                             const std::string& credential, uint16_t port = 0) {
        auto e = std::make_shared<HandshakeEntry>();
        auto uid = server->uids().get();
        EXPECT_TRUE(uid.ok());
        e->UID = *uid;
        e->Username = user;
        e->RoomName = room;
        e->RoomPassword = credential;
        e->ClientAddr = UdpAddr{kLoopback, port != 0 ? port : static_cast<uint16_t>(5000 + e->UID)};
        e->PublicKey = "PUB-" + user;
        const auto key = keyOf(e->UID);
        e->Session.SessionKey.assign(key.begin(), key.end());
        e->Status = HandshakeStatus::WaitingAck;
        return e;
    }

    // Admission is complete once its task has ended with the client
    // registered: the join event was queued (a refusal or a full queue gives
    // the UID back, so the client is not in the table).
    bool waitAdmitted(uint16_t uid) {
        return pollUntil(
            [&] { return !server->admission().admitting(uid) && server->clients().find(uid) != nullptr; });
    }

    // ---- reliable sender ----------------------------------------------------------

    std::vector<std::string> pendingTxIds() { return server->reliable().pendingTransactionIds(); }
    bool pending(const std::string& txId) {
        auto ids = pendingTxIds();
        return std::find(ids.begin(), ids.end(), txId) != ids.end();
    }
    // An ACK as the dispatcher hands it over (inner packet), from a member
    // that is no member of the world, at 127.0.0.1:9.
    void ackBody(const std::string& body) {
        const auto acker = std::make_shared<Client>();
        server->reliable().handleAck(as(acker, UdpAddr{kLoopback, 9}), inner(wire::PacketType::ACK, body));
    }
    void ack(const std::string& txId) { ackBody(R"({"transactionId":")" + txId + R"("})"); }

    // ---- tasks ----------------------------------------------------------------------

    // Runs the awaitable as a task of the server (cancelled at its shutdown) and
    // hands its result over.
    template <class T>
    std::future<T> runTask(asio::awaitable<T> task) {
        auto out = std::make_shared<std::promise<T>>();
        auto f = out->get_future();
        server->tasks().spawn(fulfil(std::move(task), out));
        return f;
    }

    // Runs f on an io thread, as the dispatcher's handlers run, and waits for it.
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

    // Takes every event queued for the room's (not started) worker.
    static std::vector<ClientEvent> takeEvents(Room& room) {
        std::vector<ClientEvent> out;
        while (room.worker->events.try_receive([&out](asio::error_code e, ClientEvent ev) {
            if (!e) out.push_back(std::move(ev));
        })) {
        }
        return out;
    }

    // ---- datagrams ------------------------------------------------------------------

    static std::string packet(wire::PacketType type, std::string_view json) {
        return std::string(1, static_cast<char>(type)) + std::string(json);
    }
    static const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
    static std::span<const uint8_t> span(const std::string& s) { return {bytes(s), s.size()}; }
    // An inner packet as a handler gets it: the type byte, then the payload.
    static std::vector<uint8_t> inner(wire::PacketType type, std::string_view payload) {
        std::vector<uint8_t> out{static_cast<uint8_t>(type)};
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    // The sender of a member packet as the dispatcher names it to a handler:
    // the member and the address the packet came from (the member's
    // registered one unless given). It holds what FromMember refers to, so a
    // temporary serves for the length of a handler call.
    struct MemberAt {
        std::shared_ptr<Client> client;
        UdpAddr addr;
        operator FromMember() const { return FromMember{client, addr}; }
    };
    static MemberAt as(std::shared_ptr<Client> c) {
        const UdpAddr at = c->RemoteAddr.load();
        return MemberAt{std::move(c), at};
    }
    static MemberAt as(std::shared_ptr<Client> c, UdpAddr from) { return MemberAt{std::move(c), from}; }

    // Everything sent to `to`, opened under key, in order.
    std::vector<Reply> repliesTo(const UdpAddr& to, const client::Key32& key) const {
        auto sent = transport->sent();
        auto stamps = stamping->stamps();
        std::vector<Reply> out;
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i].to == to) out.push_back(openReply(sent[i], key, i < stamps.size() ? stamps[i] : MonoTime{}));
        }
        return out;
    }
    std::vector<Reply> repliesTo(uint16_t uid) const { return repliesTo(addrOf(uid), keyOf(uid)); }

    // Polls until pred holds for what was sent to `to`.
    template <class Pred>
    bool waitReplies(const UdpAddr& to, const client::Key32& key, Pred pred, std::chrono::milliseconds limit = 10s) {
        return pollUntil([&] { return pred(repliesTo(to, key)); }, limit);
    }
    template <class Pred>
    bool waitReplies(uint16_t uid, Pred pred, std::chrono::milliseconds limit = 10s) {
        return waitReplies(addrOf(uid), keyOf(uid), pred, limit);
    }

    // An encrypted datagram from a member, sealed under its session as its
    // client would seal it and fed to the server from the member's address
    // (or from the address given).
    void fromMember(uint16_t uid, uint8_t type, const std::string& payload) {
        fromMember(uid, type, payload, addrOf(uid));
    }
    void fromMember(uint16_t uid, uint8_t type, const std::string& payload, const UdpAddr& from) {
        auto [it, added] = sessions_.try_emplace(uid, keyOf(uid), uid);
        client::Bytes datagram = it->second.seal(
            type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
        server->dispatcher().onDatagram(datagram.data(), datagram.size(), from);
    }

    // Junk under a member's UID from the member's address, sealed under
    // nobody's key: it fails to open.
    void undecryptableFromMember(uint16_t uid) {
        std::vector<uint8_t> d(60, 0xab);
        d[0] = 254;
        d[1] = static_cast<uint8_t>(uid >> 8);
        d[2] = static_cast<uint8_t>(uid);
        server->dispatcher().onDatagram(d.data(), d.size(), addrOf(uid));
    }

    bool waitLog(std::string_view message, std::chrono::milliseconds limit = 10s) {
        return pollUntil([&] { return !capture->find(message).empty(); }, limit);
    }

    // ---- quiescence ------------------------------------------------------------------

    // Waits until every timer due by now has fired, and the blocking pool has
    // run every job handed to it until then. A timer of the test, due now,
    // fires after them (the io context takes due timers in the order of their
    // expiry); then one job per pool thread is posted, and they wait for each
    // other: once all of them run, every thread has finished what it took
    // before, and the pool's queue, first in first out, holds nothing older.
    // A check that something did not happen comes after this.
    bool settle(std::chrono::milliseconds limit = 10s) {
        MonoTimer timer(runtime->executor());
        std::promise<void> fired;
        auto firedFuture = fired.get_future();
        timer.expires_at(MonoClock::now());
        timer.async_wait([&fired](const asio::error_code&) { fired.set_value(); });
        if (firedFuture.wait_for(limit) != std::future_status::ready) {
            timer.cancel();
            firedFuture.wait();
            return false;
        }
        struct Meeting {
            std::mutex mu;
            std::condition_variable cv;
            unsigned arrived = 0;
        };
        auto meeting = std::make_shared<Meeting>();
        for (unsigned i = 0; i < kBlockingThreads; ++i) {
            asio::post(runtime->blockingPool(), [meeting, limit] {
                std::unique_lock lock(meeting->mu);
                ++meeting->arrived;
                meeting->cv.notify_all();
                meeting->cv.wait_for(lock, limit, [&] { return meeting->arrived >= kBlockingThreads; });
            });
        }
        std::unique_lock lock(meeting->mu);
        return meeting->cv.wait_for(lock, limit, [&] { return meeting->arrived >= kBlockingThreads; });
    }

    std::shared_ptr<CaptureHandler> capture;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<MemoryTransport> transport;
    std::shared_ptr<StampingTransport> stamping;
    std::unique_ptr<Server> server;

private:
    template <class T>
    static asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->set_value();
        } else {
            out->set_value(co_await std::move(task));
        }
    }

    std::map<uint16_t, client::ClientSession> sessions_;
};

}  // namespace ostrel::test_support
