#pragma once
// A transport that keeps every datagram it is asked to send, with its
// address, for tests and fuzzing. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "net/transport.h"

namespace ostrel {

struct SentDatagram {
    UdpAddr to;
    std::vector<uint8_t> bytes;
};

class MemoryTransport final : public Transport {
public:
    bool send(const UdpAddr& to, std::span<const uint8_t> bytes) override;
    void sendBatch(std::span<OutDatagram> batch) override;
    void closeSending() override;

    // Everything sent so far, in order.
    std::vector<SentDatagram> sent() const;
    // Everything sent so far; the record starts empty again.
    std::vector<SentDatagram> take();
    size_t count() const;
    // Waits (bounded) until pred holds for the datagrams sent so far.
    bool waitFor(const std::function<bool(const std::vector<SentDatagram>&)>& pred, std::chrono::milliseconds limit);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SentDatagram> sent_;
    bool closed_ = false;
};

}  // namespace ostrel
