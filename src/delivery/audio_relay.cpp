// The audio relay: every AUDIO frame a member sends is forwarded to each other
// registered member of its room, with the sender's UID stamped into bytes 1-2
// and each copy sealed under the recipient's own session.
//
// This is the server's hot path. Per frame: two registry look-ups under read
// locks, one copy of the frame and one seal per recipient, straight into
// per-thread datagram buffers, and one sendmmsg call per batch of recipients.
// Nothing here allocates after a thread's first frame, serialises or logs
// (except a failed seal, which only a broken session key can cause), and no
// lock is held while sending.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "rooms/room.h"
#include "server/server.h"

namespace ostrel {

namespace {

constexpr size_t kAudioHeader = 3;  // type byte and the sender's UID
// Copies sealed per sendmmsg call; a room with more recipients is sent in
// chunks of this size.
constexpr size_t kRelayBatch = 64;
// Where the inner packet starts inside an encrypted datagram: envelope header,
// nonce and the 8-byte sequence number.
constexpr size_t kInnerOffset = wire::kCiphertextOffset + wire::kSeqSize;

// Per-thread working memory of the relay, made on a thread's first frame and
// reused for every later one. The relay never yields while using it, so one
// set per thread is enough.
struct RelayScratch {
    std::vector<std::shared_ptr<Client>> recipients;  // keeps its capacity between frames
    std::array<mmsghdr, kRelayBatch> msgs{};
    std::array<iovec, kRelayBatch> iovs{};
    std::array<sockaddr_in, kRelayBatch> addrs{};
    alignas(64) std::array<std::array<uint8_t, wire::kMaxDatagram>, kRelayBatch> out;

    RelayScratch() {
        recipients.reserve(kRelayBatch);
        for (size_t i = 0; i < kRelayBatch; ++i) {
            iovs[i].iov_base = out[i].data();
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

RelayScratch& relayScratch() {
    thread_local std::unique_ptr<RelayScratch> scratch;
    if (!scratch) scratch = std::make_unique<RelayScratch>();
    return *scratch;
}

}  // namespace

void Server::relayAudio(const std::shared_ptr<Client>& sender, const uint8_t* pkt, size_t len) {
    // A packet shorter than the type byte and the two-byte sender field has
    // no room for the sender's UID and carries no audio: it is dropped
    // silently, like any other frame the relay cannot forward.
    if (len < kAudioHeader) return;

    std::shared_ptr<Room> room = getRoomByUID(sender->RoomUID);
    if (!room) return;

    RelayScratch& s = relayScratch();
    auto& recipients = s.recipients;
    recipients.clear();
    {
        // Room list lock, then the clients registry lock (innermost); both
        // are read locks and both are released before anything is sent.
        std::shared_lock listLock(room->listMutex);
        if (room->mainClientList.size() < 2) return;
        std::shared_lock clientsLock(clientsMutex);
        for (const auto& member : room->mainClientList) {
            if (member.uid == sender->UID) continue;
            auto it = clients.find(member.uid);
            if (it != clients.end()) recipients.push_back(it->second);
        }
    }
    if (recipients.empty()) return;

    const int fd = socketFd();
    const uint8_t senderHi = static_cast<uint8_t>(sender->UID >> 8);
    const uint8_t senderLo = static_cast<uint8_t>(sender->UID & 0xff);

    for (size_t first = 0; first < recipients.size(); first += kRelayBatch) {
        const size_t last = std::min(recipients.size(), first + kRelayBatch);
        size_t n = 0;
        for (size_t r = first; r < last; ++r) {
            Client& to = *recipients[r];
            uint8_t* out = s.out[n].data();
            uint8_t* inner = out + kInnerOffset;
            // The forwarded packet: AUDIO, the sender's UID big-endian, then
            // the received bytes from offset 3 on, unchanged.
            inner[0] = static_cast<uint8_t>(wire::PacketType::AUDIO);
            inner[1] = senderHi;
            inner[2] = senderLo;
            std::memcpy(inner + kAudioHeader, pkt + kAudioHeader, len - kAudioHeader);
            // Takes the recipient's next outbound number; the nonce is four
            // zero bytes (empty label) followed by that number.
            auto sealed = wire::sealRaw(to.Session, std::span<const uint8_t>(inner, len), out);
            if (!sealed) {
                log().error("Error preparing encrypted packet", "uid", to.UID, "error", sealed.error());
                continue;
            }
            s.iovs[n].iov_len = *sealed;
            s.addrs[n] = to.RemoteAddr.load().toSockaddr();
            ++n;
        }
        if (fd < 0) continue;

        // One system call for the whole chunk. sendmmsg stops at the first
        // message the socket refuses; that copy is skipped (a failed send is
        // neither logged nor counted) and the rest are sent.
        size_t off = 0;
        while (off < n) {
            int sent = ::sendmmsg(fd, s.msgs.data() + off, static_cast<unsigned>(n - off),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                ++off;
                continue;
            }
            for (size_t i = off; i < off + static_cast<size_t>(sent); ++i) stats.countSent(s.msgs[i].msg_len);
            off += static_cast<size_t>(sent);
        }
    }
    // Drop the references now rather than at this thread's next frame.
    recipients.clear();
}

}  // namespace ostrel
