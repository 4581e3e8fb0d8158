// Cost of the session cipher on the audio path: opening a datagram with the replay check
// and the relay's per-recipient seal. The bare
// libsodium call on the same plaintext is the baseline for the wrapper's overhead.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "wire/session_cipher.h"

using namespace ostrel::wire;

namespace {

constexpr size_t kAudioBytes = 100;  // a typical compressed voice frame

std::vector<uint8_t> key() {
    std::vector<uint8_t> k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
}

std::vector<uint8_t> audioInner() {
    std::vector<uint8_t> inner(3 + kAudioBytes, 0x5a);
    inner[0] = 18;
    inner[1] = 0;
    inner[2] = 7;
    return inner;
}

// Bare AEAD on the plaintext a relayed frame has (sequence number + inner packet).
void BM_BaselineLibsodiumSeal(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    const auto k = key();
    std::vector<uint8_t> buf(kMaxDatagram, 0x11);
    uint8_t nonce[kNonceSize] = {};
    const size_t n = kSeqSize + 3 + kAudioBytes;
    uint64_t seq = 0;
    for (auto _ : state) {
        storeBe64(nonce + 4, ++seq);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + n, nullptr, buf.data(), n,
                                                           nullptr, 0, nullptr, nonce, k.data());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineLibsodiumSeal);

// The relay's per-recipient step: one ready inner packet sealed into a reused buffer.
void BM_SealRawAudio(benchmark::State& state) {
    SessionKeyState holder(key());
    const auto inner = audioInner();
    std::vector<uint8_t> out(kMaxDatagram);
    for (auto _ : state) {
        auto n = sealRaw(holder, inner, out.data());
        benchmark::DoNotOptimize(n.value());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealRawAudio);

// A receiving handler's work: open the envelope, read the sequence number, run the window.
void BM_OpenAndReplayCheck(benchmark::State& state) {
    SessionKeyState sender(key());
    SessionKeyState receiver(key());
    const auto inner = audioInner();
    constexpr size_t kRing = 4096;
    std::vector<std::vector<uint8_t>> datagrams(kRing);
    for (auto& d : datagrams) {
        d.resize(kMaxDatagram);
        d.resize(sealRaw(sender, inner, d.data()).value());
    }
    std::vector<uint8_t> plain(kMaxDatagram);
    size_t i = 0;
    for (auto _ : state) {
        if (i == kRing) {  // the ring starts over at sequence 1: start the window over too
            i = 0;
            restoreSequenceState(receiver, SequenceState{});
        }
        const auto& d = datagrams[i++];
        auto n = decryptPacket(receiver, d.data() + kEnvelopeHeader, d.size() - kEnvelopeHeader, plain.data());
        const bool ok = n.ok() && verifyInboundSequence(receiver, loadBe64(plain.data()));
        if (!ok) state.SkipWithError("open or window check failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAndReplayCheck);

}  // namespace
