#pragma once
// Phone-call notices: the news of a member's call start or end goes to every
// other registered member of its room, one reliable notice per recipient, each
// on a task of its own with its own transaction id.
//
// Each member may make at most 5 PHONE_CALL and, apart, 5 PHONE_CALL_END
// requests per 10 s (kPhoneCallRequestsPerWindow, kPhoneCallWindow, on the
// server's MonoClock). A real client makes one of each per call; the margin
// covers retransmissions of a request whose ACK was lost. Every notice is a
// reliable send to every other member, so without the limit one member
// repeating PHONE_CALL in a room of 30 keeps hundreds of sends in flight.
// Beyond the limit the request is still acknowledged (the client must not
// repeat it) but no notice goes out; it is counted and logged (debounced).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "delivery/packet_sender.h"
#include "delivery/reliable_sender.h"
#include "logging/logs.h"
#include "runtime/task_group.h"
#include "session/client.h"
#include "session/inbound_packet.h"

namespace ostrel {

inline constexpr std::chrono::seconds kPhoneCallWindow{10};

class PhoneCalls {
public:
    PhoneCalls(PacketSender& sender, ReliableSender& reliable, TaskGroup& tasks, Logs logs)
        : sender_(sender), reliable_(reliable), tasks_(tasks), logs_(logs), log_(logs.log) {}

    // PHONE_CALL or PHONE_CALL_END from a member (pkt: the inner packet,
    // type byte first): ACK, then the notices. Beside the handler contract,
    // roomName: the name of the sender's room, which the dispatcher looks up
    // (rooms are above this layer); nullopt when the room no longer exists
    // (the ACK still goes out, no notice does).
    void handleRequest(FromMember from, std::span<const uint8_t> pkt, const std::optional<std::string>& roomName);

    // Requests acknowledged without notices because their sender was over the limit.
    uint64_t limitedRequests() const { return limited_.load(); }

private:
    PacketSender& sender_;
    ReliableSender& reliable_;
    TaskGroup& tasks_;
    Logs logs_;
    Logger& log_;
    std::atomic<uint64_t> limited_{0};
};

}  // namespace ostrel
