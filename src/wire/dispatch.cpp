// The receive loop and the dispatch of every datagram: rate limit, clear
// routing, the encrypted envelope (key look-up, decryption, replay window),
// and the routing of inner packets to their handlers.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "config/checks.h"
#include "crypto/uuid.h"
#include "handshake/handshake_entry.h"
#include "wire/replay_window.h"
#include "rooms/room.h"
#include "server/scheduler.h"
#include "server/server.h"

namespace ostrel {

using wire::PacketType;

namespace {
constexpr int kRateLimit = 300;
constexpr auto kRateWindow = std::chrono::seconds(1);
constexpr auto kAuthFailureBackoff = std::chrono::seconds(5);
constexpr size_t kRecvBatch = 32;
constexpr size_t kLimiterSweepThreshold = 65536;

}  // namespace

// The receive loop runs as a small set of receive workers. Each one reads up
// to 32 datagrams with one blocking recvmmsg call, counts them and runs their
// handlers itself, one after the other, straight from its own buffers.
// Several workers wait on the socket at once and the kernel hands each arrival
// to one of them, so batches are handled concurrently and the socket is read
// while a batch is being handled; handlers never block, so a worker is soon
// back at the socket. Handing every datagram to the io threads instead (a post,
// a pooled copy and a thread wake-up per datagram) cost more than the audio
// relay's own work per frame.
void Server::runReceiveLoop() {
    struct Batch {
        std::array<std::array<uint8_t, wire::kMaxDatagram>, kRecvBatch> bufs;
        std::array<mmsghdr, kRecvBatch> msgs{};
        std::array<iovec, kRecvBatch> iovs{};
        std::array<sockaddr_in, kRecvBatch> addrs{};
    };
    auto worker = [this] {
        auto b = std::make_unique<Batch>();
        for (size_t i = 0; i < kRecvBatch; ++i) {
            b->iovs[i] = {b->bufs[i].data(), wire::kMaxDatagram};
            b->msgs[i].msg_hdr.msg_name = &b->addrs[i];
            b->msgs[i].msg_hdr.msg_iov = &b->iovs[i];
            b->msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            for (auto& m : b->msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            // Waits for the first datagram, then takes whatever else is queued.
            int n = ::recvmmsg(fd_, b->msgs.data(), kRecvBatch, MSG_WAITFORONE, nullptr);
            if (isShuttingDown.load()) return;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                log().error("UDP read error", "error", std::string(std::strerror(errno)));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const size_t len = b->msgs[i].msg_len;
                stats.countReceived(len);
                handlePacket(b->bufs[i].data(), len, UdpAddr::fromSockaddr(b->addrs[i]));
            }
        }
    };

    // One worker per CPU this process may run on: more could not run at once,
    // and an idle extra worker would be woken for datagrams that the busy one
    // takes with its next read anyway.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    unsigned count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                                    : std::thread::hardware_concurrency();
    count = std::max(1u, count);
    std::vector<std::thread> others;
    for (unsigned i = 1; i < count; ++i) others.emplace_back(worker);
    // Shutdown signals through wakeFd_; shutting the socket's receive side
    // down wakes every worker blocked in recvmmsg.
    std::thread waker([this] {
        pollfd p{wakeFd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::shutdown(fd_, SHUT_RD);
    });
    worker();
    for (auto& t : others) t.join();
    waker.join();
    ::close(fd_.exchange(-1));
}

bool Server::isRateLimited(uint32_t ip) {
    auto now = MonoClock::now();
    std::lock_guard lock(limiterMutex);
    if (rateLimiter.size() >= kLimiterSweepThreshold && now - lastLimiterSweep_ > kRateWindow) {
        // Under traffic from very many addresses, forget expired windows at
        // once instead of waiting for the periodic sweep.
        std::erase_if(rateLimiter, [&](const auto& kv) { return now - kv.second.startTime > kRateWindow; });
        lastLimiterSweep_ = now;
    }
    auto [it, inserted] = rateLimiter.try_emplace(ip, RateLimitEntry{1, now});
    if (inserted) return false;
    auto& e = it->second;
    if (now - e.startTime <= kRateWindow) {
        ++e.count;
        if (e.count > kRateLimit) {
            if (e.count == kRateLimit + 1) log().warn("Rate limit exceeded", "ip", UdpAddr{ip, 0}.ipString());
            return true;
        }
        return false;
    }
    e.count = 1;
    e.startTime = now;
    return false;
}

void Server::sweepAddressTables() {
    auto now = MonoClock::now();
    {
        std::lock_guard lock(limiterMutex);
        std::erase_if(rateLimiter, [&](const auto& kv) { return now - kv.second.startTime > kRateWindow; });
    }
    {
        std::lock_guard lock(authFailuresMutex);
        std::erase_if(authFailures, [&](const auto& kv) { return now - kv.second >= kAuthFailureBackoff; });
    }
}

void Server::handlePacket(const uint8_t* data, size_t len, const UdpAddr& from) {
    if (isRateLimited(from.ip)) return;
    if (len == 0) return;
    switch (data[0]) {
        case static_cast<uint8_t>(PacketType::CONNECTION_REQUEST):
            handleConnectionRequest(data, len, from);
            return;
        case static_cast<uint8_t>(PacketType::ACK):
            handleIncomingAck(data, len, from);
            return;
        case static_cast<uint8_t>(PacketType::PING):
            handleUnencryptedPing(from);
            return;
        case static_cast<uint8_t>(PacketType::ENCRYPTED):
            handleEncrypted(data, len, from);
            return;
        default:
            log().warn("An unexpected, unencrypted packet was received.", "type", data[0], "from", from);
            return;
    }
}

void Server::handleEncrypted(const uint8_t* data, size_t len, const UdpAddr& from) {
    if (len < 3) {
        log().warn("Too short encrypted packet received", "from", from);
        return;
    }
    const uint16_t uid = static_cast<uint16_t>((data[1] << 8) | data[2]);

    std::shared_ptr<Client> client = getClientByUID(uid);
    std::shared_ptr<HandshakeEntry> entry;
    if (!client) {
        std::shared_lock lock(handshakeListMutex);
        for (auto& [id, e] : handshakeList) {
            if (e->UID == uid && e->ClientAddr.ip == from.ip) {
                entry = e;
                break;
            }
        }
    }
    if (!client && !entry) {
        {
            std::lock_guard lock(authFailuresMutex);
            auto it = authFailures.find(from.ip);
            if (it != authFailures.end() && MonoClock::now() - it->second < kAuthFailureBackoff) return;
        }
        logDebounced(LogLevel::Warn,
                     "Received encrypted packet from unknown UID. Sending STALE_PROBE, uid: " + std::to_string(uid),
                     "from", from);
        sendStaleProbe(from, uid);
        return;
    }

    wire::SessionKeyState& keys = client ? client->Session : entry->Session;
    thread_local std::array<uint8_t, wire::kMaxDatagram> plain;
    auto opened = wire::openDatagram(keys, data + 3, len - 3, plain.data());
    if (!opened) {
        logDebounced(LogLevel::Warn, "Could not decrypt the package", "uid", uid, "error", opened.error());
        return;
    }
    const size_t plen = *opened;

    if (!client) {
        if (plen < 8) {
            log().warn("Decrypted handshake packet too short for sequence header", "uid", uid);
            return;
        }
        const uint64_t seq = wire::loadBe64(plain.data());
        std::shared_ptr<HandshakeEntry> seqEntry;
        {
            std::shared_lock lock(handshakeListMutex);
            for (auto& [id, e] : handshakeList) {
                if (e->UID == uid) {
                    seqEntry = e;
                    break;
                }
            }
        }
        if (!seqEntry) {
            log().warn("Handshake entry not found for sequence verification", "uid", uid);
            return;
        }
        uint64_t lastSeq = 0;
        if (!wire::verifyInboundSequence(seqEntry->Session, seq, &lastSeq)) {
            logDebounced(LogLevel::Warn, "Replay attack detected or handshake packet too old", "uid", uid, "seq", seq,
                         "lastSeq", lastSeq);
            return;
        }
        handleDecryptedHandshakePacket(plain.data() + 8, plen - 8, from, uid);
        return;
    }

    if (plen < 8) {
        log().warn("Decrypted packet too short for sequence header", "from", client->Username);
        return;
    }
    const uint64_t seq = wire::loadBe64(plain.data());
    uint64_t lastSeq = 0;
    if (!wire::verifyInboundSequence(client->Session, seq, &lastSeq)) {
        logDebounced(LogLevel::Warn, "Replay attack detected or packet too old", "user", client->Username, "seq", seq,
                     "lastSeq", lastSeq);
        return;
    }
    // Address and heartbeat are atomics: readers see the old or the new value.
    client->RemoteAddr.store(from);
    client->LastHeartbeat.store(MonoClock::now());
    handleDecryptedPacket(client, plain.data() + 8, plen - 8);
}

void Server::handleDecryptedHandshakePacket(const uint8_t* pkt, size_t len, const UdpAddr& from, uint16_t uid) {
    if (len == 0) return;
    switch (pkt[0]) {
        case static_cast<uint8_t>(PacketType::JOIN_REQUEST):
            handleJoinRequest(pkt, len, from, uid);
            return;
        case static_cast<uint8_t>(PacketType::ACK):
            handleHandshakeAck(pkt, len, from);
            return;
        case static_cast<uint8_t>(PacketType::SERVER_PASSWORD_CHECK):
            handleServerPasswordCheck(pkt, len, from, uid);
            return;
        default:
            log().warn("An unexpected encrypted packet was received during the handshake phase", "type", pkt[0],
                       "from", from);
            return;
    }
}

void Server::handleDecryptedPacket(const std::shared_ptr<Client>& client, const uint8_t* pkt, size_t len) {
    if (len == 0) return;
    switch (pkt[0]) {
        case static_cast<uint8_t>(PacketType::HEARTBEAT):
            sendEncryptedEmpty(client->Session, client->UID, client->RemoteAddr.load(), PacketType::HEARTBEAT_ACK, "");
            return;
        case static_cast<uint8_t>(PacketType::ACK):
            handleGenericAck(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::DISCONNECT):
            runtime_->spawn(handleClientDisconnect(client->UID, "Disconnection upon customer request"));
            return;
        case static_cast<uint8_t>(PacketType::AUDIO):
            relayAudio(client, pkt, len);
            return;
        case static_cast<uint8_t>(PacketType::PHONE_CALL):
        case static_cast<uint8_t>(PacketType::PHONE_CALL_END):
            handlePhoneCallRequest(client, pkt, len);
            return;
        case static_cast<uint8_t>(PacketType::ListSyncHashVerification):
            handleClientHashVerificationPacket(client, pkt + 1, len - 1);
            return;
        case static_cast<uint8_t>(PacketType::PeriodicHashCheck):
            handlePeriodicHashCheckPacket(client, pkt + 1, len - 1);
            return;
        case static_cast<uint8_t>(PacketType::SEND_ENCRYPTED_SENDER_KEY):
            handleSendEncryptedSenderKey(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::INBOX_HASH_VERIFICATION):
            handleInboxHashVerification(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::INBOX_FULL_SYNC_REQUEST):
            handleInboxFullSyncRequest(pkt, len, client->RemoteAddr.load());
            return;
        case static_cast<uint8_t>(PacketType::SHARE_TOKEN_REQUEST):
            handleShareTokenRequest(client, pkt + 1, len - 1);
            return;
        case static_cast<uint8_t>(PacketType::ROOM_MANAGEMENT):
            handleRoomManagement(client, pkt + 1, len - 1);
            return;
        default:
            log().warn("Unknown packet type received inside an encrypted package", "type", pkt[0], "from",
                       client->Username);
            return;
    }
}

void Server::handlePhoneCallRequest(const std::shared_ptr<Client>& client, const uint8_t* pkt, size_t len) {
    const bool start = pkt[0] == static_cast<uint8_t>(PacketType::PHONE_CALL);
    auto payload = wire::decodeJson<wire::PhoneCallNotifyPayload>(
        std::string_view(reinterpret_cast<const char*>(pkt + 1), len - 1));
    if (!payload) {
        log().warn(start ? "Invalid payload PHONE_CALL" : "Invalid payload PHONE_CALL_END", "from", client->Username,
                   "error", payload.error());
        return;
    }
    wire::AckPayload ack;
    ack.transactionId = payload->transactionId;
    sendEncrypted(client->Session, client->UID, client->RemoteAddr.load(), PacketType::ACK, ack, crypto::newUuidV4());
    log().debug(start ? "ACK sent for PHONE_CALL" : "ACK sent for PHONE_CALL_END", "to", client->Username, "txId",
                payload->transactionId);
    if (start) {
        broadcastPhoneCallNotificationReliably(client, payload->username);
    } else {
        broadcastPhoneCallEndNotificationReliably(client, payload->username);
    }
}

void Server::handleUnencryptedPing(const UdpAddr& from) {
    log().debug("Public PING request", "from", from);
    wire::UnencryptedPongPayload p;
    p.name = config_.Server.ServerName;
    p.password_protected = config_.Server.ServerPasswordEnabled;
    p.version = kServerVersion;
    p.protocol = kProtocolVersion;
    p.is_public = config_.Server.ServerListEnabled;
    sendPacketJSON(from, PacketType::PONG, p, /*countStats=*/false);
}

void Server::startPeriodicTasks() {
    auto sched = std::make_shared<Scheduler>(runtime_->executor());
    using namespace std::chrono_literals;
    // Created in this order: client time-out check, handshake check, room and
    // token check, ACK clean-up.
    sched->every(std::chrono::seconds(clientCheckIntervalSeconds(config_.Timeouts)), [this] { checkClientTimeouts(); });
    sched->every(1s, [this] { checkHandshakeTimeouts(); });
    sched->every(5s, [this] {
        checkEmptyRooms();
        cleanupExpiredTokens();
    });
    sched->every(30s, [this] { cleanupExpiredAcks(); });
    sched->every(1s, [this] { stats.CalculateTransferPerSecond(); });
    sched->every(15s, [this] { checkStalledSyncs(); });
    sched->every(60s, [this] { cleanupLogDebouncer(); });
    // Forget per-address entries whose window has passed, so that traffic from
    // many source addresses cannot grow these tables without bound.
    sched->every(10s, [this] { sweepAddressTables(); });
    scheduler_ = sched;
}

}  // namespace ostrel
