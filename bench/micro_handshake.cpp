// The server's cryptographic share of one handshake: a fresh X25519 key pair,
// the shared secret with the client's key and the Ed25519 signature.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>

#include "handshake/key_agreement.h"

namespace {

void BM_AgreeServerKeyHalf(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium initialisation failed");
        return;
    }
    std::array<uint8_t, 32> identityPub{};
    std::array<uint8_t, 64> identityPriv{};
    crypto_sign_keypair(identityPub.data(), identityPriv.data());
    std::array<uint8_t, 32> clientSecret{}, clientPub{};
    randombytes_buf(clientSecret.data(), clientSecret.size());
    crypto_scalarmult_base(clientPub.data(), clientSecret.data());
    std::string b64(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), clientPub.data(), clientPub.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);

    for (auto _ : state) {
        auto half = ostrel::handshake::agreeServerKeyHalf(b64, identityPriv);
        benchmark::DoNotOptimize(half);
    }
}
BENCHMARK(BM_AgreeServerKeyHalf)->Unit(benchmark::kMicrosecond);

}  // namespace
