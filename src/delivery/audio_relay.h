#pragma once
// The audio relay: every AUDIO frame a member sends is forwarded to each other
// registered member of its room, with the sender's UID stamped into bytes 1-2
// and each copy sealed under the recipient's own session.
//
// This is the server's hot path. Per frame: one load of the room's member
// snapshot (no lock of the room or of the clients table), one copy of the frame
// and one seal per recipient, straight into per-thread datagram buffers. The
// sealed copies wait in the thread's pending batch and leave in one batched
// send per 64 copies, across frames: the dispatcher calls flush() at the end
// of every datagram or receive batch it handles, so no copy waits longer than
// the handling of one receive batch. Nothing here allocates after a thread's
// first frame, serialises or logs (except a failed seal, which only a broken
// session key can cause, and late frames, through the debouncer), and no lock
// is held while sending.
//
// Late audio: a frame that waited in the socket's receive queue longer than
// the bound (relay.max_audio_delay_ms) is dropped, not relayed: when the
// server falls behind, a listener is better served by a gap than by speech
// that arrives late, and dropping the backlog is what lets the server catch
// up. Only audio is dropped this way; every other packet is handled however
// long it waited.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/stats.h"
#include "logging/logs.h"
#include "net/transport.h"
#include "session/client.h"
#include "session/inbound_packet.h"

namespace ostrel {

class AudioRelay {
public:
    // maxQueued: the bound on a frame's wait in the receive queue; zero or
    // less relays every frame however long it waited.
    AudioRelay(Transport& transport, Stats& stats, Logs logs,
               std::chrono::nanoseconds maxQueued = std::chrono::nanoseconds::zero())
        : transport_(transport), stats_(stats), logs_(logs), maxQueuedNs_(maxQueued.count()) {}

    // AUDIO from a member (pkt: the inner packet, type byte first). queuedNs:
    // how long its datagram waited in the receive queue (0: not measured).
    // The copies join this thread's pending batch.
    void relay(FromMember from, std::span<const uint8_t> pkt, int64_t queuedNs = 0);
    // Sends the copies pending on this thread. Every caller of relay() calls
    // it before it returns to its own caller.
    void flush();

    // Copies handed to the socket (one per recipient of a frame).
    uint64_t copiesRelayed() const { return copies_.load(std::memory_order_relaxed); }
    // Frames dropped because they waited longer than the bound.
    uint64_t droppedLate() const { return droppedLate_.load(std::memory_order_relaxed); }
    // The bound; zero when frames are never dropped for their wait.
    std::chrono::nanoseconds maxQueued() const { return std::chrono::nanoseconds(maxQueuedNs_); }

private:
    Transport& transport_;
    Stats& stats_;
    Logs logs_;
    const int64_t maxQueuedNs_;
    std::atomic<uint64_t> copies_{0};
    std::atomic<uint64_t> droppedLate_{0};
};

}  // namespace ostrel
