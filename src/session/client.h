#pragma once
// One connected client. Fields that other tasks change while the client is
// shared (address, heartbeat, role, synchronisation flags) are atomics, so a
// reader always sees either the old or the new value. The identity fields
// (UID, name, room, public key) are set before the client is registered and
// never change afterwards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/fixed_window.h"
#include "common/request_window.h"
#include "common/shared_slot.h"
#include "common/udp_addr.h"
#include "wire/packets.h"
#include "wire/session_cipher.h"

namespace ostrel {

class AtomicAddr {
public:
    AtomicAddr() = default;
    explicit AtomicAddr(UdpAddr a) { store(a); }
    void store(UdpAddr a) { v_.store((uint64_t{a.ip} << 16) | a.port, std::memory_order_relaxed); }
    UdpAddr load() const {
        uint64_t v = v_.load(std::memory_order_relaxed);
        return UdpAddr{static_cast<uint32_t>(v >> 16), static_cast<uint16_t>(v & 0xffff)};
    }

private:
    std::atomic<uint64_t> v_{0};
};

struct Client;

// The members of one room as the audio relay reads them: an immutable list
// that the room's worker replaces whenever the member list changes.
struct MemberSnapshot {
    std::vector<std::shared_ptr<Client>> members;
};

// Where a room publishes its member snapshot. Readers load it without a lock
// of the room; a new snapshot replaces the old one atomically.
class MemberSnapshotSlot {
public:
    MemberSnapshotSlot() : current_(std::make_shared<const MemberSnapshot>()) {}
    std::shared_ptr<const MemberSnapshot> load() const { return current_.load(); }
    // The snapshot replaced is released after the slot's lock (exchange
    // returns it into a temporary).
    void publish(std::shared_ptr<const MemberSnapshot> s) { current_.exchange(std::move(s)); }
    // An empty snapshot (the room is gone, or the server is shutting down).
    void clear() { publish(std::make_shared<const MemberSnapshot>()); }

private:
    SharedSlot<const MemberSnapshot> current_;
};

// PHONE_CALL (and, apart, PHONE_CALL_END) requests a member may make per
// kPhoneCallWindow (delivery/phone_calls.h) before its notices stop.
inline constexpr size_t kPhoneCallRequestsPerWindow = 5;

// The fields that the relay reads for every copy it sends to the client (UID,
// Registered, RemoteAddr and the session's counter and cipher) come first and
// share the record's first cache line.
struct alignas(64) Client {
    uint16_t UID = 0;
    // True while the client is in the clients table.
    std::atomic<bool> Registered{false};
    AtomicAddr RemoteAddr;
    // Session key, cipher instance, outbound counter and inbound replay window.
    wire::SessionKeyState Session;
    std::string Username;
    std::string RoomUID;
    std::chrono::system_clock::time_point ConnectionTime;  // wall clock, shown and stored
    MonoTime ConnectionMono;                               // same moment, for elapsed-time checks
    AtomicTime LastHeartbeat;
    std::atomic<bool> ListSynced{false};
    std::atomic<bool> ListSyncing{false};
    AtomicTime LastListSyncTime;
    std::atomic<bool> InboxSyncing{false};
    std::string PublicKey;
    std::atomic<int> Role{0};
    // The member snapshot of the client's room (set at admission).
    std::shared_ptr<MemberSnapshotSlot> RoomMembers;
    // Recent PHONE_CALL and PHONE_CALL_END requests, each kind limited on its
    // own (PhoneCalls), so a burst of starts never holds back an end.
    RequestWindow<kPhoneCallRequestsPerWindow> PhoneCallStarts;
    RequestWindow<kPhoneCallRequestsPerWindow> PhoneCallEnds;
    // The member's own datagram budget: its datagrams that open under its
    // session key and pass the replay window count here instead of against
    // their source address.
    LockedWindow DatagramBudget;
};

// Everything a new client record is built from.
struct ClientSeed {
    uint16_t UID = 0;
    std::string Username;
    std::string RoomUID;
    std::string PublicKey;
    UdpAddr Addr;
    int Role = wire::kRoleMember;
    bool ListSynced = false;
    std::vector<uint8_t> SessionKey;
    wire::SequenceState Sequence;  // the outbound counter and replay window it continues
    std::shared_ptr<MemberSnapshotSlot> RoomMembers;
};

// The one way a client record is built (admission, the restart path, tests):
// the seed's fields, connected and last heard from at the given moment.
std::shared_ptr<Client> makeClient(ClientSeed seed, std::chrono::system_clock::time_point wallNow, MonoTime now);

}  // namespace ostrel
