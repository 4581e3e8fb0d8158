#include "crypto/x25519.h"

#include <sodium.h>

#include "crypto/sodium.h"

#include <algorithm>

namespace ostrel::crypto {
X25519KeyPair x25519Generate() {
    ensureSodium();
    X25519KeyPair kp;
    randombytes_buf(kp.secretKey.data(), kp.secretKey.size());
    kp.publicKey = x25519PublicKey(kp.secretKey);
    return kp;
}

X25519Key x25519PublicKey(const X25519Key& secretKey) {
    ensureSodium();
    X25519Key pub{};
    // Cannot fail for a clamped scalar (the clamping sets bit 254), but keep the
    // all-zero convention if it ever did.
    if (crypto_scalarmult_base(pub.data(), secretKey.data()) != 0) pub.fill(0);
    return pub;
}

X25519Key x25519SharedSecret(const X25519Key& secretKey, const X25519Key& peerPublicKey) {
    ensureSodium();
    X25519Key out{};
    // libsodium refuses low-order points with -1 and may leave the output untouched;
    // the raw function's result for those points is the all-zero value.
    if (crypto_scalarmult(out.data(), secretKey.data(), peerPublicKey.data()) != 0) {
        sodium_memzero(out.data(), out.size());
    }
    return out;
}

X25519Key x25519KeyFromBytes(std::span<const uint8_t> bytes) {
    X25519Key key{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
    return key;
}

}  // namespace ostrel::crypto
