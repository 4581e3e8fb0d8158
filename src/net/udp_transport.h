#pragma once
// The server's UDP sockets: binding, the receive workers and batched sends.
//
// Receive workers: one per CPU the process may run on, or as many as the
// relay.workers setting says. With one worker there is one socket. With more,
// every worker has a socket of its own, all bound to the server's port with
// SO_REUSEPORT: the kernel spreads arriving datagrams over the sockets by a
// hash of their source address and port, so all datagrams of one member land
// on one worker and are handled in the order they arrived, and no two workers
// contend for one receive queue. Each worker blocks in recvmmsg
// (MSG_WAITFORONE, up to 64 datagrams) on its socket and hands the batch to
// the sink itself, straight from its own buffers, then reads again. Handlers
// never block. Handing every datagram to other threads instead (a post, a copy
// and a wake-up per datagram) measured more than the audio relay's own work.
//
// Sends: a worker sends on its own socket; any other thread on the first one.
// All of them are bound to the same address and port, so a client sees one
// source whichever socket a datagram left from.
//
// Receive timestamps: with receiveTimestamps, every datagram carries the
// kernel's time of arrival (SO_TIMESTAMPNS) and the sink learns how long it
// waited in the receive queue (InDatagram::queuedNs).
//
// Shutdown: closeSending() closes the send gate (net/send_gate.h); stop()
// wakes the workers by shutting the sockets' receive side down; when the last
// worker has left, the sockets are closed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "logging/logger.h"
#include "net/send_gate.h"
#include "net/transport.h"

namespace ostrel {

struct UdpOptions {
    // Receive workers (and sockets); 0: one per CPU of the process's affinity mask.
    unsigned workers = 0;
    // Measure each datagram's wait in the receive queue.
    bool receiveTimestamps = false;
};

class UdpTransport final : public Transport {
public:
    explicit UdpTransport(Logger& log) : log_(log) {}
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    // Resolves host (IPv4; empty: every interface) and binds the port (0: the
    // system picks one) with one socket per receive worker. Errors read
    // "error resolving address: ..." or "error while listening on UDP port: ...";
    // a port that another process holds is an error also with several
    // workers (whose sockets share the port only among themselves).
    Status open(const std::string& host, int64_t port, const UdpOptions& options = {});
    // The address actually bound.
    const UdpAddr& boundAddr() const { return bound_; }
    // Receive workers that runReceiveWorkers starts (one per socket).
    size_t workerCount() const { return fds_.size(); }

    // Runs the receive workers, the calling thread being the first of them,
    // until stop(); every datagram read goes to sink, a batch at a time.
    void runReceiveWorkers(DatagramSink& sink);
    // Wakes the receive workers and makes them return; sends fail from then on.
    void stop();
    // stop(), then waits (at most limit) until every receive worker has
    // returned, so that no datagram is being handled any more. Not to be
    // called from a receive worker. False at the limit.
    bool stopAndWait(std::chrono::milliseconds limit);

    bool send(const UdpAddr& to, std::span<const uint8_t> bytes) override;
    void sendBatch(std::span<OutDatagram> batch) override;
    void closeSending() override { sendGate_.close(); }

private:
    void receiveLoop(int fd, DatagramSink& sink);
    // Closes every socket; sends fail from then on.
    void closeSockets();
    // The socket this thread sends on: its own as a receive worker, the first otherwise; -1 once closed.
    int sendFd() const;

    Logger& log_;
    std::vector<int> fds_;     // one per worker; fixed after open()
    std::atomic<int> fd_{-1};  // the first socket, read by every sender; -1 once closed
    bool timestamps_ = false;
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    UdpAddr bound_;
    SendGate sendGate_;
    // Set once the receive workers have all returned.
    std::mutex workersMu_;
    std::condition_variable workersDone_;
    bool workersRunning_ = false;
};

}  // namespace ostrel
