/*
 * Keeps the per-thread text buffers and seals encrypted packets. sendEncryptedText seals and sends
 * at once, while seal hands the datagram back so that a reliable send can repeat identical bytes.
 */
#include "delivery/packet_sender.h"

#include <array>

namespace ostrel {

std::string& PacketSender::clearScratch() {
    thread_local std::string buffer;
    return buffer;
}

// Must stay a different buffer from clearScratch, because sendClearPair holds one datagram in each
// until its batch is sent.
std::string& PacketSender::jsonScratch() {
    thread_local std::string buffer;
    return buffer;
}

void PacketSender::sendEncryptedText(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to,
                                     wire::PacketType type, std::string_view payload, std::string_view nonceLabel) {
    thread_local std::array<uint8_t, wire::kMaxDatagram> buf;
    auto n = wire::sealDatagram(holder, static_cast<uint8_t>(type), asBytes(payload), false, nonceLabel, buf.data());
    if (!n) {
        log_.error("Error preparing encrypted packet", "uid", uid, "error", n.error());
        return;
    }
    // Only a datagram the transport took is counted, with its sealed length rather than the
    // payload's.
    if (transport_.send(to, std::span<const uint8_t>(buf.data(), *n))) stats_.countSent(*n);
}

Result<std::vector<uint8_t>> PacketSender::seal(wire::SessionKeyState& holder, wire::PacketType type,
                                                std::string_view payload, std::string_view nonceLabel) {
    thread_local std::array<uint8_t, wire::kMaxDatagram> buf;
    auto n = wire::sealDatagram(holder, static_cast<uint8_t>(type), asBytes(payload), false, nonceLabel, buf.data());
    if (!n) return n.error();
    // Copied out because the next seal on this thread overwrites the buffer.
    return std::vector<uint8_t>(buf.data(), buf.data() + *n);
}

void PacketSender::sendStaleProbe(const UdpAddr& to, uint16_t uid) {
    wire::StaleSessionProbePayload p;
    p.uid = uid;
    p.new_identity = identityPubKeyB64_;
    sendClear(to, wire::PacketType::STALE_PROBE, p);
}

}  // namespace ostrel
