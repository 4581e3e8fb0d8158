/*
 * Binds the server's UDP sockets, reads them in batches on worker threads and sends through them.
 * open() must succeed before runReceiveWorkers(), which occupies the calling thread until stop()
 * and then closes the sockets. Each worker passes what it read to the sink, and replies sent from
 * inside that call leave on the worker's own socket, found through thread-local variables. Both
 * send paths hold a pass of the send gate for their whole length, which is what closeSending()
 * waits for.
 */
#include "net/udp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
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

constexpr size_t kRecvBatch = 64;
constexpr size_t kSendBatch = 64;

Result<UdpAddr> resolveUdp4(const std::string& host, int64_t port) {
    // Checked before the cast to 16 bits: 65536 would otherwise wrap to 0 and silently ask for a
    // port of the system's choice.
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
    // The address is copied out in host byte order before the list that sa points into is freed.
    // Only the first result is used.
    UdpAddr out{ntohl(sa->sin_addr.s_addr), static_cast<uint16_t>(port)};
    ::freeaddrinfo(res);
    return out;
}

// Per-thread message headers for sendBatch, made on a thread's first batch.
struct SendScratch {
    std::array<mmsghdr, kSendBatch> msgs{};
    std::array<iovec, kSendBatch> iovs{};
    std::array<sockaddr_in, kSendBatch> addrs{};
    // The headers point into this object's own arrays, so it must stay where it was built;
    // sendBatch keeps it behind a unique_ptr and fills in only the buffers and addresses.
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
    closeSockets();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void UdpTransport::closeSockets() {
    // Cleared before the descriptors are closed, so a thread that looks from here on gets -1 and
    // not a number the system may already have given to something else.
    fd_.store(-1);
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

namespace {

// The receive workers' thread, for sendFd(): a worker sends on its own socket.
thread_local const UdpTransport* tlsWorkerOf = nullptr;
// Means something only while tlsWorkerOf names the transport that asks.
thread_local int tlsWorkerFd = -1;

// Counts the CPUs this process may use, not those of the machine: pinned to 4 of 16 CPUs, it gets
// 4 workers. hardware_concurrency() may return 0, hence the minimum of one.
unsigned cpusInAffinityMask() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    unsigned count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                                     : std::thread::hardware_concurrency();
    return std::max(1u, count);
}

std::string bindError(const UdpAddr& addr, int err) {
    return "error while listening on UDP port: listen udp " + addr.toString() + ": bind: " + std::strerror(err);
}

// A socket bound to addr, with SO_REUSEPORT when shared; -1 and errno on failure.
int bindSocket(const UdpAddr& addr, bool shared, bool timestamps) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // close() can overwrite errno, which the caller turns into the error message, so it is saved
    // around the call.
    auto fail = [fd] {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    };
    int one = 1;
    // Must come before bind(), and every socket of the group needs it, or the second bind to the
    // port fails.
    if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail();
    sockaddr_in sa = addr.toSockaddr();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail();
    // Generous socket buffers absorb bursts of audio without drops.
    int bufSize = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    if (timestamps) ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return fd;
}

}  // namespace

Status UdpTransport::open(const std::string& host, int64_t port, const UdpOptions& options) {
    auto addr = resolveUdp4(host, port);
    if (!addr) return wrapError("error resolving address", addr.error());
    const unsigned workers = options.workers > 0 ? options.workers : cpusInAffinityMask();
    timestamps_ = options.receiveTimestamps;

    // The first socket is bound without SO_REUSEPORT, so that a port held by
    // another process (another server's sockets included) fails here as with
    // one worker. With several workers it then makes way for the group, which
    // binds the port it found (the one the system chose, for port 0).
    int first = bindSocket(*addr, false, timestamps_);
    if (first < 0) return makeError(bindError(*addr, errno));
    sockaddr_in sa{};
    socklen_t slen = sizeof sa;
    ::getsockname(first, reinterpret_cast<sockaddr*>(&sa), &slen);
    // With port 0 this holds the port the system picked, which the sockets of the group must then
    // bind.
    bound_ = UdpAddr::fromSockaddr(sa);
    std::vector<int> fds;
    if (workers == 1) {
        fds.push_back(first);
    } else {
        ::close(first);
        for (unsigned i = 0; i < workers; ++i) {
            int fd = bindSocket(bound_, true, timestamps_);
            if (fd < 0) {
                // Saved before the cleanup, whose close() calls may change errno. fds_ is still
                // untouched here, so after a failed open() sends find no socket.
                const int err = errno;
                for (int f : fds) ::close(f);
                return makeError(bindError(bound_, err));
            }
            fds.push_back(fd);
        }
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fds_ = std::move(fds);
    fd_ = fds_.front();
    return {};
}

void UdpTransport::receiveLoop(int fd, DatagramSink& sink) {
    constexpr size_t kControlBytes = CMSG_SPACE(sizeof(timespec));
    struct Batch {
        std::array<std::array<uint8_t, kMaxDatagram>, kRecvBatch> bufs;
        std::array<mmsghdr, kRecvBatch> msgs{};
        std::array<iovec, kRecvBatch> iovs{};
        std::array<sockaddr_in, kRecvBatch> addrs{};
        alignas(cmsghdr) std::array<std::array<uint8_t, kControlBytes>, kRecvBatch> control{};
        std::array<InDatagram, kRecvBatch> in{};
    };
    // From here on sendFd() gives this thread its own socket, for the replies the sink sends while
    // it handles a batch.
    tlsWorkerOf = this;
    tlsWorkerFd = fd;
    // One allocation serves the worker's whole life. The headers set up below point into it.
    auto b = std::make_unique<Batch>();
    for (size_t i = 0; i < kRecvBatch; ++i) {
        b->iovs[i] = {b->bufs[i].data(), kMaxDatagram};
        b->msgs[i].msg_hdr.msg_name = &b->addrs[i];
        b->msgs[i].msg_hdr.msg_iov = &b->iovs[i];
        b->msgs[i].msg_hdr.msg_iovlen = 1;
        if (timestamps_) b->msgs[i].msg_hdr.msg_control = b->control[i].data();
    }
    for (;;) {
        // recvmmsg overwrites both lengths with what it actually stored, so they are restored to
        // full capacity before each read.
        for (auto& m : b->msgs) {
            m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            if (timestamps_) m.msg_hdr.msg_controllen = kControlBytes;
        }
        // Waits for the first datagram, then takes whatever else is queued.
        int n = ::recvmmsg(fd, b->msgs.data(), kRecvBatch, MSG_WAITFORONE, nullptr);
        // Tested before n, because the shutdown that wakes the worker also makes recvmmsg return.
        // Datagrams read by that last call are not handled.
        if (stopping_.load(std::memory_order_relaxed)) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            log_.error("UDP read error", "error", std::string(std::strerror(errno)));
            continue;
        }
        timespec now{};
        // One reading serves the whole batch. It has to be the wall clock, since the kernel's
        // stamps are taken from it.
        if (timestamps_) ::clock_gettime(CLOCK_REALTIME, &now);
        for (int i = 0; i < n; ++i) {
            InDatagram& d = b->in[static_cast<size_t>(i)];
            d.data = b->bufs[static_cast<size_t>(i)].data();
            d.len = b->msgs[static_cast<size_t>(i)].msg_len;
            d.from = UdpAddr::fromSockaddr(b->addrs[static_cast<size_t>(i)]);
            // The entries are reused from batch to batch; without the reset, a datagram lacking a
            // stamp would keep the wait of an earlier one.
            d.queuedNs = 0;
            if (!timestamps_) continue;
            msghdr& h = b->msgs[static_cast<size_t>(i)].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec at{};
                // Copied out because the control data need not be aligned for a timespec.
                std::memcpy(&at, CMSG_DATA(c), sizeof at);
                // Seconds and nanoseconds are subtracted separately, and a negative nanosecond
                // part corrects itself: arrival at 10 s + 999,999,000 ns and reading at 11 s +
                // 1,000 ns give 1,000,000,000 - 999,998,000 = 2,000 ns.
                const int64_t waited = (static_cast<int64_t>(now.tv_sec) - at.tv_sec) * 1'000'000'000 +
                                       (static_cast<int64_t>(now.tv_nsec) - at.tv_nsec);
                // A step of the wall clock between arrival and read can make
                // the difference negative: such a datagram counts as fresh.
                d.queuedNs = std::max<int64_t>(0, waited);
            }
        }
        // The next read overwrites these buffers, so the sink must be done with the bytes, or have
        // copied them, when it returns.
        sink.onBatch(std::span<const InDatagram>(b->in.data(), static_cast<size_t>(n)));
    }
    // The first worker is the caller's thread and lives on after the loop; left set, its later
    // sends would use a closed descriptor.
    tlsWorkerOf = nullptr;
    tlsWorkerFd = -1;
}

void UdpTransport::runReceiveWorkers(DatagramSink& sink) {
    {
        std::lock_guard lock(workersMu_);
        workersRunning_ = true;
    }
    std::vector<std::thread> others;
    // Starts at 1 because the calling thread serves the first socket itself.
    for (size_t i = 1; i < fds_.size(); ++i) {
        others.emplace_back([this, fd = fds_[i], &sink] { receiveLoop(fd, sink); });
    }
    // stop() signals through wakeFd_; shutting the sockets' receive side down
    // wakes every worker blocked in recvmmsg.
    std::thread waker([this] {
        // The event is polled but never read, so it stays signalled: a stop() that comes before
        // this thread starts is still noticed.
        pollfd p{wakeFd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        for (int fd : fds_) ::shutdown(fd, SHUT_RD);
    });
    receiveLoop(fds_.front(), sink);
    for (auto& t : others) t.join();
    waker.join();
    // Only after all the joins: the workers read from these descriptors and the waker walks fds_
    // to shut them down.
    closeSockets();
    {
        // Cleared after the sockets are closed, and under the mutex, so that stopAndWait() can't
        // miss the change between its check and its wait.
        std::lock_guard lock(workersMu_);
        workersRunning_ = false;
    }
    workersDone_.notify_all();
}

int UdpTransport::sendFd() const {
    if (tlsWorkerOf == this) return tlsWorkerFd;
    return fd_.load(std::memory_order_relaxed);
}

bool UdpTransport::stopAndWait(std::chrono::milliseconds limit) {
    stop();
    std::unique_lock lock(workersMu_);
    // True at once when no workers are running. A worker calling this would wait for its own
    // return until the limit.
    return workersDone_.wait_for(lock, limit, [this] { return !workersRunning_; });
}

void UdpTransport::stop() {
    // Set before the wake-up, since a woken worker looks at this flag to tell a stop from an
    // ordinary read.
    stopping_.store(true);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

bool UdpTransport::send(const UdpAddr& to, std::span<const uint8_t> bytes) {
    SendGate::Pass pass(sendGate_);
    if (!pass) return false;
    const int fd = sendFd();
    if (fd < 0) return false;
    sockaddr_in sa = to.toSockaddr();
    // With MSG_DONTWAIT a full send buffer makes the call fail at once, so the datagram is
    // reported as not sent and the caller is not held up.
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(bytes.size());
}

void UdpTransport::sendBatch(std::span<OutDatagram> batch) {
    SendGate::Pass pass(sendGate_);
    if (!pass) return;
    const int fd = sendFd();
    if (fd < 0) return;
    // Kept per thread, so concurrent batches never share headers and no lock is needed.
    thread_local std::unique_ptr<SendScratch> scratch;
    if (!scratch) scratch = std::make_unique<SendScratch>();
    SendScratch& s = *scratch;
    // A batch of 150 goes out in groups of 64, 64 and 22.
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
        // If message 3 of 10 is refused, the first call returns 3 and off becomes 3; the second
        // fails on that message and off becomes 4; the third sends the remaining 6. An interrupted
        // call is repeated without skipping anything.
        while (off < n) {
            int sent =
                ::sendmmsg(fd, s.msgs.data() + off, static_cast<unsigned>(n - off), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                ++off;
                continue;
            }
            for (size_t i = off; i < off + static_cast<size_t>(sent); ++i) {
                // The kernel writes msg_len for the messages it took. Those it refused are not
                // visited here and keep the flag the caller passed in.
                batch[first + i].sent = s.msgs[i].msg_len == batch[first + i].len;
            }
            off += static_cast<size_t>(sent);
        }
    }
}

}  // namespace ostrel
