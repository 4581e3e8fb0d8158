/*
 * Seals and opens a session's encrypted datagrams with ChaCha20-Poly1305 and keeps the per-session
 * counters behind them. On the way out, sealDatagram checks the size, takes the next outbound
 * number and lays out the plaintext, which encryptPacket encrypts where it stands. On the way in,
 * decryptPacket only authenticates and decrypts; replay checking is a separate call to
 * verifyInboundSequence. Both directions share one cipher per SessionKeyState, built on first use.
 */
#include "wire/session_cipher.h"

#include <sodium.h>

#include "crypto/sodium.h"

#include <cstring>
#include <string>

namespace ostrel::wire {
namespace {

// Everything after the size check and the counter step, shared by both sealing forms.
Result<size_t> sealWithSeq(SessionKeyState& holder, uint64_t seq, uint8_t packetType,
                           std::span<const uint8_t> payload, bool rawPayload, std::string_view nonceLabel,
                           uint8_t* out, size_t plaintextLen) {
    uint8_t* plain = out + kCiphertextOffset;
    uint8_t* body = plain + kSeqSize;
    if (!rawPayload) *body++ = packetType;
    // memmove: the caller may have staged the payload inside out.
    if (!payload.empty() && payload.data() != body) std::memmove(body, payload.data(), payload.size());
    // The number travels inside the encrypted text as well as in the nonce, so the opened
    // plaintext begins with it.
    storeBe64(plain, seq);

    // encryptPacket finds the text right behind the nonce, so kCiphertextOffset must equal
    // kNonceOffset + kNonceSize. A failure here leaves the number used up, which is only a gap in
    // the sequence.
    if (Status st = encryptPacket(holder, nonceLabel, seq, out + kNonceOffset, plaintextLen); !st) {
        return st.error();
    }
    out[0] = kEncryptedDatagramType;
    out[1] = 0;  // the server's datagrams carry UID 0
    out[2] = 0;
    return kEnvelopeOverhead + plaintextLen;
}

}  // namespace

Result<std::unique_ptr<AeadCipher>> AeadCipher::create(std::span<const uint8_t> key) {
    if (key.size() != kSessionKeySize) {
        return makeError("invalid session key length: " + std::to_string(key.size()) + " bytes, want " +
                         std::to_string(kSessionKeySize));
    }
    crypto::ensureSodium();
    std::unique_ptr<AeadCipher> c(new AeadCipher());
    std::memcpy(c->key_, key.data(), kSessionKeySize);
    return c;
}

AeadCipher::~AeadCipher() { sodium_memzero(key_, sizeof key_); }

void AeadCipher::sealInPlace(const uint8_t* nonce, uint8_t* text, size_t len, uint8_t* tag) const {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(text, tag, nullptr, text, len, nullptr, 0, nullptr, nonce,
                                                       key_);
}

bool AeadCipher::open(const uint8_t* nonce, const uint8_t* ciphertext, size_t len, const uint8_t* tag,
                      uint8_t* out) const {
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, ciphertext, len, tag, nullptr, 0, nonce,
                                                              key_) == 0;
}

SessionKeyState::~SessionKeyState() { delete aead_.load(std::memory_order_acquire); }

// Builds the cipher on the first call and returns the same pointer afterwards; it stays valid as
// long as the holder. The key is copied at that moment, so a later change to SessionKey has no
// effect. A failed creation is not remembered, and the next call tries again.
Result<const AeadCipher*> SessionKeyState::cipher() {
    if (AeadCipher* c = aead_.load(std::memory_order_acquire)) return c;
    auto made = AeadCipher::create(SessionKey);
    if (!made) return made.error();
    AeadCipher* mine = made.value().release();
    AeadCipher* expected = nullptr;
    if (aead_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return mine;
    }
    delete mine;  // another thread made one first; both use the same key
    // The failed exchange has loaded the winner's pointer into expected.
    return expected;
}

SequenceState sequenceState(SessionKeyState& holder) {
    SequenceState s;
    s.OutboundSeq = holder.OutboundSeq.load();
    std::lock_guard lock(holder.InboundSeqMutex);
    s.LastInboundSeq = holder.LastInboundSeq;
    s.InboundMask = holder.InboundMask;
    return s;
}

// OutboundSeq must not go back below a number already used with the same key, or nonces would
// repeat.
void restoreSequenceState(SessionKeyState& holder, const SequenceState& state) {
    holder.OutboundSeq.store(state.OutboundSeq);
    std::lock_guard lock(holder.InboundSeqMutex);
    holder.LastInboundSeq = state.LastInboundSeq;
    holder.InboundMask = state.InboundMask;
}

// Four label bytes, then the number in big-endian order. Longer labels are cut and shorter ones
// padded with zeros, so "abcdef" gives "abcd" and an empty label four zero bytes.
void buildNonce(std::string_view label, uint64_t seq, uint8_t out[kNonceSize]) {
    std::memset(out, 0, 4);
    if (!label.empty()) std::memcpy(out, label.data(), label.size() < 4 ? label.size() : 4);
    storeBe64(out + 4, seq);
}

// Checks and records in one step under the lock, so of two threads bringing the same number only
// one gets true. With 100 as the highest, 37 can still be accepted (distance 63) but 36 cannot.
// lastSeq receives the highest number after the check, also on rejection.
bool verifyInboundSequence(SessionKeyState& holder, uint64_t s, uint64_t* lastSeq) {
    std::lock_guard lock(holder.InboundSeqMutex);
    const bool ok = replayCheck(holder.LastInboundSeq, holder.InboundMask, s);
    if (lastSeq != nullptr) *lastSeq = holder.LastInboundSeq;
    return ok;
}

Status encryptPacket(SessionKeyState& holder, std::string_view nonceLabel, uint64_t seq, uint8_t* out,
                     size_t plaintextLen) {
    auto cipher = holder.cipher();
    if (!cipher) return cipher.error();
    buildNonce(nonceLabel, seq, out);
    uint8_t* text = out + kNonceSize;
    cipher.value()->sealInPlace(out, text, plaintextLen, text + plaintextLen);
    return {};
}

Result<size_t> sealDatagram(SessionKeyState& holder, uint8_t packetType, std::span<const uint8_t> payload,
                            bool rawPayload, std::string_view nonceLabel, uint8_t* out) {
    const size_t plaintextLen = kSeqSize + (rawPayload ? 0 : 1) + payload.size();
    if (plaintextLen > kMaxPlaintext) {
        return makeError("payload too large for a datagram: " + std::to_string(payload.size()) + " bytes");
    }
    // fetch_add returns the old value, so a stored 41 sends 42. Relaxed order is enough because
    // the number only has to be unique. The size check comes first so that an oversized payload
    // uses up no number.
    const uint64_t seq = holder.OutboundSeq.fetch_add(1, std::memory_order_relaxed) + 1;
    return sealWithSeq(holder, seq, packetType, payload, rawPayload, nonceLabel, out, plaintextLen);
}

Result<size_t> sealRaw(SessionKeyState& holder, std::span<const uint8_t> inner, uint8_t* out) {
    // The type argument 0 is ignored for raw payloads: inner is sealed as given, directly after
    // the sequence number.
    return sealDatagram(holder, 0, inner, true, std::string_view(), out);
}

// Returns the plaintext length, sequence number included. The number should be passed to
// verifyInboundSequence only after success here, since a forged one could otherwise move the
// window forward.
Result<size_t> decryptPacket(SessionKeyState& holder, const uint8_t* afterHeader, size_t len,
                             uint8_t* plaintextOut) {
    auto cipher = holder.cipher();
    if (!cipher) return cipher.error();
    // Guards the subtraction below against wrapping around; a length of exactly kMinSealedSize
    // gives an empty ciphertext.
    if (len < kMinSealedSize) return makeError("packet too short");
    const size_t n = len - kMinSealedSize;
    if (!cipher.value()->open(afterHeader, afterHeader + kNonceSize, n, afterHeader + kNonceSize + n,
                              plaintextOut)) {
        return makeError("authentication error (MAC tag invalid)");
    }
    return n;
}

}  // namespace ostrel::wire
