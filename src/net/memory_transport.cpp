/*
 * Records datagrams in memory in place of a network. send() and sendBatch() copy the bytes under
 * one mutex, then wake waitFor(). Once closeSending() has taken that mutex, nothing more is
 * recorded.
 */
#include "net/memory_transport.h"

namespace ostrel {

bool MemoryTransport::send(const UdpAddr& to, std::span<const uint8_t> bytes) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        sent_.push_back(SentDatagram{to, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    cv_.notify_all();
    return true;
}

void MemoryTransport::sendBatch(std::span<OutDatagram> batch) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        for (auto& d : batch) {
            sent_.push_back(SentDatagram{d.to, std::vector<uint8_t>(d.data, d.data + d.len)});
            d.sent = true;
        }
    }
    cv_.notify_all();
}

void MemoryTransport::closeSending() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

std::vector<SentDatagram> MemoryTransport::sent() const {
    std::lock_guard lock(mu_);
    return sent_;
}

std::vector<SentDatagram> MemoryTransport::take() {
    std::lock_guard lock(mu_);
    std::vector<SentDatagram> out;
    // Swapping empties the record without copying its datagrams.
    out.swap(sent_);
    return out;
}

size_t MemoryTransport::count() const {
    std::lock_guard lock(mu_);
    return sent_.size();
}

bool MemoryTransport::waitFor(const std::function<bool(const std::vector<SentDatagram>&)>& pred,
                              std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it must not call this transport's own methods: they would lock
    // mu_ again and deadlock.
    return cv_.wait_for(lock, limit, [&] { return pred(sent_); });
}

}  // namespace ostrel
