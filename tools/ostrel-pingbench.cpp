// ostrel-pingbench: drives the whole receive path with discovery PINGs from
// many source addresses (each address stays under the server's 300 datagrams
// per second) and reports answered PONGs per second and, given the server's
// pid, the server's CPU time per datagram.
//
//   ostrel-pingbench --server 127.0.0.1:7777 [--addresses 200] [--rate 280]
//                    [--duration 10] [--server-pid PID]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/wire_client.h"
#include "tools/support/proc_stat.h"

using namespace std::chrono;

// Two threads share the sockets: this one sends on them and the receiver thread counts the
// replies. The socket vector is filled before the thread starts and never changes afterwards, so
// only the stop flag and the answer counter need to be atomic.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 7777, addresses = 200, rate = 280, durationS = 10, pid = 0;
    // Options are read as name and value pairs, so a last name without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--server") {
            auto c = v.rfind(':');
            host = v.substr(0, c);
            port = std::stoi(v.substr(c + 1));
        } else if (k == "--addresses") addresses = std::stoi(v);
        else if (k == "--rate") rate = std::stoi(v);
        else if (k == "--duration") durationS = std::stoi(v);
        else if (k == "--server-pid") pid = std::stoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    std::vector<ostrel::client::UdpSocket> socks;
    for (int i = 0; i < addresses; ++i) {
        socks.emplace_back("127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250));
    }
    std::atomic<bool> stop{false};
    std::atomic<long long> answered{0};
    std::thread receiver([&] {
        std::vector<pollfd> pfds;
        for (auto& s : socks) pfds.push_back({s.fd(), POLLIN, 0});
        char buf[2048];
        while (!stop.load()) {
            // The 100 ms timeout lets the loop see the stop flag even when no replies arrive;
            // without it the join could hang.
            if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
            for (auto& p : pfds) {
                if (!(p.revents & POLLIN)) continue;
                while (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) answered.fetch_add(1);
            }
        }
    });
    const uint8_t ping[1] = {152};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);

    const uint64_t cpu0 = pid ? ostrel::tools::processCpuNs(pid).value_or(0) : 0;
    auto t0 = steady_clock::now();
    long long sent = 0;
    // Rounds of one PING per address, `rate` rounds per second.
    const auto period = nanoseconds(1000000000LL / rate);
    // Rounds follow absolute times, so a slow round does not shift the later ones: sleep_until
    // returns at once until the schedule is caught up. With 200 addresses and a rate of 280 the
    // target is 56000 PINGs per second.
    auto next = t0;
    while (steady_clock::now() - t0 < seconds(durationS)) {
        for (auto& s : socks) {
            if (::sendto(s.fd(), ping, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1) ++sent;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Leaves time for the last replies to arrive before counting ends; the same 0.3 s is taken off
    // the measured time below.
    std::this_thread::sleep_for(milliseconds(300));
    double secs = duration_cast<duration<double>>(steady_clock::now() - t0).count() - 0.3;
    const uint64_t cpu1 = pid ? ostrel::tools::processCpuNs(pid).value_or(0) : 0;
    stop = true;
    receiver.join();
    long long got = answered.load();
    std::printf("sent=%lld answered=%lld (%.1f%%) answered_per_s=%.0f", sent, got, sent ? 100.0 * got / sent : 0.0,
                got / secs);
    // A missing pid or a failed reading leaves 0 here, and the CPU figures are then left out. The
    // cost is divided by answered datagrams, not by sent ones.
    if (cpu0 > 0 && cpu1 > cpu0 && got > 0) {
        std::printf(" server_cpu_ns_per_datagram=%.0f server_cpu_pct=%.1f", double(cpu1 - cpu0) / double(got),
                    100.0 * double(cpu1 - cpu0) / (secs * 1e9));
    }
    std::printf("\n");
    return 0;
}
