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
#include "tools/support/options.h"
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

Options parseOptions(int argc, char** argv) {
    Options o;
    const ostrel::tools::Option table[] = {
        {"server", &o.server, "HOST:PORT", "server address (required)"},
        {"server-pid", &o.serverPid, "PID", "the server's pid, for its memory (required)"},
        {"members", &o.members, "N", "silent members in the room (default 30)"},
        {"rate", &o.rate, "R", "PHONE_CALLs per second (default 290; the server admits 300)"},
        {"duration", &o.duration, "T", "seconds of PHONE_CALLs (default 10)"},
        {"settle", &o.settle, "T", "seconds between the last join and the flood (default 1)"},
        {"after", &o.after, "T", "seconds after the flood until the last memory reading (default 2)"},
        {"room", &o.room, "NAME", "room name (default callflood)"},
        {"base", &o.base, "IP", "address of the first member, one more for each (default 127.0.40.1)"},
        {"json", &o.json, "", "print only a one-line JSON summary on stdout"},
    };
    ostrel::tools::parseOptions("ostrel-callflood", argc, argv, table);
    if (o.server.port == 0 || o.serverPid <= 0 || o.members < 1 || o.members > 1000 || !(o.rate > 0) ||
        !(o.duration > 0) || o.settle < 0 || o.after < 0) {
        ostrel::tools::badOptions("ostrel-callflood", table,
                                  "--server and --server-pid are required; a value is out of range");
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
    ostrel::tools::onStopSignals(onSignal);

    // Joins: the silent members first, the caller last.
    auto joinOne = [&](const std::string& name) -> std::unique_ptr<TestClient> {
        TestClient::Options co;
        co.bindHost = ostrel::tools::addressText(ip);
        ip = ostrel::tools::nextSourceAddress(ip);
        co.autoAck = true;
        co.repeat = std::chrono::milliseconds(500);
        co.timeout = std::chrono::milliseconds(10000);
        auto c = std::make_unique<TestClient>(opt.server.host, opt.server.port, co);
        const auto j = ostrel::tools::joinTimed(*c, ostrel::tools::JoinParams{name, opt.room, "", "", co.timeout});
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
        std::printf(
            "  server VmRSS: before %.1f MiB, peak %.1f MiB, end %.1f MiB, %.0f s later %.1f MiB; "
            "VmHWM %.1f MiB; growth to the peak %.1f MiB\n",
            before, mem.peakRssMb, end, opt.after, afterMb, hwm, growth);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(parseOptions(argc, argv)); }
