#pragma once
// Pieces that every command-line tool needs: the clock it times with, the
// --server HOST:PORT argument, and the walk over 127.0.0.0/8 source addresses.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::tools {

// CLOCK_MONOTONIC in nanoseconds.
uint64_t monoNs();

struct HostPort {
    std::string host;
    uint16_t port = 0;
};
// "HOST:PORT" with a port of 1..65535; nullopt otherwise.
std::optional<HostPort> parseHostPort(std::string_view text);

// The socket address of a dotted IPv4 HOST:PORT; nullopt for a host name.
std::optional<sockaddr_in> socketAddress(const HostPort& hp);

// The source address after ip (host byte order), skipping host bytes 0 and 255.
uint32_t nextSourceAddress(uint32_t ip);
// Dotted text of ip (host byte order).
std::string addressText(uint32_t ip);
// ip (host byte order) of a dotted IPv4 text; 0 when it is not one.
uint32_t parseAddress(const std::string& text);

// SIGINT and SIGTERM call handler (which should only set a flag), so that a
// tool stopped early still prints its summary.
void onStopSignals(void (*handler)(int));

// The q-quantile (0..1) of v, the smallest value with at least q of them at or
// below it; 0 for no values.
double quantile(std::vector<double> v, double q);

}  // namespace ostrel::tools
