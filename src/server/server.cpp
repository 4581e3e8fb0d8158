#include "server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/checks.h"
#include "handshake/handshake_entry.h"
#include "rooms/room.h"
#include "server/scheduler.h"

namespace ostrel {

namespace {
const std::string kRule(54, '=');

std::string b64(const uint8_t* data, size_t len) {
    std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}
}  // namespace

Server::Server(Config config, std::shared_ptr<Logger> logger, std::shared_ptr<Runtime> runtime)
    : runtime_(std::move(runtime)), config_(std::move(config)), logger_(std::move(logger)) {}

Server::~Server() {
    if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::unique_ptr<Server> Server::NewServer(Config config, std::shared_ptr<Logger> logger,
                                          std::shared_ptr<Runtime> runtime) {
    // The process's own CPU and memory figures are read from /proc/self, which
    // is always there for a running process; no handle can fail to open.
    std::unique_ptr<Server> s(new Server(std::move(config), std::move(logger), std::move(runtime)));

    if (sodium_init() < 0 || crypto_sign_keypair(s->identityPubKey_.data(), s->identityPrivKey_.data()) != 0) {
        s->log().error("Failed to generate Ed25519 identity keys", "error", "libsodium initialisation failed");
        std::exit(1);
    }
    s->identityPubKeyB64_ = b64(s->identityPubKey_.data(), s->identityPubKey_.size());

    correctPublicAddress(s->config_, s->log());
    correctMaxUsers(s->config_, s->log());
    correctClientCheckInterval(s->config_, s->log());

    s->stats.startTime = std::chrono::system_clock::now();
    // Persistence (vault, storage key, state database) plugs in here.
    s->isStatusBarActive = s->config_.Server.StatusBar != 0;
    // Restoration of stored state plugs in here.
    return s;
}

std::shared_ptr<Client> Server::getClientByUID(uint16_t uid) const {
    std::shared_lock lock(clientsMutex);
    auto it = clients.find(uid);
    return it == clients.end() ? nullptr : it->second;
}

std::shared_ptr<Room> Server::getRoomByUID(const std::string& roomUid) const {
    std::shared_lock lock(roomsMutex);
    auto it = rooms.find(roomUid);
    return it == rooms.end() ? nullptr : it->second;
}

// ---- socket ------------------------------------------------------------------

namespace {
Result<UdpAddr> resolveUdp4(const std::string& host, int64_t port) {
    if (port < 0 || port > 65535) return makeError("invalid port " + std::to_string(port));
    if (host.empty()) return UdpAddr{0, static_cast<uint16_t>(port)};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        return makeError("lookup " + host + ": " + (rc != 0 ? gai_strerror(rc) : "no address"));
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    UdpAddr out{ntohl(sa->sin_addr.s_addr), static_cast<uint16_t>(port)};
    ::freeaddrinfo(res);
    return out;
}
}  // namespace

Status Server::Start() {
    auto addr = resolveUdp4(config_.Server.Address, config_.Server.Port);
    if (!addr) return wrapError("error resolving address", addr.error());

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return makeError(std::string("error while listening on UDP port: ") + std::strerror(errno));
    sockaddr_in sa = addr->toSockaddr();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return makeError("error while listening on UDP port: listen udp " + addr->toString() + ": bind: " + err);
    }
    // Generous socket buffers absorb bursts of audio without drops.
    int bufSize = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    socklen_t slen = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &slen);
    UdpAddr bound = UdpAddr::fromSockaddr(sa);
    fd_ = fd;
    boundPort_ = bound.port;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    logListeningBanner(bound);

    runtime_->start();
    startPeriodicTasks();
    // The status bar and the console start here once they exist.

    runReceiveLoop();
    return Status{};
}

void Server::logListeningBanner(const UdpAddr& bound) {
    auto& l = log();
    const bool isPublic = config_.Server.ServerListEnabled;
    l.info("");
    l.info(kRule);
    l.info("\033[44m\033[97m THE SERVER IS LISTENING \033[0m");
    std::string pub = std::string(isPublic ? "true" : "false") + "\033[0m";
    if (config_.Server.PublicAddress.empty()) {
        l.info("\033[44m\033[97m Network Status: \033[0m\033[44m\033[97m", "bind_address", bound, "public_server",
               pub);
    } else {
        l.info("\033[44m\033[97m Network Status: \033[0m\033[44m\033[97m", "bind_address", bound, "public_address",
               config_.Server.PublicAddress, "public_server", pub);
    }
    l.info("\033[44m\033[97m Protocol & Security: \033[0m\033[44m\033[97m", "protocol", kProtocolVersion,
           "min_protocol", kMinProtocolVersion, "password_protected",
           std::string(config_.Server.ServerPasswordEnabled ? "true" : "false") + "\033[0m");
    l.info("\033[44m\033[97m Server Identity: \033[0m\033[44m\033[97m", "name",
           config_.Server.ServerName + "\033[0m");
    l.info(kRule);
    l.info("");
}

void Server::Shutdown() {
    log().info("Saving final server state...");
    // The state save plugs in here.
    isShuttingDown.store(true);
    log().info("Shutting down the server...");
    // Unregistration from the public server list plugs in here.
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    log().info("The server has been safely shut down");
    log().flush();
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- sending -------------------------------------------------------------------

bool Server::sendRaw(const UdpAddr& to, const uint8_t* data, size_t len) {
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return false;
    sockaddr_in sa = to.toSockaddr();
    ssize_t n = ::sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(len);
}

Result<wire::PacketBuffer> Server::prepareEncryptedPacket(wire::SessionKeyState& holder, wire::PacketType type,
                                                          std::string_view payload, bool raw,
                                                          std::string_view nonceLabel) {
    wire::PacketBuffer buf = wire::sharedBufferPool().acquire();
    auto n = wire::sealDatagram(holder, static_cast<uint8_t>(type),
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                         payload.size()),
                                raw, nonceLabel, buf.data());
    if (!n) return n.error();
    buf.setSize(*n);
    return buf;
}

void Server::sendEncryptedBytes(wire::SessionKeyState& holder, uint16_t uid, const UdpAddr& to,
                                wire::PacketType type, std::string_view payload, bool raw,
                                std::string_view nonceLabel) {
    auto buf = prepareEncryptedPacket(holder, type, payload, raw, nonceLabel);
    if (!buf) {
        log().error("Error preparing encrypted packet", "uid", uid, "error", buf.error());
        return;
    }
    if (sendRaw(to, buf->data(), buf->size())) stats.countSent(buf->size());
}

void Server::sendStaleProbe(const UdpAddr& to, uint16_t uid) {
    wire::StaleSessionProbePayload p;
    p.uid = uid;
    p.new_identity = identityPubKeyB64_;
    sendPacketJSON(to, wire::PacketType::STALE_PROBE, p);
}

}  // namespace ostrel
