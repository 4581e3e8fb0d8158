#pragma once
// One connected client. Fields that other tasks change while the client is
// shared (address, heartbeat, role, synchronisation flags) are atomics, so a
// reader always sees either the old or the new value.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/udp_addr.h"
#include "server/clock.h"
#include "wire/session_cipher.h"

namespace ostrel {

class AtomicAddr {
public:
    AtomicAddr() = default;
    explicit AtomicAddr(UdpAddr a) { store(a); }
    void store(UdpAddr a) {
        v_.store((uint64_t{a.ip} << 16) | a.port, std::memory_order_relaxed);
    }
    UdpAddr load() const {
        uint64_t v = v_.load(std::memory_order_relaxed);
        return UdpAddr{static_cast<uint32_t>(v >> 16), static_cast<uint16_t>(v & 0xffff)};
    }

private:
    std::atomic<uint64_t> v_{0};
};

struct Client {
    uint16_t UID = 0;
    std::string Username;
    std::string RoomUID;
    AtomicAddr RemoteAddr;
    std::chrono::system_clock::time_point ConnectionTime;  // wall clock, shown and stored
    MonoTime ConnectionMono;                               // same moment, for elapsed-time checks
    AtomicTime LastHeartbeat;
    std::atomic<bool> ListSynced{false};
    std::atomic<bool> ListSyncing{false};
    AtomicTime LastListSyncTime;
    std::atomic<bool> InboxSyncing{false};
    std::string PublicKey;
    bool EncryptionEnabled = true;
    std::atomic<int> Role{0};
    // Session key, cipher instance, outbound counter and inbound replay window.
    wire::SessionKeyState Session;
};

}  // namespace ostrel
