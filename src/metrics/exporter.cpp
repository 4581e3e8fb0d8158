#include "metrics/exporter.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace ostrel::metrics {

namespace {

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
    auto* render = static_cast<MetricsExporter::Render*>(cls);
    const std::string_view m(method);
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
        *uploadSize = 0;
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", "text/plain");
    }
    if (std::string_view(url) != "/metrics") {
        return reply(connection, MHD_HTTP_NOT_FOUND, "Not found: the metrics are at /metrics\n", "text/plain");
    }
    const std::string body = (*render)();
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
    exporter->daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, port, nullptr, nullptr, &onRequest, &exporter->render_,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleTimeout.count()), MHD_OPTION_END);
    if (!exporter->daemon_) {
        return makeError("cannot listen on " + host + ":" + std::to_string(port) +
                         " (address in use, or not an address of this machine)");
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(exporter->daemon_, MHD_DAEMON_INFO_BIND_PORT);
    exporter->port_ = info ? info->port : port;
    return exporter;
}

MetricsExporter::~MetricsExporter() {
    if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace ostrel::metrics
