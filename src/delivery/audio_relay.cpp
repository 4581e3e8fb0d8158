#include "delivery/audio_relay.h"

#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "wire/packets.h"
#include "wire/session_cipher.h"

namespace ostrel {

namespace {

constexpr size_t kAudioHeader = 3;  // type byte and the sender's UID
// Copies sealed per batched send.
constexpr size_t kRelayBatch = 64;
// Where the inner packet starts inside an encrypted datagram: envelope header,
// nonce and the 8-byte sequence number.
constexpr size_t kInnerOffset = wire::kCiphertextOffset + wire::kSeqSize;

// Per-thread working memory of the relay, made on a thread's first frame and
// reused for every later one: the pending batch of sealed copies. A thread
// relays for one AudioRelay at a time and empties the batch (flush) before it
// returns to whoever handed it the datagrams, so one batch per thread is enough.
struct RelayScratch {
    std::array<OutDatagram, kRelayBatch> batch{};
    size_t pending = 0;
    alignas(64) std::array<std::array<uint8_t, wire::kMaxDatagram>, kRelayBatch> out;
};

thread_local std::unique_ptr<RelayScratch> tlsScratch;

RelayScratch& relayScratch() {
    if (!tlsScratch) tlsScratch = std::make_unique<RelayScratch>();
    return *tlsScratch;
}

}  // namespace

void AudioRelay::flush() {
    // A thread that never relayed has nothing pending (and no scratch to make).
    if (!tlsScratch || tlsScratch->pending == 0) return;
    RelayScratch& s = *tlsScratch;
    const size_t n = s.pending;
    s.pending = 0;
    transport_.sendBatch(std::span<OutDatagram>(s.batch.data(), n));
    size_t bytes = 0, packets = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!s.batch[i].sent) continue;
        bytes += s.batch[i].len;
        ++packets;
    }
    if (packets > 0) {
        stats_.countSentMany(bytes, packets);
        copies_.fetch_add(packets, std::memory_order_relaxed);
    }
}

void AudioRelay::relay(FromMember from, std::span<const uint8_t> pkt, int64_t queuedNs) {
    const Client& sender = *from.client;
    const size_t len = pkt.size();
    // A packet shorter than the type byte and the two-byte sender field has
    // no room for the sender's UID and carries no audio: it is dropped
    // silently, like any other frame the relay cannot forward.
    if (len < kAudioHeader || !sender.RoomMembers) return;
    if (maxQueuedNs_ > 0 && queuedNs > maxQueuedNs_) {
        droppedLate_.fetch_add(1, std::memory_order_relaxed);
        logs_.debounced(LogLevel::Warn, "Audio dropped: it waited too long in the receive queue", "waited_ms",
                        queuedNs / 1000000, "limit_ms", maxQueuedNs_ / 1000000);
        return;
    }

    const std::shared_ptr<const MemberSnapshot> snapshot = sender.RoomMembers->load();
    const auto& members = snapshot->members;
    if (members.size() < 2) return;

    RelayScratch& s = relayScratch();
    const uint8_t senderHi = static_cast<uint8_t>(sender.UID >> 8);
    const uint8_t senderLo = static_cast<uint8_t>(sender.UID & 0xff);

    for (const auto& member : members) {
        Client& to = *member;
        if (to.UID == sender.UID || !to.Registered.load(std::memory_order_relaxed)) continue;
        uint8_t* out = s.out[s.pending].data();
        uint8_t* inner = out + kInnerOffset;
        // The forwarded packet: AUDIO, the sender's UID big-endian, then the
        // received bytes from offset 3 on, unchanged.
        inner[0] = static_cast<uint8_t>(wire::PacketType::AUDIO);
        inner[1] = senderHi;
        inner[2] = senderLo;
        std::memcpy(inner + kAudioHeader, pkt.data() + kAudioHeader, len - kAudioHeader);
        // Takes the recipient's next outbound number; the nonce is four zero
        // bytes (empty label) followed by that number.
        auto sealed = wire::sealRaw(to.Session, std::span<const uint8_t>(inner, len), out);
        if (!sealed) {
            logs_.log.error("Error preparing encrypted packet", "uid", to.UID, "error", sealed.error());
            continue;
        }
        s.batch[s.pending] = OutDatagram{to.RemoteAddr.load(), out, *sealed, false};
        if (++s.pending == kRelayBatch) flush();
    }
}

}  // namespace ostrel
