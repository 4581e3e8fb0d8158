// The UDP transport on loopback: receive workers with a socket each, the
// order of each source's datagrams, the shared port, and the wait that
// receive timestamps measure.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "net/udp_transport.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Records every datagram with the thread that handled it, and answers each
// with its own bytes from that thread.
class RecordingSink final : public DatagramSink {
public:
    struct Seen {
        uint16_t port;
        uint32_t number;
        std::thread::id thread;
        int64_t queuedNs;
    };
    explicit RecordingSink(UdpTransport& t) : t_(t) {}

    void onDatagram(const uint8_t* data, size_t len, const UdpAddr& from) override {
        const InDatagram d{data, len, from, 0};
        onBatch(std::span<const InDatagram>(&d, 1));
    }
    void onBatch(std::span<const InDatagram> batch) override {
        for (const InDatagram& d : batch) {
            uint32_t number = 0;
            std::memcpy(&number, d.data, std::min(d.len, sizeof number));
            t_.send(d.from, std::span<const uint8_t>(d.data, d.len));
            std::lock_guard lock(mu_);
            seen_.push_back(Seen{d.from.port, number, std::this_thread::get_id(), d.queuedNs});
        }
        cv_.notify_all();
    }
    std::vector<Seen> waitFor(size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
        return seen_;
    }

private:
    UdpTransport& t_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// A client socket on 127.0.0.1 with a receive time-out.
struct ClientSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ClientSocket() {
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa = UdpAddr{0x7f000001, 0}.toSockaddr();
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~ClientSocket() { ::close(fd); }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;
    void sendNumber(const UdpAddr& to, uint32_t n) const {
        sockaddr_in sa = to.toSockaddr();
        ::sendto(fd, &n, sizeof n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // The source port of the next datagram received; 0 on time-out.
    uint16_t receiveFrom() const {
        uint32_t n = 0;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (::recvfrom(fd, &n, sizeof n, 0, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
        return ntohs(sa.sin_port);
    }
};

struct RunningTransport {
    std::shared_ptr<test_support::CaptureHandler> capture = std::make_shared<test_support::CaptureHandler>();
    Logger log{capture};
    UdpTransport transport{log};
    RecordingSink sink{transport};
    std::thread runner;

    void start() {
        runner = std::thread([this] { transport.runReceiveWorkers(sink); });
    }
    ~RunningTransport() {
        if (runner.joinable()) {
            EXPECT_TRUE(transport.stopAndWait(5000ms));
            runner.join();
        }
    }
};

// With two workers, 32 sources sending 40 numbered datagrams each, all
// interleaved: both workers handle traffic, every source's datagrams are
// handled by one worker in the order they were sent, and the answers, sent
// on the worker's own socket, come from the server's one port.
TEST(UdpTransport, WorkersKeepEachSourceOnOneThreadInOrder) {
    RunningTransport rt;
    ASSERT_TRUE(rt.transport.open("127.0.0.1", 0, UdpOptions{.workers = 2}));
    ASSERT_EQ(rt.transport.workerCount(), 2u);
    rt.start();
    const UdpAddr server = rt.transport.boundAddr();
    constexpr int kSources = 32, kEach = 40;
    std::vector<std::unique_ptr<ClientSocket>> clients;
    for (int i = 0; i < kSources; ++i) clients.push_back(std::make_unique<ClientSocket>());
    for (uint32_t n = 0; n < kEach; ++n) {
        for (auto& c : clients) c->sendNumber(server, n);
    }
    const auto seen = rt.sink.waitFor(kSources * kEach);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kSources * kEach));

    std::map<uint16_t, std::vector<const RecordingSink::Seen*>> bySource;
    std::set<std::thread::id> threads;
    for (const auto& s : seen) {
        bySource[s.port].push_back(&s);
        threads.insert(s.thread);
    }
    EXPECT_EQ(threads.size(), 2u);
    for (const auto& [port, list] : bySource) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kEach)) << port;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->number, i) << "source port " << port;
            EXPECT_EQ(list[i]->thread, list[0]->thread) << "source port " << port;
        }
    }
    for (auto& c : clients) {
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(c->receiveFrom(), server.port);
    }
}

// A port that a running server holds is refused to a second one, whatever
// the number of workers of either: their sockets share the port only among
// themselves.
TEST(UdpTransport, AHeldPortIsRefused) {
    for (unsigned first : {1u, 2u}) {
        for (unsigned second : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << first << " then " << second << " workers");
            RunningTransport a;
            ASSERT_TRUE(a.transport.open("127.0.0.1", 0, UdpOptions{.workers = first}));
            RunningTransport b;
            auto st = b.transport.open("127.0.0.1", a.transport.boundAddr().port, UdpOptions{.workers = second});
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().text.find("bind: Address already in use"), std::string::npos) << st.error().text;
        }
    }
}

// With receive timestamps, datagrams that arrived before the workers ran
// report the time they waited; one read at once reports little.
TEST(UdpTransport, TimestampsMeasureTheWaitInTheReceiveQueue) {
    RunningTransport rt;
    ASSERT_TRUE(rt.transport.open("127.0.0.1", 0, UdpOptions{.workers = 1, .receiveTimestamps = true}));
    ClientSocket c;
    const UdpAddr server = rt.transport.boundAddr();
    // The kernel turns time-stamping on shortly after the first socket asks
    // for it (from a work queue), not at once.
    std::this_thread::sleep_for(50ms);
    for (uint32_t n = 0; n < 3; ++n) c.sendNumber(server, n);
    std::this_thread::sleep_for(100ms);
    rt.start();
    auto seen = rt.sink.waitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_GE(s.queuedNs, 90'000'000) << s.number;
    c.sendNumber(server, 3);
    seen = rt.sink.waitFor(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_GE(seen[3].queuedNs, 0);
    EXPECT_LT(seen[3].queuedNs, seen[0].queuedNs);
}

}  // namespace
}  // namespace ostrel
