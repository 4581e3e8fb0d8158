#include "tools/support/cli.h"

#include <arpa/inet.h>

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
    if (portText.empty() || *end != '\0' || port <= 0 || port > 65535) return std::nullopt;
    return HostPort{std::string(text.substr(0, colon)), static_cast<uint16_t>(port)};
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

}  // namespace ostrel::tools
