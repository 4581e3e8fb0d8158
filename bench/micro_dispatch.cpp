// Micro-benchmarks of the receive path's per-datagram checks: the per-address
// rate limit, the look-up of an encrypted datagram's UID while many
// handshakes are pending, and a member's audio frame through the dispatcher.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "client/wire_client.h"
#include "crypto/uuid.h"
#include "logging/logger.h"
#include "net/memory_transport.h"
#include "net/rate_limiter.h"
#include "rooms/room.h"
#include "server/server.h"

namespace {

class NullHandler : public ostrel::LogHandler {
public:
    bool enabled(ostrel::LogLevel) const override { return false; }
    void handle(const ostrel::LogRecord&) override {}
};

std::shared_ptr<ostrel::Logger> nullLogger() {
    return std::make_shared<ostrel::Logger>(std::make_shared<NullHandler>());
}

// One address under the limit: the common case for a client.
void BM_RateLimitSameAddress(benchmark::State& state) {
    auto log = nullLogger();
    ostrel::RateLimiter limiter(*log);
    for (auto _ : state) benchmark::DoNotOptimize(limiter.limited(0x7f000001, ostrel::MonoClock::now()));
}
BENCHMARK(BM_RateLimitSameAddress);

// Many addresses: the table holds 4096 entries.
void BM_RateLimitManyAddresses(benchmark::State& state) {
    auto log = nullLogger();
    ostrel::RateLimiter limiter(*log);
    uint32_t ip = 0x7f000000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.limited(ip, ostrel::MonoClock::now()));
        ip = 0x7f000000 | ((ip + 1) & 0xfff);
    }
}
BENCHMARK(BM_RateLimitManyAddresses);

// A server on the in-memory transport with one io thread and no log output.
struct BenchServer {
    BenchServer() {
        ostrel::Config cfg;
        cfg.Server.ServerName = "bench";
        cfg.Server.MaxUsers = 100;
        cfg.Timeouts.ClientCheckInterval = 5;
        server = ostrel::Server::createWithTransport(cfg, nullLogger(), runtime, transport);
    }
    std::shared_ptr<ostrel::Runtime> runtime = std::make_shared<ostrel::Runtime>(1, 1);
    std::shared_ptr<ostrel::MemoryTransport> transport = std::make_shared<ostrel::MemoryTransport>();
    std::unique_ptr<ostrel::Server> server;
};

// An encrypted datagram whose UID belongs to a pending handshake of another
// address, with state.range(0) handshakes pending: the look-up that decides
// between a session key and a STALE_PROBE. The entries are spread over as many
// addresses (10.0.x.y) as the table's per-address bound requires, and their
// number stays within its bound on entries waiting for JOIN_REQUEST, so that
// the table holds every one of them; the benchmark refuses to run otherwise.
// Datagram sources rotate over 4096 addresses so that the rate limit never
// refuses one.
void BM_EncryptedUidLookupWithPendingHandshakes(benchmark::State& state) {
    BenchServer b;
    auto& transport = b.transport;
    auto& srv = b.server;
    auto& table = srv->handshakes();
    const auto pending = static_cast<size_t>(state.range(0));
    if (pending > table.limits().waitingJoinRequest) {
        state.SkipWithError("more pending handshakes than the table keeps");
        return;
    }
    const auto perAddress = static_cast<size_t>(table.limits().perAddress);
    uint16_t firstUid = 1;
    for (size_t i = 0; i < pending; ++i) {
        auto e = std::make_shared<ostrel::HandshakeEntry>();
        e->UID = *srv->uids().get();
        e->ClientAddr = ostrel::UdpAddr{0x0a000001 + static_cast<uint32_t>(i / perAddress), 1};
        e->HandshakeSessionID = ostrel::crypto::newUuidV4();
        const auto outcome = table.insert(e);
        if (!outcome.inserted || outcome.evicted) {
            state.SkipWithError("the handshake table refused or pushed out an entry");
            return;
        }
        if (i == 0) firstUid = e->UID;
    }
    if (table.size() != pending) {
        state.SkipWithError("the handshake table does not hold the pending handshakes");
        return;
    }
    // The first entry's UID, pending (when any are) but from 10.0.0.1: the datagram gets no key.
    std::array<uint8_t, 60> datagram{};
    datagram[0] = 254;
    datagram[1] = static_cast<uint8_t>(firstUid >> 8);
    datagram[2] = static_cast<uint8_t>(firstUid);
    uint32_t ip = 0x7f000000;
    for (auto _ : state) {
        srv->dispatcher().onDatagram(datagram.data(), datagram.size(), ostrel::UdpAddr{ip, 5000});
        ip = 0x7f000000 | ((ip + 1) & 0xfff);
        if (transport->count() > 100000) transport->take();
    }
    if (table.size() != pending) state.SkipWithError("pending handshakes were removed during the run");
    state.counters["pending"] = static_cast<double>(table.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptedUidLookupWithPendingHandshakes)->Arg(0)->Arg(64)->Arg(4000);

// A member's AUDIO frame of 100 bytes through the dispatcher into a room of
// state.range(0) members: the look-up, the envelope (open, replay window,
// budget, address and heartbeat), the route and the relay (one seal per
// other member, handed to the in-memory transport). Each iteration also seals
// the frame on the client's side, as the client would. The test clock moves
// one budget window on every 250 frames, so the member's own limit never
// refuses one.
void BM_MemberAudioThroughDispatcher(benchmark::State& state) {
    BenchServer b;
    auto& runtime = b.runtime;
    auto& transport = b.transport;
    auto& srv = b.server;
    auto room = std::make_shared<ostrel::Room>(ostrel::crypto::newUuidV4(), "bench", runtime->executor());
    srv->rooms().insert(room);
    const int members = static_cast<int>(state.range(0));
    auto snapshot = std::make_shared<ostrel::MemberSnapshot>();
    for (int i = 1; i <= members; ++i) {
        auto c = std::make_shared<ostrel::Client>();
        c->UID = static_cast<uint16_t>(i);
        c->Username = "m" + std::to_string(i);
        c->RoomUID = room->UID;
        c->RemoteAddr.store(ostrel::UdpAddr{0x7f000001, static_cast<uint16_t>(40000 + i)});
        c->RoomMembers = room->members;
        c->Session.SessionKey.assign(32, static_cast<uint8_t>(i));
        srv->clients().insert(c);
        snapshot->members.push_back(c);
    }
    room->members->publish(std::move(snapshot));

    ostrel::client::Key32 key;
    key.fill(1);
    ostrel::client::ClientSession talker(key, 1);
    std::vector<uint8_t> frame(100, 0x5a);
    frame[0] = ostrel::client::ptype::Audio;
    const ostrel::UdpAddr from{0x7f000001, 40001};
    uint64_t n = 0;
    for (auto _ : state) {
        const auto datagram = talker.sealRaw(frame);
        srv->dispatcher().onDatagram(datagram.data(), datagram.size(), from);
        if (++n % 250 == 0) ostrel::TestClock::advance(std::chrono::milliseconds(1100));
        if (transport->count() > 100000) transport->take();
    }
    ostrel::TestClock::reset();
    if (srv->audioRelay().copiesRelayed() != n * static_cast<uint64_t>(members - 1)) {
        state.SkipWithError("not every frame was relayed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberAudioThroughDispatcher)->Arg(2)->Arg(10);

}  // namespace
