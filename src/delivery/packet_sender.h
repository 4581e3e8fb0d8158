#pragma once
// Builds and sends the server's unacknowledged datagrams: clear ones (the type
// byte followed by the JSON payload) and encrypted ones under a session's key.
// Handlers hand it payload records; the bytes are made by the wire codec and
// the session cipher, never by hand.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/stats.h"
#include "common/text.h"
#include "common/udp_addr.h"
#include "logging/logger.h"
#include "net/transport.h"
#include "wire/json_codec.h"
#include "wire/packets.h"
#include "wire/session_cipher.h"

namespace ostrel {

class PacketSender {
public:
    PacketSender(Transport& transport, Stats& stats, Logger& log, std::string identityPubKeyB64)
        : transport_(transport), stats_(stats), log_(log), identityPubKeyB64_(std::move(identityPubKeyB64)) {}

    // Sends bytes as they are; true when the transport took them. Not counted.
    bool sendRaw(const UdpAddr& to, std::span<const uint8_t> bytes) { return transport_.send(to, bytes); }
    // Sends bytes and counts them in the traffic statistics when they left.
    void sendCounted(const UdpAddr& to, std::span<const uint8_t> bytes) {
        if (transport_.send(to, bytes)) stats_.countSent(bytes.size());
    }

    // A clear datagram: the type byte followed by the JSON text.
    template <class P>
    void sendClear(const UdpAddr& to, wire::PacketType type, const P& payload, bool countStats = true) {
        const std::string& out = clearText(clearScratch(), type, payload);
        if (transport_.send(to, asBytes(out)) && countStats) stats_.countSent(out.size());
    }

    // Two clear datagrams to one address in one system call (a handshake's
    // ACK and JOIN_REQUEST_PENDING leave together).
    template <class P1, class P2>
    void sendClearPair(const UdpAddr& to, wire::PacketType type1, const P1& payload1, wire::PacketType type2,
                       const P2& payload2) {
        const std::string& first = clearText(clearScratch(), type1, payload1);
        const std::string& second = clearText(jsonScratch(), type2, payload2);
        std::array<OutDatagram, 2> batch{OutDatagram{to, asBytes(first).data(), first.size()},
                                         OutDatagram{to, asBytes(second).data(), second.size()}};
        transport_.sendBatch(batch);
        for (const OutDatagram& d : batch) {
            if (d.sent) stats_.countSent(d.len);
        }
    }

    // One encrypted datagram, unacknowledged. `uid` is for the log.
    template <class P>
    void sendEncrypted(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to, wire::PacketType type,
                       const P& payload, std::string_view nonceLabel) {
        std::string& json = jsonScratch();
        json.clear();
        wire::appendJson(json, payload);
        sendEncryptedText(holder, uid, to, type, json, nonceLabel);
    }
    // The same with no payload after the type byte.
    void sendEncryptedEmpty(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to, wire::PacketType type,
                            std::string_view nonceLabel) {
        sendEncryptedText(holder, uid, to, type, {}, nonceLabel);
    }
    void sendEncryptedText(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to, wire::PacketType type,
                           std::string_view payload, std::string_view nonceLabel);

    // Seals one packet into a datagram of its own (kept for retransmissions).
    Result<std::vector<uint8_t>> seal(wire::SessionKeyState& holder, wire::PacketType type, std::string_view payload,
                                      std::string_view nonceLabel);

    // STALE_PROBE: tells a client that its session is unknown, with the
    // server's identity key.
    void sendStaleProbe(const UdpAddr& to, uint16_t uid);

    Stats& stats() { return stats_; }
    Transport& transport() { return transport_; }
    const std::string& identityPubKeyB64() const { return identityPubKeyB64_; }

private:
    // A clear datagram's bytes, written into `out`: the type byte, then the JSON text.
    template <class P>
    static const std::string& clearText(std::string& out, wire::PacketType type, const P& payload) {
        out.clear();
        out.push_back(static_cast<char>(type));
        wire::appendJson(out, payload);
        return out;
    }

    // Per-thread buffers for the datagram and the JSON text being built,
    // defined in one translation unit: a thread_local inside these header
    // templates had its destructor registered twice by clang builds.
    static std::string& clearScratch();
    static std::string& jsonScratch();

    Transport& transport_;
    Stats& stats_;
    Logger& log_;
    std::string identityPubKeyB64_;
};

}  // namespace ostrel
