// Micro-benchmarks of the receive path's per-datagram checks: the per-address
// rate limit, and the look-up of an encrypted datagram's UID while many
// handshakes are pending.
#include <benchmark/benchmark.h>

#include <array>

#include "crypto/uuid.h"
#include "logging/logger.h"
#include "net/memory_transport.h"
#include "net/rate_limiter.h"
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

// An encrypted datagram whose UID belongs to a pending handshake of another
// address, with state.range(0) handshakes pending: the look-up that decides
// between a session key and a STALE_PROBE. Sources rotate over 4096 addresses
// so that the rate limit never refuses one.
void BM_EncryptedUidLookupWithPendingHandshakes(benchmark::State& state) {
    ostrel::Config cfg;
    cfg.Server.ServerName = "bench";
    cfg.Server.MaxUsers = 100;
    cfg.Timeouts.ClientCheckInterval = 5;
    auto runtime = std::make_shared<ostrel::Runtime>(1, 1);
    auto transport = std::make_shared<ostrel::MemoryTransport>();
    auto srv = ostrel::Server::createWithTransport(cfg, nullLogger(), runtime, transport);
    const int pending = static_cast<int>(state.range(0));
    for (int i = 0; i < pending; ++i) {
        auto e = std::make_shared<ostrel::HandshakeEntry>();
        e->UID = *srv->uids().get();
        e->ClientAddr = ostrel::UdpAddr{0x0a000001, 1};
        e->HandshakeSessionID = ostrel::crypto::newUuidV4();
        srv->handshakes().insert(e);
    }
    // UID 1 is pending (when any are) but from 10.0.0.1: the datagram gets no key.
    std::array<uint8_t, 60> datagram{};
    datagram[0] = 254;
    datagram[2] = 1;
    uint32_t ip = 0x7f000000;
    for (auto _ : state) {
        srv->dispatcher().onDatagram(datagram.data(), datagram.size(), ostrel::UdpAddr{ip, 5000});
        ip = 0x7f000000 | ((ip + 1) & 0xfff);
        if (transport->count() > 100000) transport->take();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptedUidLookupWithPendingHandshakes)->Arg(0)->Arg(20000);

}  // namespace
