#pragma once
// The session cipher: turns an inner packet into an encrypted datagram and back, and keeps
// the per-session sequence state (outbound counter, inbound replay window).
//
// Encrypted datagram:  254 | UID (u16 BE, 0 from the server) | nonce (12) | ciphertext | tag (16)
// Plaintext:           sequence number (u64 BE) | packet type (u8) | payload
// Nonce we build:      first up to 4 bytes of a label, zero padded | sequence number (u64 BE)
// Cipher:              ChaCha20-Poly1305 (IETF), 32-byte key, no associated data.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/datagram.h"
#include "common/result.h"
#include "wire/replay_window.h"

namespace ostrel::wire {

// The datagram size limit (common/datagram.h), also named here beside the limits derived from it.
using ostrel::kMaxDatagram;

constexpr size_t kEnvelopeHeader = 3;  // type byte 254 and the UID
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kSeqSize = 8;
constexpr size_t kSessionKeySize = 32;
constexpr uint8_t kEncryptedDatagramType = 254;
// Nonce and tag: the least a sealed text can be (an empty plaintext).
constexpr size_t kMinSealedSize = kNonceSize + kTagSize;                       // 28
constexpr size_t kEnvelopeOverhead = kEnvelopeHeader + kNonceSize + kTagSize;  // 31
constexpr size_t kMaxPlaintext = kMaxDatagram - kEnvelopeOverhead;             // 2017
constexpr size_t kMaxInnerPacket = kMaxPlaintext - kSeqSize;                   // 2009
// Offsets inside an encrypted datagram.
constexpr size_t kNonceOffset = kEnvelopeHeader;                    // 3
constexpr size_t kCiphertextOffset = kEnvelopeHeader + kNonceSize;  // 15

inline void storeBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}
inline uint64_t loadBe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
inline uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ChaCha20-Poly1305 (IETF) with a key checked once. Immutable after creation, so one
// instance serves any number of threads.
class AeadCipher {
public:
    // Error for a key that is not 32 bytes long.
    static Result<std::unique_ptr<AeadCipher>> create(std::span<const uint8_t> key);
    ~AeadCipher();
    AeadCipher(const AeadCipher&) = delete;
    AeadCipher& operator=(const AeadCipher&) = delete;

    // Encrypts len bytes at text in place and writes the 16-byte tag.
    void sealInPlace(const uint8_t* nonce, uint8_t* text, size_t len, uint8_t* tag) const;
    // Verifies the tag and decrypts len bytes of ciphertext to out (out may equal ciphertext).
    // On a bad tag returns false and out holds zeros.
    bool open(const uint8_t* nonce, const uint8_t* ciphertext, size_t len, const uint8_t* tag, uint8_t* out) const;

private:
    AeadCipher() = default;
    uint8_t key_[kSessionKeySize];
};

// The key-holding part shared by a connected client and a handshake entry.
struct SessionKeyState {
    SessionKeyState() = default;
    explicit SessionKeyState(std::vector<uint8_t> key) : SessionKey(std::move(key)) {}
    ~SessionKeyState();
    SessionKeyState(const SessionKeyState&) = delete;
    SessionKeyState& operator=(const SessionKeyState&) = delete;

    // Number of the last encrypted datagram built for this holder; 0 before the first.
    // First, beside the cipher: the two fields that sealing a datagram for the holder reads.
    std::atomic<uint64_t> OutboundSeq{0};

private:
    std::atomic<AeadCipher*> aead_{nullptr};

public:
    // The 32-byte session key. Set it before the first seal or open: the cipher made from it
    // is kept and not made again.
    std::vector<uint8_t> SessionKey;
    // Guards LastInboundSeq and InboundMask.
    std::mutex InboundSeqMutex;
    uint64_t LastInboundSeq = 0;
    uint64_t InboundMask = 0;

    // The cipher keyed with SessionKey, made on first use and kept in the record; a key of
    // the wrong length gives an error (and is tried again on the next call). Two threads
    // may race to make it: both build one, one is kept, the other discarded.
    Result<const AeadCipher*> cipher();
    bool hasCipher() const { return aead_.load(std::memory_order_acquire) != nullptr; }
};

// Counter and window of a holder as one value, for handing them from a handshake entry to
// its client record and for storing them across a restart.
struct SequenceState {
    uint64_t OutboundSeq = 0;
    uint64_t LastInboundSeq = 0;
    uint64_t InboundMask = 0;
};
SequenceState sequenceState(SessionKeyState& holder);  // window read under its lock
void restoreSequenceState(SessionKeyState& holder, const SequenceState& state);

// 12-byte nonce: the first up to four bytes of label (zero bytes where it is shorter),
// then seq big-endian.
void buildNonce(std::string_view label, uint64_t seq, uint8_t out[kNonceSize]);

// Replay window check of the holder under its InboundSeqMutex. When lastSeq is given it
// receives the highest accepted number as seen under the same lock (for log lines).
bool verifyInboundSequence(SessionKeyState& holder, uint64_t s, uint64_t* lastSeq = nullptr);

// Seals plaintextLen bytes that already sit at out + 12: writes the nonce for (label, seq)
// to out[0..12), encrypts in place and appends the tag. Output: nonce, ciphertext, tag
// (plaintextLen + 28 bytes). Fails only when the holder's key is not 32 bytes.
Status encryptPacket(SessionKeyState& holder, std::string_view nonceLabel, uint64_t seq, uint8_t* out,
                     size_t plaintextLen);

// Builds a complete encrypted datagram into out (kMaxDatagram bytes) and returns its length.
//   rawPayload false: plaintext = seq | packetType | payload  (no payload: pass an empty span)
//   rawPayload true:  plaintext = seq | payload               (payload carries its own type byte;
//                                                              packetType is not written)
// A plaintext above kMaxPlaintext bytes fails before the counter moves. Otherwise the
// counter advances by one; a key of the wrong length then fails with the counter advanced.
// The payload may lie anywhere, also inside out.
Result<size_t> sealDatagram(SessionKeyState& holder, uint8_t packetType, std::span<const uint8_t> payload,
                            bool rawPayload, std::string_view nonceLabel, uint8_t* out);

// The relay's form: one ready inner packet (type byte first) sealed with an empty nonce
// label. Same as sealDatagram(holder, 0, inner, true, "", out).
Result<size_t> sealRaw(SessionKeyState& holder, std::span<const uint8_t> inner, uint8_t* out);

// Opens the bytes of an encrypted datagram after its 3-byte header (nonce, ciphertext, tag)
// into plaintextOut (room for len - 28 bytes; may be afterHeader + 12 to decrypt in place).
// Returns the plaintext length (sequence number and inner packet).
// Errors: key length; "packet too short" below 28 bytes; "authentication error (MAC tag invalid)".
// The replay window is not touched.
Result<size_t> decryptPacket(SessionKeyState& holder, const uint8_t* afterHeader, size_t len, uint8_t* plaintextOut);

}  // namespace ostrel::wire
