#pragma once
// The audio relay: every AUDIO frame a member sends is forwarded to each other
// registered member of its room, with the sender's UID stamped into bytes 1-2
// and each copy sealed under the recipient's own session.
//
// This is the server's hot path. Per frame: one load of the room's member
// snapshot (no lock of the room or of the clients table), one copy of the frame
// and one seal per recipient, straight into per-thread datagram buffers, and
// one batched send per 64 recipients. Nothing here allocates after a thread's
// first frame, serialises or logs (except a failed seal, which only a broken
// session key can cause), and no lock is held while sending.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/stats.h"
#include "logging/logger.h"
#include "net/transport.h"
#include "session/client.h"
#include "session/inbound_packet.h"

namespace ostrel {

class AudioRelay {
public:
    AudioRelay(Transport& transport, Stats& stats, Logger& log) : transport_(transport), stats_(stats), log_(log) {}

    // AUDIO from a member (pkt: the inner packet, type byte first).
    void relay(FromMember from, std::span<const uint8_t> pkt);

    // Copies handed to the socket (one per recipient of a frame).
    uint64_t copiesRelayed() const { return copies_.load(std::memory_order_relaxed); }

private:
    Transport& transport_;
    Stats& stats_;
    Logger& log_;
    std::atomic<uint64_t> copies_{0};
};

}  // namespace ostrel
