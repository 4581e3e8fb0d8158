/*
 * Small stateless helpers that parse and format IPv4 addresses, read the clock, install stop
 * handlers and compute quantiles. Addresses are handled as host-order integers, so stepping to the
 * next one is plain addition; conversion to and from network order happens only at the inet calls.
 * Parsing failures come back as nullopt or 0.
 */
#include "tools/support/cli.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>

namespace ostrel::tools {

uint64_t monoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::optional<HostPort> parseHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string portText(text.substr(colon + 1));
    char* end = nullptr;
    const long port = std::strtol(portText.c_str(), &end, 10);
    // The end check refuses trailing text such as "7777x", which strtol alone would read as 7777.
    if (portText.empty() || *end != '\0' || port <= 0 || port > 65535) return std::nullopt;
    return HostPort{std::string(text.substr(0, colon)), static_cast<uint16_t>(port)};
}

std::optional<sockaddr_in> socketAddress(const HostPort& hp) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(hp.port);
    if (inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    return sa;
}

uint32_t nextSourceAddress(uint32_t ip) {
    do {
        ++ip;
    } while ((ip & 0xff) == 0 || (ip & 0xff) == 255);
    return ip;
}

std::string addressText(uint32_t ip) {
    in_addr a{};
    a.s_addr = htonl(ip);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint32_t parseAddress(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

void onStopSignals(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The rank counts from 1: ten values with q 0.5 give rank 5, index 4. Rank 0 must map to index
    // 0, since subtracting 1 would wrap.
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

}  // namespace ostrel::tools
