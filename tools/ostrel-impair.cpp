// ostrel-impair: a UDP relay that makes loopback behave like a bad network.
//
//   ostrel-impair --listen HOST:PORT --server HOST:PORT [--control HOST:PORT]
//                 [--seed N] [--up SPEC] [--down SPEC] [--both SPEC]
//                 [--upstream-address A] [--roam-base A] [--max-clients N]
//                 [--max-held N]
//
// Clients send to --listen instead of the server. For every client address
// the relay opens an upstream socket of its own (bound to --upstream-address
// and a port of the kernel's choosing), so the server still sees one source
// address per client, and answers reach the client from --listen. With
// --upstream-address client the upstream socket binds the client's own IP
// address, so that clients spread over 127.0.0.0/8 (the load generator) stay
// spread for the server's per-address rate limit. Each
// direction (up: client -> server, down: server -> client) applies its
// impairment SPEC, a comma-separated list of
//
//   loss=P          each datagram lost with probability P
//   burst=p:r[:h]   Gilbert-Elliott bursts: good -> bad with probability p and
//                   bad -> good with r per datagram; in the bad state a
//                   datagram is lost with probability h (default 1)
//   delay=MS        held MS milliseconds ...
//   jitter=MS       ... plus or minus up to MS (uniform; may reorder)
//   reorder=P       with probability P held reorder-ms longer, so later
//   reorder-ms=MS   datagrams overtake it (default 20)
//   duplicate=P     sent twice with probability P
//   corrupt=P       one byte changed with probability P
//
// ("clean" is the empty SPEC). Every decision comes from one random generator
// per direction seeded from --seed, so a run with the same seed and the same
// arrivals makes the same decisions; the seed is printed at start.
//
// The control socket (--control, UDP, one text command per datagram) answers
// the sender with one line:
//   stats                          the counts as one JSON object
//   set up|down|both SPEC          replaces that direction's impairment
//   roam CLIENT_HOST:PORT port     the client's upstream moves to a new port
//                                  (same address)
//   roam CLIENT_HOST:PORT address  ... to a new address (from --roam-base up)
//   reset                          zeroes the counts
// and "OK" or "ERR <reason>" to the others. SIGINT or SIGTERM prints the
// stats line on standard output and ends the relay.
//
// The first line on standard output, once every socket is bound, is
//   ostrel-impair: listen HOST:PORT control HOST:PORT server HOST:PORT seed N
// with the real ports (a port of 0 asks the kernel for one).
//
// Bounds: at most --max-clients client addresses (default 1024; datagrams of
// further ones are dropped and counted as refused) and --max-held datagrams
// waiting for their time (default 100000; further ones are dropped and
// counted as overflow). A test tool for loopback, not for production paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/support/cli.h"
#include "tools/support/options.h"

namespace {

using ostrel::tools::HostPort;
using ostrel::tools::monoNs;

constexpr size_t kMaxDatagram = 65536;

std::atomic<bool> gStop{false};
void onStop(int) { gStop.store(true); }

struct Impairment {
    double loss = 0;
    double burstP = 0, burstR = 1, burstH = 1;
    double delayMs = 0, jitterMs = 0;
    double reorder = 0, reorderMs = 20;
    double duplicate = 0;
    double corrupt = 0;
};

bool readProbability(std::string_view text, double& out) {
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(v >= 0 && v <= 1)) return false;
    out = v;
    return true;
}

bool readMs(std::string_view text, double& out) {
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(v >= 0 && v <= 60000)) return false;
    out = v;
    return true;
}

// SPEC as described at the top; nullopt with the reason in error.
std::optional<Impairment> parseSpec(std::string_view spec, std::string& error) {
    Impairment imp;
    if (spec == "clean") return imp;
    while (!spec.empty()) {
        const size_t comma = spec.find(',');
        const std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            error = "expected KEY=VALUE: " + std::string(item);
            return std::nullopt;
        }
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        bool ok = false;
        if (key == "loss") ok = readProbability(value, imp.loss);
        else if (key == "delay") ok = readMs(value, imp.delayMs);
        else if (key == "jitter") ok = readMs(value, imp.jitterMs);
        else if (key == "reorder") ok = readProbability(value, imp.reorder);
        else if (key == "reorder-ms") ok = readMs(value, imp.reorderMs);
        else if (key == "duplicate") ok = readProbability(value, imp.duplicate);
        else if (key == "corrupt") ok = readProbability(value, imp.corrupt);
        else if (key == "burst") {
            const size_t c1 = value.find(':');
            if (c1 != std::string_view::npos) {
                const std::string_view rest = value.substr(c1 + 1);
                const size_t c2 = rest.find(':');
                ok = readProbability(value.substr(0, c1), imp.burstP) &&
                     readProbability(rest.substr(0, c2), imp.burstR) &&
                     (c2 == std::string_view::npos || readProbability(rest.substr(c2 + 1), imp.burstH));
            }
        }
        if (!ok) {
            error = "bad value in " + std::string(item);
            return std::nullopt;
        }
    }
    return imp;
}

struct Counts {
    uint64_t received = 0;    // datagrams that arrived at the relay
    uint64_t lost = 0;        // dropped by the independent loss
    uint64_t burstLost = 0;   // dropped in a Gilbert-Elliott bad state
    uint64_t duplicated = 0;  // extra copies made
    uint64_t corrupted = 0;   // copies with one byte changed
    uint64_t delivered = 0;   // copies sent on (duplicates included)
    uint64_t reordered = 0;   // copies sent after a later arrival had been sent
    uint64_t overflow = 0;    // dropped because --max-held were waiting
    uint64_t sendFailed = 0;  // sendto failed
};

// One direction's impairment, its random generator and its counts.
struct Direction {
    Impairment imp;
    Counts counts;
    std::mt19937_64 rng;
    bool bad = false;       // Gilbert-Elliott state
    uint64_t arrivals = 0;  // sequence number of the next arrival
    uint64_t maxSent = 0;   // highest arrival number sent on, plus one

    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    // Decides the fate of one arrival: nothing (lost), or the delays in
    // nanoseconds of one or two copies.
    std::vector<uint64_t> decide() {
        ++counts.received;
        if (imp.burstP > 0) {
            bad = bad ? !chance(imp.burstR) : chance(imp.burstP);
            if (bad && chance(imp.burstH)) {
                ++counts.burstLost;
                return {};
            }
        }
        if (chance(imp.loss)) {
            ++counts.lost;
            return {};
        }
        std::vector<uint64_t> delays;
        const int copies = chance(imp.duplicate) ? 2 : 1;
        if (copies == 2) ++counts.duplicated;
        for (int i = 0; i < copies; ++i) {
            double ms = imp.delayMs;
            if (imp.jitterMs > 0) ms += std::uniform_real_distribution<double>(-imp.jitterMs, imp.jitterMs)(rng);
            if (chance(imp.reorder)) ms += imp.reorderMs;
            delays.push_back(static_cast<uint64_t>(std::max(0.0, ms) * 1e6));
        }
        return delays;
    }

    // Changes one byte of data (to a different value) with the corrupt chance.
    void maybeCorrupt(std::vector<uint8_t>& data) {
        if (data.empty() || !chance(imp.corrupt)) return;
        const size_t at = std::uniform_int_distribution<size_t>(0, data.size() - 1)(rng);
        data[at] ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(rng));
        ++counts.corrupted;
    }
};

std::string countsJson(const Counts& c) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"received\":%" PRIu64 ",\"lost\":%" PRIu64 ",\"burst_lost\":%" PRIu64 ",\"duplicated\":%" PRIu64
                  ",\"corrupted\":%" PRIu64 ",\"delivered\":%" PRIu64 ",\"reordered\":%" PRIu64
                  ",\"overflow\":%" PRIu64 ",\"send_failed\":%" PRIu64 "}",
                  c.received, c.lost, c.burstLost, c.duplicated, c.corrupted, c.delivered, c.reordered, c.overflow,
                  c.sendFailed);
    return buf;
}

uint64_t addrKey(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

std::string addrText(const sockaddr_in& a) {
    return ostrel::tools::addressText(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

int boundSocket(const sockaddr_in& at) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "HOST:PORT" of a dotted IPv4 address and a port of 0..65535 (0: the kernel
// picks one when the socket is bound).
std::optional<sockaddr_in> bindAddress(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string portText = text.substr(colon + 1);
    char* end = nullptr;
    const long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) != 1) return std::nullopt;
    return sa;
}

sockaddr_in localAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

struct Flow {
    sockaddr_in client{};
    int upFd = -1;
};

struct Held {
    uint64_t due = 0;
    uint64_t order = 0;    // ties in due time keep arrival order
    uint64_t arrival = 0;  // the direction's arrival number
    bool up = false;
    size_t flow = 0;
    std::vector<uint8_t> data;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
};

class Relay {
public:
    // upstreamAddr 0: each client's upstream binds the client's own address.
    Relay(uint64_t seed, sockaddr_in server, uint32_t upstreamAddr, uint32_t roamBase, size_t maxClients,
          size_t maxHeld)
        : seed_(seed),
          server_(server),
          upstreamAddr_(upstreamAddr),
          nextRoamAddr_(roamBase),
          maxClients_(maxClients),
          maxHeld_(maxHeld) {
        up_.rng.seed(seed);
        down_.rng.seed(seed ^ 0x9e3779b97f4a7c15ull);
    }

    Direction& up() { return up_; }
    Direction& down() { return down_; }

    bool open(const sockaddr_in& listen, const std::optional<sockaddr_in>& control) {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        listenFd_ = boundSocket(listen);
        if (epfd_ < 0 || listenFd_ < 0) return false;
        watch(listenFd_, kListenTag);
        if (control) {
            controlFd_ = boundSocket(*control);
            if (controlFd_ < 0) return false;
            watch(controlFd_, kControlTag);
        }
        return true;
    }

    std::string banner() const {
        return "ostrel-impair: listen " + addrText(localAddress(listenFd_)) + " control " +
               (controlFd_ >= 0 ? addrText(localAddress(controlFd_)) : std::string("none")) + " server " +
               addrText(server_) + " seed " + std::to_string(seed_);
    }

    std::string statsJson() const {
        return "{\"seed\":" + std::to_string(seed_) + ",\"clients\":" + std::to_string(flows_.size()) +
               ",\"refused_clients\":" + std::to_string(refusedClients_) +
               ",\"held\":" + std::to_string(held_.size()) + ",\"up\":" + countsJson(up_.counts) +
               ",\"down\":" + countsJson(down_.counts) + "}";
    }

    void run() {
        std::vector<epoll_event> events(64);
        std::vector<uint8_t> buf(kMaxDatagram);
        while (!gStop.load()) {
            int timeoutMs = 100;
            if (!held_.empty()) {
                const uint64_t now = monoNs();
                const uint64_t due = held_.top().due;
                timeoutMs = due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now) / 1000000 + 1, 100));
            }
            const int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs);
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[i].data.u64;
                if (tag == kListenTag) drainClients(buf);
                else if (tag == kControlTag) drainControl(buf);
                else drainServer(static_cast<size_t>(tag - kFlowTagBase), buf);
            }
            sendDue();
        }
    }

private:
    static constexpr uint64_t kListenTag = 1, kControlTag = 2, kFlowTagBase = 16;

    void watch(int fd, uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void drainClients(std::vector<uint8_t>& buf) {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t got =
                recvfrom(listenFd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) return;
            auto it = flowByClient_.find(addrKey(from));
            if (it == flowByClient_.end()) {
                if (flows_.size() >= maxClients_) {
                    ++refusedClients_;
                    continue;
                }
                Flow f;
                f.client = from;
                f.upFd = upstreamSocket(upstreamAddr_ != 0 ? upstreamAddr_ : ntohl(from.sin_addr.s_addr));
                if (f.upFd < 0) {
                    ++refusedClients_;
                    continue;
                }
                flows_.push_back(f);
                watch(f.upFd, kFlowTagBase + flows_.size() - 1);
                it = flowByClient_.emplace(addrKey(from), flows_.size() - 1).first;
            }
            admit(true, it->second, buf.data(), static_cast<size_t>(got));
        }
    }

    void drainServer(size_t flow, std::vector<uint8_t>& buf) {
        for (;;) {
            const ssize_t got = recv(flows_[flow].upFd, buf.data(), buf.size(), 0);
            if (got < 0) return;
            admit(false, flow, buf.data(), static_cast<size_t>(got));
        }
    }

    void admit(bool isUp, size_t flow, const uint8_t* data, size_t size) {
        Direction& d = isUp ? up_ : down_;
        const uint64_t arrival = d.arrivals++;
        const uint64_t now = monoNs();
        for (uint64_t delay : d.decide()) {
            if (held_.size() >= maxHeld_) {
                ++d.counts.overflow;
                continue;
            }
            Held h{now + delay, order_++, arrival, isUp, flow, std::vector<uint8_t>(data, data + size)};
            d.maybeCorrupt(h.data);
            held_.push(std::move(h));
        }
    }

    void sendDue() {
        const uint64_t now = monoNs();
        while (!held_.empty() && held_.top().due <= now) {
            const Held& h = held_.top();
            Direction& d = h.up ? up_ : down_;
            const Flow& f = flows_[h.flow];
            ssize_t sent = -1;
            if (h.up) {
                sent = sendto(f.upFd, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                              sizeof server_);
            } else {
                sent = sendto(listenFd_, h.data.data(), h.data.size(), 0,
                              reinterpret_cast<const sockaddr*>(&f.client), sizeof f.client);
            }
            if (sent < 0) {
                ++d.counts.sendFailed;
            } else {
                ++d.counts.delivered;
                if (h.arrival + 1 < d.maxSent) ++d.counts.reordered;
                d.maxSent = std::max(d.maxSent, h.arrival + 1);
            }
            held_.pop();
        }
    }

    int upstreamSocket(uint32_t addr) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(addr);
        return boundSocket(at);
    }

    void drainControl(std::vector<uint8_t>& buf) {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t got =
                recvfrom(controlFd_, buf.data(), buf.size() - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) return;
            std::string line(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got));
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            const std::string reply = command(line) + "\n";
            sendto(controlFd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    }

    std::string command(const std::string& line) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "stats") return statsJson();
        if (word == "reset") {
            up_.counts = {};
            down_.counts = {};
            refusedClients_ = 0;
            return "OK";
        }
        if (word == "set") {
            std::string dir, spec;
            in >> dir >> spec;
            if (spec.empty()) spec = "clean";
            std::string error;
            auto imp = parseSpec(spec, error);
            if (!imp) return "ERR " + error;
            if (dir != "up" && dir != "down" && dir != "both") return "ERR direction must be up, down or both";
            if (dir != "down") up_.imp = *imp;
            if (dir != "up") down_.imp = *imp;
            return "OK";
        }
        if (word == "roam") {
            std::string client, how;
            in >> client >> how;
            auto hp = ostrel::tools::parseHostPort(client);
            auto sa = hp ? ostrel::tools::socketAddress(*hp) : std::nullopt;
            if (!sa) return "ERR expected CLIENT_HOST:PORT";
            auto it = flowByClient_.find(addrKey(*sa));
            if (it == flowByClient_.end()) return "ERR no such client";
            Flow& f = flows_[it->second];
            uint32_t addr = ntohl(localAddress(f.upFd).sin_addr.s_addr);
            if (how == "address") addr = nextRoamAddr_ = ostrel::tools::nextSourceAddress(nextRoamAddr_);
            else if (how != "port") return "ERR expected port or address";
            const int fd = upstreamSocket(addr);
            if (fd < 0) return std::string("ERR ") + std::strerror(errno);
            epoll_ctl(epfd_, EPOLL_CTL_DEL, f.upFd, nullptr);
            close(f.upFd);
            f.upFd = fd;
            watch(fd, kFlowTagBase + it->second);
            return "OK " + addrText(localAddress(fd));
        }
        return "ERR unknown command";
    }

    uint64_t seed_;
    sockaddr_in server_;
    uint32_t upstreamAddr_;
    uint32_t nextRoamAddr_;
    size_t maxClients_;
    size_t maxHeld_;
    Direction up_, down_;
    int epfd_ = -1, listenFd_ = -1, controlFd_ = -1;
    std::vector<Flow> flows_;
    std::unordered_map<uint64_t, size_t> flowByClient_;
    uint64_t refusedClients_ = 0;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
    uint64_t order_ = 0;
};

struct Options {
    std::string listen = "127.0.0.1:0";
    HostPort server;
    std::string control;
    std::string seed;
    std::string upSpec, downSpec, bothSpec;
    std::string upstreamAddress = "127.0.0.1";
    std::string roamBase = "127.0.100.0";
    int maxClients = 1024;
    int maxHeld = 100000;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const ostrel::tools::Option table[] = {
        {"listen", &o.listen, "HOST:PORT", "where clients send (default 127.0.0.1:0, a free port)"},
        {"server", &o.server, "HOST:PORT", "the server (required)"},
        {"control", &o.control, "HOST:PORT", "control socket (UDP; default none)"},
        {"seed", &o.seed, "N", "seed of the random decisions (default from the clock; printed)"},
        {"up", &o.upSpec, "SPEC", "impairment client -> server (see the source's header)"},
        {"down", &o.downSpec, "SPEC", "impairment server -> client"},
        {"both", &o.bothSpec, "SPEC", "impairment of both directions (before --up/--down)"},
        {"upstream-address", &o.upstreamAddress, "A",
         "address the upstream sockets bind (default 127.0.0.1; 'client': the client's own)"},
        {"roam-base", &o.roamBase, "A", "addresses given by 'roam ... address' start after A (127.0.100.0)"},
        {"max-clients", &o.maxClients, "N", "client addresses relayed at most (default 1024)"},
        {"max-held", &o.maxHeld, "N", "datagrams held for their time at most (default 100000)"},
    };
    ostrel::tools::parseOptions("ostrel-impair", argc, argv, table);
    if (o.server.port == 0) ostrel::tools::badOptions("ostrel-impair", table, "--server is required");
    if (o.maxClients < 1 || o.maxHeld < 1) ostrel::tools::badOptions("ostrel-impair", table, "bounds must be >= 1");
    auto server = ostrel::tools::socketAddress(o.server);
    auto listen = bindAddress(o.listen);
    std::optional<sockaddr_in> control;
    if (!o.control.empty()) {
        control = bindAddress(o.control);
        if (!control) ostrel::tools::badOptions("ostrel-impair", table, "bad --control " + o.control);
    }
    const bool mirror = o.upstreamAddress == "client";
    const uint32_t upstream = mirror ? 0 : ostrel::tools::parseAddress(o.upstreamAddress);
    const uint32_t roamBase = ostrel::tools::parseAddress(o.roamBase);
    if (!server || !listen || (upstream == 0 && !mirror) || roamBase == 0)
        ostrel::tools::badOptions("ostrel-impair", table, "addresses must be dotted IPv4");

    uint64_t seed = 0;
    if (o.seed.empty()) {
        seed = std::random_device{}() ^ monoNs();
    } else {
        char* end = nullptr;
        seed = std::strtoull(o.seed.c_str(), &end, 10);
        if (*end != '\0') ostrel::tools::badOptions("ostrel-impair", table, "bad --seed " + o.seed);
    }

    Relay relay(seed, *server, upstream, roamBase, static_cast<size_t>(o.maxClients),
                static_cast<size_t>(o.maxHeld));
    for (auto [spec, dirs] : {std::pair{&o.bothSpec, 3}, std::pair{&o.upSpec, 1}, std::pair{&o.downSpec, 2}}) {
        if (spec->empty()) continue;
        std::string error;
        auto imp = parseSpec(*spec, error);
        if (!imp) ostrel::tools::badOptions("ostrel-impair", table, error);
        if (dirs & 1) relay.up().imp = *imp;
        if (dirs & 2) relay.down().imp = *imp;
    }
    if (!relay.open(*listen, control)) {
        std::fprintf(stderr, "ostrel-impair: cannot bind: %s\n", std::strerror(errno));
        return 1;
    }
    ostrel::tools::onStopSignals(onStop);
    std::printf("%s\n", relay.banner().c_str());
    std::fflush(stdout);
    relay.run();
    std::printf("%s\n", relay.statsJson().c_str());
    return 0;
}
