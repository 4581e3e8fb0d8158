// ostrel-handshake-bench: how many complete handshakes a server performs per
// second, and what each costs it in CPU time.
//
// Many concurrent clients run the handshake over and over, as a real client
// does: CONNECTION_REQUEST, the clear ACK and JOIN_REQUEST_PENDING (signature
// checked when --verify), JOIN_REQUEST under the agreed key, and
// JOIN_ACCEPTED. Each client has its own non-blocking socket; the sockets are
// spread over 127.0.0.x source addresses and every address is paced below the
// server's limit of 300 datagrams per second, so no datagram is dropped by the
// rate limiter. One thread drives all clients with epoll.
//
// What follows JOIN_ACCEPTED is chosen with --finish:
//   none            nothing (default). The server keeps each entry and repeats
//                   JOIN_ACCEPTED after 3 s; with --warmup + --duration below
//                   3 s no repeat falls into the measured window, so the
//                   figure is the handshake alone.
//   ack             the clear ACK that ends the handshake. The server then
//                   admits the client into a room of its own (bench-<uid>),
//                   which is measured too.
//   ack-disconnect  the ACK, then DISCONNECT under the session key.
// Without departures on the server, every acknowledged handshake keeps its
// UID: one server run serves at most 65535 of them (--max-handshakes).
//
// Given --server-pid, the server's CPU time (utime + stime from
// /proc/<pid>/stat) over the measured window is divided by the handshakes
// completed in it.
#include <fcntl.h>
#include <getopt.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/wire_client.h"
#include "tools/support/proc_stat.h"

namespace {

using namespace ostrel::client;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

// First nonce bytes of everything this tool seals. The server's nonces begin
// with zero bytes or the hex text of a UUID; bytes with the high bit set keep
// the two directions of one session key from ever meeting on a nonce.
constexpr std::string_view kNonceLabel("\xC8\x53\x42\x4E", 4);

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 7777;
    int clients = 256;
    int addresses = 64;
    int firstAddress = 2;           // 127.0.0.<firstAddress> ...
    double perAddressRate = 270.0;  // datagrams per second and address
    double duration = 2.0;
    double warmup = 0.5;
    double timeout = 5.0;
    long maxHandshakes = 60000;
    int serverPid = 0;
    std::string serverPassword;
    bool verify = false;
    std::string finish = "none";  // none | ack | ack-disconnect
};

[[noreturn]] void usage(int code) {
    std::fprintf(code == 0 ? stdout : stderr,
                 "usage: ostrel-handshake-bench [options]\n"
                 "  --server HOST:PORT       server address (default 127.0.0.1:7777)\n"
                 "  --clients N              concurrent clients (default 256)\n"
                 "  --addresses K            source addresses 127.0.0.2 ... (default 64, at most 250)\n"
                 "  --per-address-rate R     datagrams per second and address (default 270; server limit 300)\n"
                 "  --duration S             measured seconds (default 2)\n"
                 "  --warmup S               unmeasured seconds before (default 0.5)\n"
                 "  --timeout S              give a handshake up after S seconds (default 5)\n"
                 "  --max-handshakes N       stop after N completed handshakes (default 60000)\n"
                 "  --server-pid PID         report the server's CPU time per handshake\n"
                 "  --server-password PW     send this server password in JOIN_REQUEST\n"
                 "  --verify                 check the signature of JOIN_REQUEST_PENDING\n"
                 "  --finish MODE            after JOIN_ACCEPTED: none (default), ack, ack-disconnect\n");
    std::exit(code);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    static const option longOpts[] = {
        {"server", required_argument, nullptr, 's'},
        {"clients", required_argument, nullptr, 'c'},
        {"addresses", required_argument, nullptr, 'a'},
        {"per-address-rate", required_argument, nullptr, 'r'},
        {"duration", required_argument, nullptr, 'd'},
        {"warmup", required_argument, nullptr, 'w'},
        {"timeout", required_argument, nullptr, 't'},
        {"max-handshakes", required_argument, nullptr, 'm'},
        {"server-pid", required_argument, nullptr, 'p'},
        {"server-password", required_argument, nullptr, 'P'},
        {"verify", no_argument, nullptr, 'v'},
        {"finish", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (ch) {
            case 's': {
                std::string s = optarg;
                auto colon = s.rfind(':');
                if (colon == std::string::npos) usage(2);
                o.host = s.substr(0, colon);
                o.port = static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1));
                break;
            }
            case 'c': o.clients = std::atoi(optarg); break;
            case 'a': o.addresses = std::atoi(optarg); break;
            case 'r': o.perAddressRate = std::atof(optarg); break;
            case 'd': o.duration = std::atof(optarg); break;
            case 'w': o.warmup = std::atof(optarg); break;
            case 't': o.timeout = std::atof(optarg); break;
            case 'm': o.maxHandshakes = std::atol(optarg); break;
            case 'p': o.serverPid = std::atoi(optarg); break;
            case 'P': o.serverPassword = optarg; break;
            case 'v': o.verify = true; break;
            case 'f': o.finish = optarg; break;
            case 'h': usage(0);
            default: usage(2);
        }
    }
    if (o.clients < 1 || o.addresses < 1 || o.firstAddress + o.addresses > 255 || o.perAddressRate <= 0 ||
        o.duration <= 0 || o.warmup < 0 || o.timeout <= 0 ||
        (o.finish != "ack" && o.finish != "ack-disconnect" && o.finish != "none")) {
        usage(2);
    }
    return o;
}

// This process's own CPU time (user + system) in microseconds.
double selfCpuUs() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

// Paces one source address: a token per datagram, refilled at the given rate.
struct AddressPacer {
    double tokens = 0;
    Clock::time_point last = Clock::now();
    bool take(double n, double rate, Clock::time_point now) {
        tokens = std::min(rate * 0.05 + n, tokens + rate * std::chrono::duration<double>(now - last).count());
        last = now;
        if (tokens < n) return false;
        tokens -= n;
        return true;
    }
};

enum class Stage { Idle, WaitPending, WaitAccepted };

struct BenchClient {
    std::unique_ptr<UdpSocket> sock;
    int address = 0;
    Stage stage = Stage::Idle;
    EphemeralKeys eph;
    std::string connectTx;
    std::string joinTx;
    std::optional<PendingJoin> pending;
    ClientSession session;
    Clock::time_point started;
    long serial = 0;
};

class Bench {
public:
    explicit Bench(Options o) : opt_(std::move(o)) {}

    int run() {
        rlimit rl{static_cast<rlim_t>(opt_.clients + 256), static_cast<rlim_t>(opt_.clients + 256)};
        ::setrlimit(RLIMIT_NOFILE, &rl);
        if (opt_.verify && !learnIdentity()) {
            std::fprintf(stderr, "no STALE_PROBE from the server: cannot learn its identity key\n");
            return 1;
        }
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        pacers_.resize(static_cast<size_t>(opt_.addresses));
        clients_.resize(static_cast<size_t>(opt_.clients));
        for (int i = 0; i < opt_.clients; ++i) {
            BenchClient& c = clients_[static_cast<size_t>(i)];
            c.address = i % opt_.addresses;
            c.sock = std::make_unique<UdpSocket>("127.0.0." + std::to_string(opt_.firstAddress + c.address));
            ::fcntl(c.sock->fd(), F_SETFL, ::fcntl(c.sock->fd(), F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<uint32_t>(i);
            ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.sock->fd(), &ev);
        }

        const auto begin = Clock::now();
        const auto measureFrom = begin + toDuration(opt_.warmup);
        const auto measureTo = measureFrom + toDuration(opt_.duration);
        bool measuring = false;
        std::optional<uint64_t> cpuStart;
        double selfStartUs = 0;
        std::vector<epoll_event> events(256);
        for (;;) {
            const auto now = Clock::now();
            if (!measuring && now >= measureFrom) {
                measuring = true;
                measured_ = 0;
                latenciesUs_.clear();
                refused_ = timedOut_ = 0;
                if (opt_.serverPid > 0) cpuStart = ostrel::tools::processCpuTicks(opt_.serverPid);
                selfStartUs = selfCpuUs();
                windowStart_ = now;
            }
            if (now >= measureTo || total_ >= opt_.maxHandshakes) break;
            startIdleClients(now);
            expire(now);
            int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 1);
            for (int i = 0; i < n; ++i) drain(clients_[events[static_cast<size_t>(i)].data.u32]);
        }
        const auto windowEnd = Clock::now();
        std::optional<uint64_t> cpuEnd;
        if (opt_.serverPid > 0) cpuEnd = ostrel::tools::processCpuTicks(opt_.serverPid);
        const double selfUs = selfCpuUs() - selfStartUs;

        const double secs = std::chrono::duration<double>(windowEnd - windowStart_).count();
        std::printf("handshakes:           %ld in %.2f s%s\n", measured_, secs,
                    total_ >= opt_.maxHandshakes ? " (stopped at --max-handshakes)" : "");
        std::printf("handshakes/s:         %.0f\n", measuring && secs > 0 ? measured_ / secs : 0.0);
        if (!latenciesUs_.empty()) {
            std::sort(latenciesUs_.begin(), latenciesUs_.end());
            auto pct = [&](double q) {
                return latenciesUs_[std::min(latenciesUs_.size() - 1, static_cast<size_t>(q * latenciesUs_.size()))];
            };
            std::printf("latency ms:           p50 %.2f  p99 %.2f  max %.2f\n", pct(0.50) / 1000.0,
                        pct(0.99) / 1000.0, latenciesUs_.back() / 1000.0);
        }
        std::printf("refused / timed out:  %ld / %ld\n", refused_, timedOut_);
        if (cpuStart && cpuEnd && measured_ > 0) {
            const double cpuUs =
                static_cast<double>(*cpuEnd - *cpuStart) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
            std::printf("server CPU:           %.0f ms (%.0f%% of one core)\n", cpuUs / 1000.0, cpuUs / 1e4 / secs);
            std::printf("server CPU-us/handshake: %.1f\n", cpuUs / static_cast<double>(measured_));
        } else if (opt_.serverPid > 0) {
            std::printf("server CPU:           unavailable\n");
        }
        if (measured_ > 0) {
            std::printf("bench CPU-us/handshake:  %.1f (this tool, for comparison)\n",
                        selfUs / static_cast<double>(measured_));
        }
        return measured_ > 0 ? 0 : 1;
    }

private:
    static Clock::duration toDuration(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }

    bool learnIdentity() {
        UdpSocket s("127.0.0.1");
        Bytes probe(3 + 12 + 9 + 16, 0);
        probe[0] = ptype::Encrypted;
        probe[1] = 0xff;
        probe[2] = 0xfe;
        s.send(opt_.host, opt_.port, probe);
        auto d = s.recv(std::chrono::milliseconds(3000));
        if (!d) return false;
        auto c = parseClear(d->bytes);
        if (!c || c->type != ptype::StaleProbe) return false;
        auto j = parseJson(c->payload);
        if (!j || !(*j)["new_identity"].is_string()) return false;
        auto key = base64Decode((*j)["new_identity"].get<std::string>());
        if (!key || key->size() != 32) return false;
        std::copy(key->begin(), key->end(), identity_.begin());
        return true;
    }

    // Datagrams one handshake sends: CONNECTION_REQUEST, JOIN_REQUEST and what --finish adds.
    double datagramsPerHandshake() const { return opt_.finish == "none" ? 2 : opt_.finish == "ack" ? 3 : 4; }

    void startIdleClients(Clock::time_point now) {
        for (auto& c : clients_) {
            if (c.stage != Stage::Idle) continue;
            if (total_ + inFlight_ >= opt_.maxHandshakes) return;
            // The whole handshake's datagrams are reserved at its start.
            if (!pacers_[static_cast<size_t>(c.address)].take(datagramsPerHandshake(), opt_.perAddressRate, now)) {
                continue;
            }
            c.eph = EphemeralKeys::generate();
            c.connectTx = randomUuid();
            c.pending.reset();
            c.started = now;
            c.stage = Stage::WaitPending;
            ++inFlight_;
            c.sock->send(
                opt_.host, opt_.port,
                clearDatagram(ptype::ConnectionRequest, connectionRequestPayload(c.connectTx, c.eph.publicKey)));
        }
    }

    void finish(BenchClient& c, bool ok) {
        c.stage = Stage::Idle;
        --inFlight_;
        if (!ok) return;
        ++total_;
        if (Clock::now() >= windowStart_ && windowStart_ != Clock::time_point{}) {
            ++measured_;
            latenciesUs_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.started).count());
        }
    }

    void expire(Clock::time_point now) {
        if (now - lastExpiry_ < std::chrono::milliseconds(100)) return;
        lastExpiry_ = now;
        const auto limit = toDuration(opt_.timeout);
        for (auto& c : clients_) {
            if (c.stage != Stage::Idle && now - c.started > limit) {
                ++timedOut_;
                finish(c, false);
            }
        }
    }

    void drain(BenchClient& c) {
        uint8_t buf[2048];
        for (;;) {
            ssize_t n = ::recv(c.sock->fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            handle(c, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        }
    }

    void handle(BenchClient& c, std::span<const uint8_t> d) {
        if (d.empty()) return;
        if (c.stage == Stage::WaitPending) {
            if (d[0] == ptype::ForceDisconnect) {
                ++refused_;
                finish(c, false);
                return;
            }
            if (d[0] != ptype::JoinRequestPending) return;  // the clear ACK comes first; nothing to do with it
            auto j = parseJson(d.subspan(1));
            if (!j) return;
            auto p = parseJoinRequestPending(*j);
            if (!p || p->prevTransactionId != c.connectTx) return;
            if (opt_.verify && !verifyPendingSignature(*p, c.eph.publicKey, identity_)) {
                std::fprintf(stderr, "signature of JOIN_REQUEST_PENDING does not verify\n");
                std::exit(1);
            }
            c.pending = std::move(p);
            c.session = ClientSession(x25519(c.eph.secretKey, c.pending->serverEphKey), c.pending->uid);
            JoinRequestFields f;
            f.uid = c.pending->uid;
            f.username = "bench" + std::to_string(c.pending->uid);
            f.roomName = "bench-" + std::to_string(c.pending->uid);
            f.transactionId = randomUuid();
            f.handshakeSessionId = c.pending->handshakeSessionId;
            f.protocol = 6;
            f.serverPassword = opt_.serverPassword;
            c.joinTx = f.transactionId;
            c.stage = Stage::WaitAccepted;
            c.sock->send(opt_.host, opt_.port,
                         c.session.sealJson(ptype::JoinRequest, joinRequestPayload(f), kNonceLabel));
            return;
        }
        if (c.stage != Stage::WaitAccepted || d[0] != ptype::Encrypted) return;
        auto o = c.session.open(d);
        if (!o) return;
        if (o->type == ptype::InvalidPassword || o->type == ptype::ForceDisconnect) {
            ++refused_;
            finish(c, false);
            return;
        }
        if (o->type != ptype::JoinAccepted) return;
        if (opt_.finish != "none") {
            c.sock->send(opt_.host, opt_.port, clearDatagram(ptype::Ack, ackPayload(c.joinTx)));
        }
        if (opt_.finish == "ack-disconnect") {
            c.sock->send(opt_.host, opt_.port, c.session.seal(ptype::Disconnect, {}, kNonceLabel));
        }
        finish(c, true);
    }

    Options opt_;
    int epfd_ = -1;
    Key32 identity_{};
    std::vector<AddressPacer> pacers_;
    std::vector<BenchClient> clients_;
    long total_ = 0, inFlight_ = 0, measured_ = 0, refused_ = 0, timedOut_ = 0;
    std::vector<double> latenciesUs_;
    Clock::time_point windowStart_{};
    Clock::time_point lastExpiry_{};
};

}  // namespace

int main(int argc, char** argv) {
    Options o = parseOptions(argc, argv);
    std::printf("server %s:%u, %d clients over %d addresses (%.0f datagrams/s each), finish=%s%s%s\n",
                o.host.c_str(), o.port, o.clients, o.addresses, o.perAddressRate, o.finish.c_str(),
                o.serverPassword.empty() ? "" : ", with server password", o.verify ? ", signatures verified" : "");
    return Bench(std::move(o)).run();
}
