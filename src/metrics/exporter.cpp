#include "metrics/exporter.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace ostrel::metrics {

// Owned by the serving thread alone: the library calls the callbacks below
// only from MHD_run_wait, on that thread, and the deadlines are enforced
// there between two such calls. So a socket is shut down only while the
// library still has it open (it closes a socket only inside MHD_run_wait,
// after telling us), and never one of a later connection that reuses its number.
struct MetricsExporter::Connections {
    struct Waiting {
        int fd = -1;
        std::chrono::steady_clock::time_point since;  // of the start, or the end of the previous request
        bool inRequest = false;                       // the head is in; the reply is under way
    };
    std::unordered_map<MHD_Connection*, Waiting> byConnection;
    Render* render = nullptr;
};

namespace {

using Connections = MetricsExporter::Connections;

void onConnection(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                  MHD_ConnectionNotificationCode code) {
    auto* c = static_cast<Connections*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        c->byConnection.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->byConnection[connection] =
        Connections::Waiting{info ? info->connect_fd : -1, std::chrono::steady_clock::now()};
}

// The reply has been sent: the connection's next request head has its own limit.
void onCompleted(void* cls, MHD_Connection* connection, void** /*requestContext*/,
                 MHD_RequestTerminationCode /*code*/) {
    auto* c = static_cast<Connections*>(cls);
    auto it = c->byConnection.find(connection);
    if (it == c->byConnection.end()) return;
    it->second.inRequest = false;
    it->second.since = std::chrono::steady_clock::now();
}

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view body, const char* contentType) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// Called by the library once the request line and headers are in (and again
// for each piece of a body, which is never read: the reply goes out at once).
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize, void** /*state*/) {
    auto* c = static_cast<Connections*>(cls);
    if (auto it = c->byConnection.find(connection); it != c->byConnection.end()) it->second.inRequest = true;
    const std::string_view m(method);
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
        *uploadSize = 0;
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "text/plain");
    }
    if (std::string_view(url) != "/metrics") {
        return reply(connection, MHD_HTTP_NOT_FOUND, "Not found: the metrics are at /metrics\n", "text/plain");
    }
    const std::string body = (*c->render)();
    return reply(connection, MHD_HTTP_OK, body, kContentType);
}

}  // namespace

Result<std::unique_ptr<MetricsExporter>> MetricsExporter::start(const std::string& host, uint16_t port,
                                                                Render render) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const char* ip = host == "localhost" ? "127.0.0.1" : host.c_str();
    if (::inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return makeError("not an IPv4 address: " + host);

    std::unique_ptr<MetricsExporter> exporter(new MetricsExporter(std::move(render)));
    Connections* c = exporter->connections_.get();
    // No thread of the library's own: serve() runs it, so that it can also
    // enforce the limit on the request head between two of its rounds.
    exporter->daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL, port, nullptr, nullptr, &onRequest, c, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleTimeout.count()), MHD_OPTION_NOTIFY_CONNECTION,
        &onConnection, c, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, c, MHD_OPTION_END);
    if (!exporter->daemon_) {
        return makeError("cannot listen on " + host + ":" + std::to_string(port) +
                         " (address in use, or not an address of this machine)");
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(exporter->daemon_, MHD_DAEMON_INFO_BIND_PORT);
    exporter->port_ = info ? info->port : port;
    exporter->thread_ = std::thread([e = exporter.get()] { e->serve(); });
    return exporter;
}

MetricsExporter::MetricsExporter(Render render)
    : render_(std::move(render)), connections_(std::make_unique<Connections>()) {
    connections_->render = &render_;
}

void MetricsExporter::serve() {
    // A round waits at most this long, so a head past its limit is cut off
    // within a quarter of a second, and a stop is seen as soon.
    constexpr int32_t kRoundMs = 250;
    while (!stop_.load()) {
        MHD_run_wait(daemon_, kRoundMs);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [connection, w] : connections_->byConnection) {
            // The library sees the end of the stream at its next round and
            // closes the connection, which frees its slot.
            if (!w.inRequest && w.fd >= 0 && now - w.since > kRequestHeadLimit) ::shutdown(w.fd, SHUT_RDWR);
        }
    }
}

MetricsExporter::~MetricsExporter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace ostrel::metrics
