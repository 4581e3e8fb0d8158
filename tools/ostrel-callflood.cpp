// ostrel-callflood: one member repeating PHONE_CALL at its full rate in a room
// of silent members, and the server's resident memory meanwhile.
//
//   ostrel-callflood --server HOST:PORT --server-pid PID [--members 30]
//                    [--rate 290] [--duration 10] [--json]
//
// --members clients join one room (one source address each, full join up to
// LIST_SYNC_OK) and then fall silent: their sockets are never read again, so
// they acknowledge nothing the server sends them from then on. One more member
// joins and sends PHONE_CALL under its session key --rate times a second for
// --duration seconds (the server gives a member 300 datagrams a second),
// acknowledging whatever reliable packet reaches it and counting the server's
// ACKs of its requests.
//
// The server's VmRSS is read from /proc/<pid>/status before the flood, every
// 100 ms during it, at its end and --after seconds later; VmHWM at the end.
#include <getopt.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/test_client.h"
#include "tools/support/cli.h"
#include "tools/support/member_join.h"
#include "tools/support/proc_stat.h"

namespace {

using namespace ostrel::client;
using ostrel::tools::monoNs;

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

struct Options {
    ostrel::tools::HostPort server;
    int serverPid = 0;
    int members = 30;
    double rate = 290.0;
    double duration = 10.0;
    double settle = 1.0;
    double after = 2.0;
    std::string room = "callflood";
    std::string base = "127.0.40.1";
    bool json = false;
};

[[noreturn]] void usage(int code) {
    std::fprintf(code == 0 ? stdout : stderr,
                 "usage: ostrel-callflood --server HOST:PORT --server-pid PID [options]\n"
                 "  --server HOST:PORT   server address (required)\n"
                 "  --server-pid PID     the server's pid, for its memory (required)\n"
                 "  --members N          silent members in the room (default 30)\n"
                 "  --rate R             PHONE_CALLs per second (default 290; the server admits 300)\n"
                 "  --duration T         seconds of PHONE_CALLs (default 10)\n"
                 "  --settle T           seconds between the last join and the flood (default 1)\n"
                 "  --after T            seconds after the flood until the last memory reading (default 2)\n"
                 "  --room NAME          room name (default callflood)\n"
                 "  --base IP            address of the first member, one more for each (default 127.0.40.1)\n"
                 "  --json               print only a one-line JSON summary on stdout\n");
    std::exit(code);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    enum { kServer = 1000, kPid, kMembers, kRate, kDuration, kSettle, kAfter, kRoom, kBase, kJson, kHelp };
    static const option longOpts[] = {{"server", required_argument, nullptr, kServer},
                                      {"server-pid", required_argument, nullptr, kPid},
                                      {"members", required_argument, nullptr, kMembers},
                                      {"rate", required_argument, nullptr, kRate},
                                      {"duration", required_argument, nullptr, kDuration},
                                      {"settle", required_argument, nullptr, kSettle},
                                      {"after", required_argument, nullptr, kAfter},
                                      {"room", required_argument, nullptr, kRoom},
                                      {"base", required_argument, nullptr, kBase},
                                      {"json", no_argument, nullptr, kJson},
                                      {"help", no_argument, nullptr, kHelp},
                                      {nullptr, 0, nullptr, 0}};
    bool haveServer = false;
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
            case kServer: {
                auto hp = ostrel::tools::parseHostPort(optarg);
                if (!hp) usage(2);
                o.server = *hp;
                haveServer = true;
                break;
            }
            case kPid: o.serverPid = std::atoi(optarg); break;
            case kMembers: o.members = std::atoi(optarg); break;
            case kRate: o.rate = std::atof(optarg); break;
            case kDuration: o.duration = std::atof(optarg); break;
            case kSettle: o.settle = std::atof(optarg); break;
            case kAfter: o.after = std::atof(optarg); break;
            case kRoom: o.room = optarg; break;
            case kBase: o.base = optarg; break;
            case kJson: o.json = true; break;
            case kHelp: usage(0);
            default: usage(2);
        }
    }
    if (!haveServer || o.serverPid <= 0 || o.members < 1 || o.members > 1000 || !(o.rate > 0) ||
        !(o.duration > 0) || o.settle < 0 || o.after < 0) {
        usage(2);
    }
    return o;
}

// The server's memory in MiB as read now; the run stops when it is gone.
struct MemoryWatch {
    int pid;
    double peakRssMb = 0;
    bool lost = false;
    double readRssMb() {
        auto m = ostrel::tools::processMemory(pid);
        if (!m) {
            lost = true;
            return 0;
        }
        const double mb = static_cast<double>(m->rssKb) / 1024.0;
        peakRssMb = std::max(peakRssMb, mb);
        return mb;
    }
    double readHwmMb() {
        auto m = ostrel::tools::processMemory(pid);
        return m ? static_cast<double>(m->hwmKb) / 1024.0 : 0;
    }
};

int run(const Options& opt) {
    if (sodium_init() < 0) return 1;
    uint32_t ip = ostrel::tools::parseAddress(opt.base);
    if (ip == 0) {
        std::fprintf(stderr, "ostrel-callflood: bad --base\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    // Joins: the silent members first, the caller last.
    auto joinOne = [&](const std::string& name) -> std::unique_ptr<TestClient> {
        TestClient::Options co;
        co.bindHost = ostrel::tools::addressText(ip);
        ip = ostrel::tools::nextSourceAddress(ip);
        co.autoAck = true;
        co.repeat = std::chrono::milliseconds(500);
        co.timeout = std::chrono::milliseconds(10000);
        auto c = std::make_unique<TestClient>(opt.server.host, opt.server.port, co);
        const auto j = ostrel::tools::joinTimed(*c, ostrel::tools::JoinSpec{name, opt.room, "", "", co.timeout});
        if (!j.listed) {
            std::fprintf(stderr, "ostrel-callflood: %s could not join: %s\n", name.c_str(), j.error.c_str());
            return nullptr;
        }
        return c;
    };
    std::vector<std::unique_ptr<TestClient>> silent;
    for (int i = 0; i < opt.members && !gStop; ++i) {
        silent.push_back(joinOne("silent-" + std::to_string(i)));
        if (!silent.back()) return 1;
    }
    auto caller = joinOne("caller");
    if (!caller) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.settle));

    MemoryWatch mem{opt.serverPid};
    const double before = mem.readRssMb();
    mem.peakRssMb = before;

    // The flood: PHONE_CALLs on an absolute schedule, replies read in between.
    uint64_t sent = 0, sendErrors = 0, acks = 0, other = 0;
    const uint64_t t0 = monoNs();
    const uint64_t tEnd = t0 + static_cast<uint64_t>(opt.duration * 1e9);
    const uint64_t periodNs = static_cast<uint64_t>(1e9 / opt.rate);
    uint64_t nextRead = t0;
    for (uint64_t now = t0; now < tEnd && !gStop && !mem.lost; now = monoNs()) {
        const uint64_t due = (now - t0) / periodNs + 1;
        while (sent < due) {
            nlohmann::ordered_json p;
            p["transactionId"] = randomUuid();
            p["username"] = "caller";
            if (!caller->sendEncrypted(ptype::PhoneCall, p)) ++sendErrors;
            ++sent;
        }
        while (auto pkt = caller->recvPacket(std::chrono::milliseconds(0))) {
            if (pkt->encrypted && pkt->type == ptype::Ack) {
                ++acks;
            } else {
                ++other;
            }
        }
        if (now >= nextRead) {
            mem.readRssMb();
            nextRead = now + 100000000ull;
        }
        const uint64_t next = t0 + sent * periodNs;
        const uint64_t after = monoNs();
        if (next > after) std::this_thread::sleep_for(std::chrono::nanoseconds(next - after));
    }
    const double sendS = static_cast<double>(monoNs() - t0) / 1e9;
    const double end = mem.readRssMb();
    // Late replies, then the reading after the pause.
    const uint64_t tAfter = monoNs() + static_cast<uint64_t>(opt.after * 1e9);
    while (!gStop && monoNs() < tAfter) {
        if (auto pkt = caller->recvPacket(std::chrono::milliseconds(100))) {
            if (pkt->encrypted && pkt->type == ptype::Ack) {
                ++acks;
            } else {
                ++other;
            }
        }
        mem.readRssMb();
    }
    const double afterMb = mem.readRssMb();
    const double hwm = mem.readHwmMb();
    caller->sendEncryptedRaw(ptype::Disconnect);
    for (auto& s : silent) s->sendEncryptedRaw(ptype::Disconnect);
    if (mem.lost) {
        std::fprintf(stderr, "ostrel-callflood: the server's /proc/%d/status went away\n", opt.serverPid);
        return 1;
    }

    const double growth = mem.peakRssMb - before;
    if (opt.json) {
        std::printf("{\"members\":%d,\"rate\":%.1f,\"send_s\":%.3f,\"sent\":%" PRIu64 ",\"send_errors\":%" PRIu64
                    ",\"acks\":%" PRIu64 ",\"other_replies\":%" PRIu64
                    ",\"rss_before_mb\":%.1f,\"rss_peak_mb\":%.1f,\"rss_end_mb\":%.1f,\"rss_after_mb\":%.1f,"
                    "\"hwm_mb\":%.1f,\"growth_mb\":%.1f}\n",
                    opt.members, opt.rate, sendS, sent, sendErrors, acks, other, before, mem.peakRssMb, end, afterMb,
                    hwm, growth);
    } else {
        std::printf("ostrel-callflood: %d silent members, PHONE_CALL at %.0f/s for %.2f s\n", opt.members, opt.rate,
                    sendS);
        std::printf("  PHONE_CALL sent %" PRIu64 " (send errors %" PRIu64 "), ACKs received %" PRIu64
                    ", other replies %" PRIu64 "\n",
                    sent, sendErrors, acks, other);
        std::printf("  server VmRSS: before %.1f MiB, peak %.1f MiB, end %.1f MiB, %.0f s later %.1f MiB; "
                    "VmHWM %.1f MiB; growth to the peak %.1f MiB\n",
                    before, mem.peakRssMb, end, opt.after, afterMb, hwm, growth);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(parseOptions(argc, argv)); }
