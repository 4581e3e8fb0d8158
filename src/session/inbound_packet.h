#pragma once
// The contract of every handler of a packet that arrived inside an encrypted
// envelope. The dispatcher opens the envelope under a key holder's session,
// passes it through that session's replay window, and routes the inner packet
// by its type byte to a handler of one of two shapes:
//
//     void handleX(FromMember from, std::span<const uint8_t> pkt);     // a registered member
//     void handleX(FromHandshake from, std::span<const uint8_t> pkt);  // a handshake in progress
//
// from  the key holder whose session opened the envelope, and the source
//       address of the datagram. The holder is the authenticated sender: a
//       handler acts for it, never for a UID that the payload names (a
//       payload naming another UID is refused). For a member the dispatcher
//       has already recorded `addr` as its RemoteAddr.
// pkt   the inner packet, type byte first and never empty: pkt[0] is the type
//       the dispatcher routed on, payloadText(pkt) the payload after it. The
//       bytes live in the receive worker's buffer and are valid until the
//       handler returns; whatever is kept longer is copied.
//
// Both are passed by value: two references, a pointer and a length. No byte
// of the packet is copied and no reference count is touched on the way.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/text.h"
#include "common/udp_addr.h"
#include "session/client.h"
#include "session/handshake_entry.h"

namespace ostrel {

// A registered member, authenticated by its session key.
struct FromMember {
    const std::shared_ptr<Client>& client;
    const UdpAddr& addr;
};

// A handshake in progress, authenticated by the key its key agreement made.
struct FromHandshake {
    const std::shared_ptr<HandshakeEntry>& entry;
    const UdpAddr& addr;
};

// The payload of an inner packet (the bytes after its type byte) as text.
inline std::string_view payloadText(std::span<const uint8_t> pkt) {
    return pkt.empty() ? std::string_view{} : asText(pkt.data() + 1, pkt.size() - 1);
}

}  // namespace ostrel
