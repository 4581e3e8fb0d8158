// Micro-benchmarks of the receive path's per-datagram checks.
#include <benchmark/benchmark.h>

#include "logging/logger.h"
#include "server/runtime.h"
#include "server/server.h"

namespace {

class NullHandler : public ostrel::LogHandler {
public:
    bool enabled(ostrel::LogLevel) const override { return false; }
    void handle(const ostrel::LogRecord&) override {}
};

std::unique_ptr<ostrel::Server> makeServer() {
    ostrel::Config cfg;
    cfg.Server.ServerName = "bench";
    cfg.Server.MaxUsers = 100;
    cfg.Timeouts.ClientCheckInterval = 5;
    auto logger = std::make_shared<ostrel::Logger>(std::make_shared<NullHandler>());
    return ostrel::Server::NewServer(cfg, logger, std::make_shared<ostrel::Runtime>(1, 1));
}

// One address under the limit: the common case for a client.
void BM_RateLimitSameAddress(benchmark::State& state) {
    auto srv = makeServer();
    for (auto _ : state) benchmark::DoNotOptimize(srv->isRateLimited(0x7f000001));
}
BENCHMARK(BM_RateLimitSameAddress);

// Many addresses: the table holds 4096 entries.
void BM_RateLimitManyAddresses(benchmark::State& state) {
    auto srv = makeServer();
    uint32_t ip = 0x7f000000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(srv->isRateLimited(ip));
        ip = 0x7f000000 | ((ip + 1) & 0xfff);
    }
}
BENCHMARK(BM_RateLimitManyAddresses);

}  // namespace
