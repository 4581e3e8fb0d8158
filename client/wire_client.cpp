/*
 * Builds and parses the datagrams a test client exchanges with the server and moves them over an
 * IPv4 UDP socket. In a handshake, generate() makes the key pair, connectionRequestPayload()
 * carries its public half out, parseJoinRequestPending() decodes the answer, and
 * verifyPendingSignature() and x25519() work on the decoded key. ClientSession then holds the
 * changing state: an outbound counter that the seal functions advance before they reach
 * sealExplicit(), and a replay window that open() updates through acceptSeq(). Malformed input
 * from the network comes back as nullopt or false, while a library or socket that cannot be set up
 * throws std::runtime_error.
 */
#include "client/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace ostrel::client {
namespace {

// Byte counts of the encrypted layout; kHeader is the type byte plus the two UID bytes. A packet
// with a type and no payload takes 3 + 12 + 8 + 1 + 16 = 40 bytes.
constexpr size_t kHeader = 3, kNonce = 12, kTag = 16, kSeq = 8;

// Called at the start of the functions here that use libsodium, so callers need no set-up step.
// The static runs sodium_init() once, even with several threads; it returns 1 when the library was
// already initialised, hence the test for >= 0. A failure is remembered and throws again on each
// call.
void sodiumReady() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium initialisation failed");
}

// Writes big-endian by shifting, so the host's byte order does not matter: i = 0 takes the top
// byte (shift 56), i = 7 the lowest (shift 0). p must have room for 8 bytes.
void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Accepts dotted IPv4 text only and looks up no names, so "localhost" throws. UdpSocket::send()
// passes that exception on instead of returning false.
sockaddr_in makeAddr(const std::string& host, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + host);
    }
    return sa;
}

// Decimal text of a JSON integer for the hash inputs. Unsigned is tested first because
// is_number_integer() is also true for unsigned values, and those above the int64_t range would
// come out negative. Strings, fractions and other types count as "0".
std::string numberText(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return "0";
}

}  // namespace

// Types not listed, such as ListSyncOk or HeartbeatAck, give false, so a new repeated type has to
// be added here by hand.
bool isReliableType(uint8_t type) {
    switch (type) {
        case ptype::ListSyncFragment:
        case ptype::IncrementalUpdate:
        case ptype::InboxAddNotify:
        case ptype::InboxRemoveNotify:
        case ptype::InboxSyncFragment:
        case ptype::ShareTokenResponse:
        case ptype::PhoneCallNotify:
        case ptype::PhoneCallEndNotify: return true;
        default: return false;
    }
}

// ---- encodings ---------------------------------------------------------------------------

std::string base64Encode(std::span<const uint8_t> bytes) {
    sodiumReady();
    // This length includes the terminating NUL that sodium_bin2base64() writes: 32 bytes need 45,
    // and the resize below leaves the 44 characters of text.
    const size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(cap - 1);
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    sodiumReady();
    // Upper bound for the decoded size, trimmed to len afterwards: 44 characters reserve 36 bytes
    // for a 32-byte key.
    Bytes out(text.size() * 3 / 4 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, the decoder stops at a foreign character and still reports
    // success, so the end is compared as well. "QUJD" followed by a newline decodes three bytes
    // but is refused here.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::string md5Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 not available");
    }
    // High nibble first, so the byte 0x0f becomes "0f".
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string randomUuid() {
    sodiumReady();
    uint8_t b[16];
    randombytes_buf(b, sizeof b);
    // Puts version 4 in the high nibble of byte 6 (0xab becomes 0x4b); the next line sets the top
    // two bits of byte 8 to 10, the RFC variant (0xff becomes 0xbf).
    b[6] = static_cast<uint8_t>(0x40 | (b[6] & 0x0f));
    b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string toString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---- UDP ---------------------------------------------------------------------------------

UdpSocket::UdpSocket(const std::string& bindHost, uint16_t bindPort) : host_(bindHost) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa = makeAddr(bindHost, bindPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // errno is saved because close() may overwrite it. The descriptor is closed by hand since
        // a constructor that throws gets no destructor call.
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("bind " + bindHost + ": " + std::strerror(e));
    }
    // Reads the address back because bindPort 0 lets the kernel choose the port; localPort() then
    // reports the real one.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with fd_ -1, which its destructor skips, so exactly one object closes the
// descriptor.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_(std::move(other.host_)), port_(other.port_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        host_ = std::move(other.host_);
        port_ = other.port_;
    }
    return *this;
}

// True only when the kernel took the whole datagram, which says nothing about delivery. An empty
// span sends a valid empty datagram and also gives true.
bool UdpSocket::send(const std::string& host, uint16_t port, std::span<const uint8_t> bytes) {
    sockaddr_in sa = makeAddr(host, port);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::recv(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed from the fixed deadline on each pass, so interrupted or fruitless waits do
        // not lengthen the total.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // A negative timeout would make poll() wait forever, so time already past is clamped to 0,
        // which still picks up a datagram that is waiting.
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        Datagram d;
        // Larger than any IPv4 UDP payload (65507 bytes), so nothing is cut off.
        d.bytes.resize(65535);
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        // MSG_DONTWAIT matters because poll() can report a datagram that the kernel then discards,
        // for example on a bad checksum; a blocking read would then overrun the deadline.
        const ssize_t n =
            ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                continue;
            }
            return std::nullopt;
        }
        // n may be 0: an empty datagram is returned with empty bytes, not treated as a time-out.
        d.bytes.resize(static_cast<size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        d.host = text;
        d.port = ntohs(from.sin_port);
        return d;
    }
}

// ---- clear datagrams ---------------------------------------------------------------------

Bytes clearDatagram(uint8_t type, const nlohmann::ordered_json& payload) {
    // Indent -1 gives compact text and non-ASCII characters stay as UTF-8. The replace handler
    // turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Bytes out;
    out.reserve(1 + text.size());
    out.push_back(type);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes clearDatagramRaw(uint8_t type, std::span<const uint8_t> bytes) {
    Bytes out;
    out.reserve(1 + bytes.size());
    out.push_back(type);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Splits by position only and does not look at the type. A datagram of one byte gives an empty
// payload, for which parseJson() returns nullopt.
std::optional<ClearPacket> parseClear(std::span<const uint8_t> datagram) {
    if (datagram.empty()) return std::nullopt;
    return ClearPacket{datagram[0], Bytes(datagram.begin() + 1, datagram.end())};
}

std::optional<nlohmann::json> parseJson(std::span<const uint8_t> payload) {
    // The final false turns parse exceptions off; bad text yields a discarded value instead,
    // mapped to nullopt below.
    auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// ---- encrypted session -------------------------------------------------------------------

Nonce12 labelNonce(std::string_view label, uint64_t seq) {
    // Starts as zeros, which supplies the padding: label "AB" with seq 1 gives 41 42 00 00, then
    // seven zero bytes and 01. Bytes of the label after the fourth are ignored.
    Nonce12 n{};
    for (size_t i = 0; i < label.size() && i < 4; ++i) n[i] = static_cast<uint8_t>(label[i]);
    putU64(n.data() + 4, seq);
    return n;
}

Nonce12 clientNonce(uint64_t seq) {
    Nonce12 n{0xff, 0xff, 0xff, 0xff};
    putU64(n.data() + 4, seq);
    return n;
}

Bytes ClientSession::sealExplicit(uint64_t seq, std::span<const uint8_t> inner, const Nonce12& nonce,
                                  uint16_t uidField) const {
    sodiumReady();
    Bytes plain(kSeq + inner.size());
    putU64(plain.data(), seq);
    std::copy(inner.begin(), inner.end(), plain.begin() + kSeq);

    // Sized for the tag too, since the cipher writes ciphertext and tag straight to offset 15.
    Bytes out(kHeader + kNonce + plain.size() + kTag);
    out[0] = ptype::Encrypted;
    out[1] = static_cast<uint8_t>(uidField >> 8);
    out[2] = static_cast<uint8_t>(uidField);
    std::copy(nonce.begin(), nonce.end(), out.begin() + kHeader);
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kHeader + kNonce, &clen, plain.data(), plain.size(),
                                              nullptr, 0, nullptr, nonce.data(), key_.data());
    out.resize(kHeader + kNonce + clen);
    return out;
}

Bytes ClientSession::seal(uint8_t type, std::span<const uint8_t> payload, const Nonce12& nonce) {
    Bytes inner;
    inner.reserve(1 + payload.size());
    inner.push_back(type);
    inner.insert(inner.end(), payload.begin(), payload.end());
    // The increment comes first, so a new session's first datagram carries sequence number 1. The
    // number is used up even if the datagram is never sent.
    return sealExplicit(++outSeq_, inner, nonce, uid_);
}

Bytes ClientSession::seal(uint8_t type, std::span<const uint8_t> payload) {
    // outSeq_ + 1 is the number the called overload is about to assign: with outSeq_ at 4, nonce
    // and plaintext both carry 5. Passing outSeq_ itself would repeat the previous datagram's
    // nonce under the same key.
    return seal(type, payload, clientNonce(outSeq_ + 1));
}

Bytes ClientSession::seal(uint8_t type, std::span<const uint8_t> payload, std::string_view label) {
    return seal(type, payload, labelNonce(label, outSeq_ + 1));
}

Bytes ClientSession::sealJson(uint8_t type, const nlohmann::ordered_json& payload) {
    return seal(type, toBytes(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

Bytes ClientSession::sealJson(uint8_t type, const nlohmann::ordered_json& payload, std::string_view label) {
    return seal(type, toBytes(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), label);
}

Bytes ClientSession::sealRaw(std::span<const uint8_t> inner) {
    // Shares the counter with seal(), so mixed calls keep one rising sequence. It is taken once
    // and used for both nonce and plaintext.
    const uint64_t seq = ++outSeq_;
    return sealExplicit(seq, inner, clientNonce(seq), uid_);
}

Bytes ClientSession::sealRaw(std::span<const uint8_t> inner, std::string_view label) {
    const uint64_t seq = ++outSeq_;
    return sealExplicit(seq, inner, labelNonce(label, seq), uid_);
}

// Bit k of mask_ means that lastIn_ - k was seen. From a fresh session, 5 sets lastIn_ to 5 and
// mask_ to 1; then 3 is two back, sets bit 2 (mask_ 0b101) and is accepted; a second 3 finds the
// bit set and is refused.
bool ClientSession::acceptSeq(uint64_t s) {
    if (s > lastIn_) {
        const uint64_t shift = s - lastIn_;
        // Shifting a 64-bit value by 64 or more is undefined in C++, so a jump that far drops the
        // old history and keeps only the bit for s.
        mask_ = shift < 64 ? (mask_ << shift) | 1 : 1;
        lastIn_ = s;
        return true;
    }
    const uint64_t back = lastIn_ - s;
    // With lastIn_ at 100, 37 is the oldest number still judged; 36 is refused whether or not it
    // was seen.
    if (back >= 64) return false;
    const uint64_t bit = uint64_t{1} << back;
    if (mask_ & bit) return false;
    mask_ |= bit;
    return true;
}

std::optional<Opened> ClientSession::open(std::span<const uint8_t> datagram) {
    // The minimum of 31 bytes also keeps the subtraction of kTag below from wrapping around.
    if (datagram.size() < kHeader + kNonce + kTag || datagram[0] != ptype::Encrypted) return std::nullopt;
    sodiumReady();
    Opened o;
    o.uid = static_cast<uint16_t>(datagram[1] << 8 | datagram[2]);
    std::copy_n(datagram.begin() + kHeader, kNonce, o.nonce.begin());
    const uint8_t* sealed = datagram.data() + kHeader + kNonce;
    const size_t sealedLen = datagram.size() - kHeader - kNonce;
    Bytes plain(sealedLen - kTag);
    unsigned long long plen = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, sealed, sealedLen, nullptr, 0,
                                                  o.nonce.data(), key_.data()) != 0) {
        return std::nullopt;
    }
    // Both this return and the failed decryption above come before acceptSeq(), so only
    // authenticated, complete packets move the replay window.
    if (plen < kSeq + 1) return std::nullopt;
    o.seq = getU64(plain.data());
    o.type = plain[kSeq];
    o.payload.assign(plain.begin() + kSeq + 1, plain.begin() + static_cast<std::ptrdiff_t>(plen));
    o.accepted = acceptSeq(o.seq);
    return o;
}

// ---- handshake ---------------------------------------------------------------------------

EphemeralKeys EphemeralKeys::generate() {
    sodiumReady();
    EphemeralKeys k;
    // The public key is the first argument. Both are Key32, so swapping them would still compile.
    // The pair is an X25519 pair, which is why x25519() can use the secret half.
    crypto_box_keypair(k.publicKey.data(), k.secretKey.data());
    return k;
}

Key32 x25519(const Key32& secretKey, const Key32& peerPublicKey) {
    sodiumReady();
    Key32 out{};
    // Gives the raw shared value, with no hash applied. crypto_scalarmult() reports a low-order
    // peer key by a non-zero result.
    if (crypto_scalarmult(out.data(), secretKey.data(), peerPublicKey.data()) != 0) out.fill(0);
    return out;
}

nlohmann::ordered_json connectionRequestPayload(const std::string& transactionId, const Key32& clientEphKey) {
    nlohmann::ordered_json j;
    j["transactionId"] = transactionId;
    j["clientEphKey"] = base64Encode(clientEphKey);
    return j;
}

std::optional<PendingJoin> parseJoinRequestPending(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    PendingJoin p;
    auto uid = payload.find("uid");
    auto sid = payload.find("handshakeSessionId");
    auto eph = payload.find("serverEphKey");
    auto sig = payload.find("signature");
    // A negative or fractional uid is not an unsigned number and is refused. The range is checked
    // before the cast below, which would turn 65536 into 0.
    if (uid == payload.end() || !uid->is_number_unsigned() || uid->get<uint64_t>() > 65535) return std::nullopt;
    if (sid == payload.end() || !sid->is_string()) return std::nullopt;
    if (eph == payload.end() || !eph->is_string()) return std::nullopt;
    if (sig == payload.end() || !sig->is_string()) return std::nullopt;
    p.uid = static_cast<uint16_t>(uid->get<uint64_t>());
    p.handshakeSessionId = sid->get<std::string>();
    // Optional, unlike the fields above: when absent or not a string it stays empty, and
    // joinRequestPayload() leaves an empty one out.
    if (auto prev = payload.find("prevTransactionId"); prev != payload.end() && prev->is_string()) {
        p.prevTransactionId = prev->get<std::string>();
    }
    p.serverEphKeyText = eph->get<std::string>();
    auto ephBytes = base64Decode(p.serverEphKeyText);
    auto sigBytes = base64Decode(sig->get<std::string>());
    // The size has to be checked before the copy, which would otherwise write past the 32-byte
    // array or leave part of it unset.
    if (!ephBytes || ephBytes->size() != 32 || !sigBytes || sigBytes->size() != 64) return std::nullopt;
    std::copy(ephBytes->begin(), ephBytes->end(), p.serverEphKey.begin());
    p.signature = std::move(*sigBytes);
    return p;
}

bool verifyPendingSignature(const PendingJoin& pending, std::span<const uint8_t> clientKeyBytes,
                            const Key32& identityPublicKey) {
    sodiumReady();
    // The verify call takes no signature length and reads 64 bytes, so a PendingJoin filled in by
    // other means than the parser must be checked here.
    if (pending.signature.size() != crypto_sign_BYTES) return false;
    // The order is part of what was signed: client key bytes first, then the decoded server key,
    // not its Base64 text.
    Bytes msg(clientKeyBytes.begin(), clientKeyBytes.end());
    msg.insert(msg.end(), pending.serverEphKey.begin(), pending.serverEphKey.end());
    return crypto_sign_verify_detached(pending.signature.data(), msg.data(), msg.size(), identityPublicKey.data()) ==
           0;
}

// The ordered type writes keys in the order set here. Only the four fields with an empty() test
// are optional; uid, names, ids and protocol are written even when empty or 0.
nlohmann::ordered_json joinRequestPayload(const JoinRequestFields& f) {
    nlohmann::ordered_json j;
    j["uid"] = f.uid;
    j["username"] = f.username;
    j["roomName"] = f.roomName;
    if (!f.roomPassword.empty()) j["roomPassword"] = f.roomPassword;
    j["transactionId"] = f.transactionId;
    j["handshakeSessionId"] = f.handshakeSessionId;
    if (!f.prevTransactionId.empty()) j["prevTransactionId"] = f.prevTransactionId;
    if (!f.token.empty()) j["token"] = f.token;
    j["protocol"] = f.protocol;
    if (!f.serverPassword.empty()) j["serverPassword"] = f.serverPassword;
    return j;
}

nlohmann::ordered_json serverPasswordCheckPayload(uint16_t uid, const std::string& serverPassword,
                                                  const std::string& handshakeSessionId) {
    nlohmann::ordered_json j;
    j["uid"] = uid;
    // Written even when empty, unlike in joinRequestPayload().
    j["serverPassword"] = serverPassword;
    j["handshakeSessionId"] = handshakeSessionId;
    return j;
}

nlohmann::ordered_json ackPayload(const std::string& transactionId) {
    nlohmann::ordered_json j;
    j["transactionId"] = transactionId;
    return j;
}

// ---- hashes ------------------------------------------------------------------------------

std::string listHash(const nlohmann::json& users) {
    std::vector<const nlohmann::json*> sorted;
    if (users.is_array()) {
        for (const auto& u : users) sorted.push_back(&u);
    }
    // A missing, negative or non-integer uid counts as 0, both for sorting and in the hashed text.
    auto uidOf = [](const nlohmann::json* u) -> uint64_t {
        auto it = u->find("uid");
        return it != u->end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    };
    // Makes the hash independent of the order in which members arrive; members with equal uids
    // keep their input order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const nlohmann::json* a, const nlohmann::json* b) { return uidOf(a) < uidOf(b); });
    std::string input;
    // Members {12, "bo", role 0} and {3, "al", role 1} give the text "3al112bo0". A missing name
    // adds nothing and a missing role adds "0". publicKey is not read, so changing it leaves the
    // hash as it was.
    for (const nlohmann::json* u : sorted) {
        input += std::to_string(uidOf(u));
        if (auto name = u->find("username"); name != u->end() && name->is_string()) {
            input += name->get_ref<const std::string&>();
        }
        auto role = u->find("role");
        input += role != u->end() ? numberText(*role) : "0";
    }
    return md5Hex(input);
}

std::string inboxHash(const nlohmann::json& entries) {
    std::string input;
    if (entries.is_array()) {
        // Not sorted, unlike listHash(), so the same entries in another order give another hash.
        // An entry from 7 with key "QUJD" adds "7QUJD"; a missing fromUid adds "0" and a missing
        // key nothing.
        for (const auto& e : entries) {
            auto from = e.find("fromUid");
            input += from != e.end() ? numberText(*from) : "0";
            if (auto key = e.find("encryptedKey"); key != e.end() && key->is_string()) {
                input += key->get_ref<const std::string&>();
            }
        }
    }
    return md5Hex(input);
}

}  // namespace ostrel::client
