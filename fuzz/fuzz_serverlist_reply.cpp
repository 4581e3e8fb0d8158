// The public server list's reply to an announcement, checked the way the
// announcer checks it. The first byte picks what the rest is:
//  - even: the whole reply body, under a fixed root key;
//  - odd: the text of `data` only, placed in a reply that the list's signing
//    key (certified by the root key) really signed, so the fuzzer gets past the
//    signatures and reaches the reading of `is_official`.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "serverlist/reply.h"

namespace {

using namespace ostrel;

crypto::Ed25519KeyPair fixedKey(uint8_t first) {
    crypto::Ed25519Seed seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
    return crypto::ed25519FromSeed(seed);
}

std::string b64(std::span<const uint8_t> bytes) { return crypto::base64Encode(bytes); }

struct Keys {
    crypto::Ed25519KeyPair root = fixedKey(1);
    crypto::Ed25519KeyPair signer = fixedKey(101);
    std::string rootB64 = b64(root.publicKey);
    std::string signerB64 = b64(signer.publicKey);
    std::string certSig = b64(crypto::ed25519Sign(root.secretKey, std::span<const uint8_t>(signer.publicKey)));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Keys keys;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        (void)serverlist::checkAnnounceReply(200, text, keys.rootB64);
        return 0;
    }
    const std::string body = "{\"data\":" + std::string(text) + ",\"data_sig\":\"" +
                             b64(crypto::ed25519Sign(keys.signer.secretKey, text)) + "\",\"signing_key\":\"" +
                             keys.signerB64 + "\",\"cert_sig\":\"" + keys.certSig + "\"}";
    (void)serverlist::checkAnnounceReply(200, body, keys.rootB64);
    return 0;
}
