#pragma once
// Where the server's datagrams go. The UDP transport sends them on the
// server's socket; the in-memory transport used by tests records them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/udp_addr.h"

namespace ostrel {

// One datagram of a batch. `sent` is filled in by sendBatch.
struct OutDatagram {
    UdpAddr to;
    const uint8_t* data = nullptr;
    size_t len = 0;
    bool sent = false;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one datagram without waiting; true when the transport took it.
    virtual bool send(const UdpAddr& to, std::span<const uint8_t> bytes) = 0;
    // Sends several datagrams with as few system calls as possible. A datagram
    // the transport refuses is skipped (sent stays false); the rest still go.
    virtual void sendBatch(std::span<OutDatagram> batch) = 0;
    // Closes sending for good: once it returns, no datagram leaves any more,
    // not even one whose send had begun; later sends are refused.
    virtual void closeSending() = 0;
};

// One datagram of a batch read from a socket. The bytes live in the reading
// worker's buffer until the batch has been handled.
struct InDatagram {
    const uint8_t* data = nullptr;
    size_t len = 0;
    UdpAddr from;
    // How long the datagram waited in the socket's receive queue before it
    // was read, in nanoseconds; 0 when the transport does not measure it.
    int64_t queuedNs = 0;
};

// Receives the datagrams a transport reads.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // One datagram on its own: handled completely, its replies sent, before
    // the call returns.
    virtual void onDatagram(const uint8_t* data, size_t len, const UdpAddr& from) = 0;
    // The datagrams of one read, in the order they arrived. A sink may hold
    // back sends while it handles them and send them together at the end;
    // everything is sent before the call returns.
    virtual void onBatch(std::span<const InDatagram> batch) {
        for (const InDatagram& d : batch) onDatagram(d.data, d.len, d.from);
    }
};

}  // namespace ostrel
