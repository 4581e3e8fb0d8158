#pragma once
// The metrics endpoint: an HTTP server (GNU libmicrohttpd) whose own thread
// answers GET /metrics with the text that render() returns.
//
// Bounded: at most kMaxConnections connections at once, kMaxPerAddress from
// one source address; each connection's request (request line and headers)
// must fit kConnectionMemory bytes (a larger one is answered with an error
// and closed) and must have arrived whole within kRequestHeadLimit of the
// connection's start or of the end of its previous request, however busy
// the sender keeps it (otherwise it is closed); a connection idle for
// kIdleTimeout is closed; a request body is never read. The limit on the
// head is a total: connections that each send a header line every few
// seconds are never idle, and without it they held every slot for as long
// as they liked while real scrapes were turned away. One thread serves every
// connection, so scrapes are answered one after another, and rendering reads
// the services' counters without holding any lock of the packet path.
//
// The endpoint is meant for a scraper on the same machine or a trusted
// network: it has no authentication of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"

struct MHD_Daemon;

namespace ostrel::metrics {

class MetricsExporter {
public:
    static constexpr unsigned kMaxConnections = 16;
    static constexpr unsigned kMaxPerAddress = 4;
    static constexpr size_t kConnectionMemory = 16 * 1024;
    static constexpr std::chrono::seconds kIdleTimeout{5};
    static constexpr std::chrono::seconds kRequestHeadLimit{2};

    using Render = std::function<std::string()>;

    // Binds host:port (an IPv4 address in dotted form or "localhost"; port 0:
    // the system picks one) and starts serving. Fails when it cannot listen.
    static Result<std::unique_ptr<MetricsExporter>> start(const std::string& host, uint16_t port, Render render);
    ~MetricsExporter();  // stops serving and joins the thread
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    uint16_t port() const { return port_; }

    struct Connections;  // the connections whose request head is awaited (exporter.cpp)

private:
    explicit MetricsExporter(Render render);
    void serve();

    Render render_;
    std::unique_ptr<Connections> connections_;
    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ostrel::metrics
