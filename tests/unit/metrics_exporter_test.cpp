// The metrics endpoint's HTTP bounds against clients that hold its slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exporter.h"

using namespace std::chrono_literals;
using ostrel::metrics::MetricsExporter;

namespace {

// A TCP connection from the given loopback address to 127.0.0.1:port, with
// time limits on sending and receiving; -1 when it cannot be made.
int connectFrom(const char* source, uint16_t port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendText(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One GET /metrics from the source address: true when it is answered with
// 200. It waits up to 8 s for the answer, like a scraper with a scrape
// timeout (Prometheus: 10 s by default), so a connection queued behind full
// slots gets its turn.
bool scrapeFrom(const char* source, uint16_t port) {
    const int fd = connectFrom(source, port, 8000ms);
    if (fd < 0) return false;
    std::string reply;
    if (sendText(fd, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
        char buf[4096];
        for (ssize_t n = 0; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply.rfind("HTTP/1.0 200", 0) == 0 || reply.rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

// Connections that send one header line every second are never idle; without
// a limit on the whole request head, 32 of them from 8 addresses kept all 16
// slots busy for as long as they went on. Here they go on all the time,
// reconnecting at once whenever they are cut off, and scrapes from another
// address still get through within a few seconds, again and again.
TEST(MetricsExporterBounds, SlowHeadersCannotHoldTheSlotsAgainstScrapes) {
    auto started = MetricsExporter::start("127.0.0.1", 0, [] { return std::string("ostrel_up 1\n"); });
    ASSERT_TRUE(started) << started.error().text;
    const uint16_t port = (*started)->port();
    ASSERT_TRUE(scrapeFrom("127.0.4.1", port));

    std::atomic<bool> stop{false};
    std::atomic<int> holding{0};     // attacker connections open right now
    std::atomic<int> reconnects{0};  // connections made after one was cut off
    std::vector<std::thread> attackers;
    for (int a = 0; a < 8; ++a) {
        for (int k = 0; k < 4; ++k) {
            attackers.emplace_back([&, a] {
                const std::string source = "127.0.3." + std::to_string(a + 1);
                bool first = true;
                while (!stop.load()) {
                    const int fd = connectFrom(source.c_str(), port, 500ms);
                    if (fd < 0) {
                        std::this_thread::sleep_for(20ms);
                        continue;
                    }
                    if (!first) reconnects.fetch_add(1);
                    first = false;
                    holding.fetch_add(1);
                    bool open = sendText(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                    while (open && !stop.load()) {
                        std::this_thread::sleep_for(1s);
                        open = sendText(fd, "X-Slow: still here\r\n");
                        // A peer that closed shows at the next read as the end of the stream.
                        char c = 0;
                        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
                        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
                    }
                    holding.fetch_sub(1);
                    ::close(fd);
                }
            });
        }
    }
    // Wait until the attackers hold every slot the endpoint has.
    const auto filled = std::chrono::steady_clock::now() + 10s;
    while (holding.load() < static_cast<int>(MetricsExporter::kMaxConnections) &&
           std::chrono::steady_clock::now() < filled) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(holding.load(), static_cast<int>(MetricsExporter::kMaxConnections));

    // Three scrapes in a row. Each gets through within two head limits (the
    // connections queued before it take the slots that free up first, it
    // takes one of the next) plus a few seconds for a machine under load.
    const auto bound = 2 * MetricsExporter::kRequestHeadLimit + 4s;
    for (int scrape = 0; scrape < 3; ++scrape) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool ok = false;
        while (!ok && std::chrono::steady_clock::now() < deadline) {
            ok = scrapeFrom("127.0.4.1", port);
            if (!ok) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(ok) << "scrape " << scrape << " did not get through within " << bound.count() << " s";
    }
    // The attackers were really cut off and came back, not merely slow to start.
    EXPECT_GT(reconnects.load(), 0);
    stop.store(true);
    for (auto& t : attackers) t.join();
}
