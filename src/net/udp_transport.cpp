#include "net/udp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/datagram.h"

namespace ostrel {

namespace {

constexpr size_t kRecvBatch = 32;
constexpr size_t kSendBatch = 64;

Result<UdpAddr> resolveUdp4(const std::string& host, int64_t port) {
    if (port < 0 || port > 65535) return makeError("invalid port " + std::to_string(port));
    if (host.empty()) return UdpAddr{0, static_cast<uint16_t>(port)};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        return makeError("lookup " + host + ": " + (rc != 0 ? gai_strerror(rc) : "no address"));
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    UdpAddr out{ntohl(sa->sin_addr.s_addr), static_cast<uint16_t>(port)};
    ::freeaddrinfo(res);
    return out;
}

// Per-thread message headers for sendBatch, made on a thread's first batch.
struct SendScratch {
    std::array<mmsghdr, kSendBatch> msgs{};
    std::array<iovec, kSendBatch> iovs{};
    std::array<sockaddr_in, kSendBatch> addrs{};
    SendScratch() {
        for (size_t i = 0; i < kSendBatch; ++i) {
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

}  // namespace

UdpTransport::~UdpTransport() {
    if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status UdpTransport::open(const std::string& host, int64_t port) {
    auto addr = resolveUdp4(host, port);
    if (!addr) return wrapError("error resolving address", addr.error());

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return makeError(std::string("error while listening on UDP port: ") + std::strerror(errno));
    sockaddr_in sa = addr->toSockaddr();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return makeError("error while listening on UDP port: listen udp " + addr->toString() + ": bind: " + err);
    }
    // Generous socket buffers absorb bursts of audio without drops.
    int bufSize = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    socklen_t slen = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &slen);
    bound_ = UdpAddr::fromSockaddr(sa);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fd_ = fd;
    return {};
}

void UdpTransport::runReceiveWorkers(DatagramSink& sink) {
    struct Batch {
        std::array<std::array<uint8_t, kMaxDatagram>, kRecvBatch> bufs;
        std::array<mmsghdr, kRecvBatch> msgs{};
        std::array<iovec, kRecvBatch> iovs{};
        std::array<sockaddr_in, kRecvBatch> addrs{};
    };
    const int fd = fd_.load();
    {
        std::lock_guard lock(workersMu_);
        workersRunning_ = true;
    }
    auto worker = [this, fd, &sink] {
        auto b = std::make_unique<Batch>();
        for (size_t i = 0; i < kRecvBatch; ++i) {
            b->iovs[i] = {b->bufs[i].data(), kMaxDatagram};
            b->msgs[i].msg_hdr.msg_name = &b->addrs[i];
            b->msgs[i].msg_hdr.msg_iov = &b->iovs[i];
            b->msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            for (auto& m : b->msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            // Waits for the first datagram, then takes whatever else is queued.
            int n = ::recvmmsg(fd, b->msgs.data(), kRecvBatch, MSG_WAITFORONE, nullptr);
            if (stopping_.load()) return;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                log_.error("UDP read error", "error", std::string(std::strerror(errno)));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                sink.onDatagram(b->bufs[i].data(), b->msgs[i].msg_len, UdpAddr::fromSockaddr(b->addrs[i]));
            }
        }
    };

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    unsigned count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                                     : std::thread::hardware_concurrency();
    count = std::max(1u, count);
    std::vector<std::thread> others;
    for (unsigned i = 1; i < count; ++i) others.emplace_back(worker);
    // stop() signals through wakeFd_; shutting the socket's receive side down
    // wakes every worker blocked in recvmmsg.
    std::thread waker([this, fd] {
        pollfd p{wakeFd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::shutdown(fd, SHUT_RD);
    });
    worker();
    for (auto& t : others) t.join();
    waker.join();
    if (int closing = fd_.exchange(-1); closing >= 0) ::close(closing);
    {
        std::lock_guard lock(workersMu_);
        workersRunning_ = false;
    }
    workersDone_.notify_all();
}

bool UdpTransport::stopAndWait(std::chrono::milliseconds limit) {
    stop();
    std::unique_lock lock(workersMu_);
    return workersDone_.wait_for(lock, limit, [this] { return !workersRunning_; });
}

void UdpTransport::stop() {
    stopping_.store(true);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

bool UdpTransport::send(const UdpAddr& to, std::span<const uint8_t> bytes) {
    SendGate::Pass pass(sendGate_);
    if (!pass) return false;
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return false;
    sockaddr_in sa = to.toSockaddr();
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(bytes.size());
}

void UdpTransport::sendBatch(std::span<OutDatagram> batch) {
    SendGate::Pass pass(sendGate_);
    if (!pass) return;
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return;
    thread_local std::unique_ptr<SendScratch> scratch;
    if (!scratch) scratch = std::make_unique<SendScratch>();
    SendScratch& s = *scratch;
    for (size_t first = 0; first < batch.size(); first += kSendBatch) {
        const size_t n = std::min(kSendBatch, batch.size() - first);
        for (size_t i = 0; i < n; ++i) {
            const OutDatagram& d = batch[first + i];
            s.iovs[i].iov_base = const_cast<uint8_t*>(d.data);
            s.iovs[i].iov_len = d.len;
            s.addrs[i] = d.to.toSockaddr();
        }
        // sendmmsg stops at the first message the socket refuses; that one is
        // skipped and the rest are sent.
        size_t off = 0;
        while (off < n) {
            int sent =
                ::sendmmsg(fd, s.msgs.data() + off, static_cast<unsigned>(n - off), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                ++off;
                continue;
            }
            for (size_t i = off; i < off + static_cast<size_t>(sent); ++i) {
                batch[first + i].sent = s.msgs[i].msg_len == batch[first + i].len;
            }
            off += static_cast<size_t>(sent);
        }
    }
}

}  // namespace ostrel
