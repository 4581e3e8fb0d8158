#pragma once
// The server's UDP socket: binding, the receive workers and batched sends.
//
// Receive workers: one per CPU the process may run on. Each blocks in
// recvmmsg (MSG_WAITFORONE, up to 32 datagrams) on the shared socket and hands
// each datagram of its batch to the sink itself, straight from its own
// buffers, then reads again. The kernel wakes one waiting worker per arrival,
// so batches are handled concurrently and the socket is read while a batch is
// being handled. Handlers never block. More workers than CPUs would only add
// wake-ups. Handing every datagram to other threads instead (a post, a copy and
// a wake-up per datagram) measured more than the audio relay's own work.
//
// Shutdown: closeSending() closes the send gate (net/send_gate.h); stop()
// wakes the workers by shutting the socket's receive side down; the last
// worker to leave closes the socket.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/result.h"
#include "logging/logger.h"
#include "net/send_gate.h"
#include "net/transport.h"

namespace ostrel {

class UdpTransport final : public Transport {
public:
    explicit UdpTransport(Logger& log) : log_(log) {}
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    // Resolves host (IPv4; empty: every interface) and binds the port (0: the
    // system picks one). Errors read "error resolving address: ..." or
    // "error while listening on UDP port: ...".
    Status open(const std::string& host, int64_t port);
    // The address actually bound.
    const UdpAddr& boundAddr() const { return bound_; }

    // Runs the receive workers, the calling thread being one of them, until
    // stop(); every datagram read goes to sink.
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
    Logger& log_;
    std::atomic<int> fd_{-1};  // read by every sender; -1 once closed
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
