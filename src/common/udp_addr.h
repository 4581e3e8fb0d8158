#pragma once
// An IPv4 UDP address, convertible to and from sockaddr_in. Kept small and
// trivially copyable so that it can be stored and read without allocation.
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace ostrel {

struct UdpAddr {
    uint32_t ip = 0;    // host byte order
    uint16_t port = 0;  // host byte order

    static UdpAddr fromSockaddr(const sockaddr_in& sa) {
        return UdpAddr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    }
    sockaddr_in toSockaddr() const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(ip);
        sa.sin_port = htons(port);
        return sa;
    }
    // Dotted IPv4 text, no port ("127.0.0.1").
    std::string ipString() const {
        return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
               std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
    }
    // "127.0.0.1:4000"
    std::string toString() const { return ipString() + ":" + std::to_string(port); }

    bool operator==(const UdpAddr&) const = default;
};

}  // namespace ostrel
