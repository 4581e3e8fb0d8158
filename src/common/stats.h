/*
 * Sending and receiving code adds to running totals without a lock, and a periodic call turns
 * those totals into rates by subtracting the values it saw last time. The mutex covers just that
 * remembered snapshot.
 */
#pragma once
// Traffic and admission counters, updated atomically from any task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace ostrel {

struct Stats {
    // Real system time at construction, without the test offset that WallClock adds.
    std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
    std::atomic<uint64_t> totalBytesSent{0};
    std::atomic<uint64_t> totalBytesReceived{0};
    std::atomic<uint64_t> currentBytesSentPerSecond{0};
    std::atomic<uint64_t> currentBytesRcvdPerSecond{0};
    std::atomic<uint64_t> totalClientsConnected{0};
    std::atomic<uint64_t> totalRoomsCreated{0};
    std::atomic<uint64_t> totalPacketsSent{0};
    std::atomic<uint64_t> totalPacketsReceived{0};
    std::atomic<uint64_t> currentPacketsSentPerSecond{0};
    std::atomic<uint64_t> currentPacketsRcvdPerSecond{0};

    void countSent(size_t bytes) {
        // Relaxed order keeps each counter exact but does not tie the two together: a reader may
        // see the bytes before the packet.
        totalBytesSent.fetch_add(bytes, std::memory_order_relaxed);
        totalPacketsSent.fetch_add(1, std::memory_order_relaxed);
    }
    // Several datagrams at once (the relay counts a batch with one update).
    void countSentMany(size_t bytes, size_t packets) {
        totalBytesSent.fetch_add(bytes, std::memory_order_relaxed);
        totalPacketsSent.fetch_add(packets, std::memory_order_relaxed);
    }
    void countReceivedMany(size_t bytes, size_t packets) {
        totalBytesReceived.fetch_add(bytes, std::memory_order_relaxed);
        totalPacketsReceived.fetch_add(packets, std::memory_order_relaxed);
    }

    // Derives the per-second figures from the totals; run once a second.
    void CalculateTransferPerSecond() {
        // Totals are read under the lock, so an overlapping call cannot subtract a newer snapshot
        // from an older total and wrap below zero.
        std::lock_guard lock(mu);
        uint64_t s = totalBytesSent.load(), r = totalBytesReceived.load();
        uint64_t ps = totalPacketsSent.load(), pr = totalPacketsReceived.load();
        // A plain difference, not divided by elapsed time: totals of 1000, then 1600, give 600
        // whatever the interval. The first call reports everything since construction.
        currentBytesSentPerSecond = s - lastSent;
        lastSent = s;
        currentBytesRcvdPerSecond = r - lastReceived;
        lastReceived = r;
        currentPacketsSentPerSecond = ps - lastPacketsSent;
        lastPacketsSent = ps;
        currentPacketsRcvdPerSecond = pr - lastPacketsReceived;
        lastPacketsReceived = pr;
    }

private:
    std::mutex mu;
    uint64_t lastSent = 0, lastReceived = 0, lastPacketsSent = 0, lastPacketsReceived = 0;
};

}  // namespace ostrel
