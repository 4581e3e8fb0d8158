// The public server list's reply to an announcement, checked the way the
// announcer checks it. The first byte picks what the rest is:
//  - even: the whole reply body, under a fixed root key;
//  - odd: the text of `data` only, placed in a reply that the list's signing
//    key (certified by the root key) really signed, so the fuzzer gets past the
//    signatures and reaches the reading of `is_official`; and in the same reply
//    with one bit of the data's signature changed. The verdicts must agree
//    with how the two were built: the tampered one is never verified, and
//    when the body reads back as built, the genuine one is verified and the
//    tampered one refused as tampered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The reply body with `data` as given, signed by the certified signing key:
// dataSig is its signature over `data`.
std::string replyBody(const Keys& keys, std::string_view data, const std::string& dataSigB64) {
    return "{\"data\":" + std::string(data) + ",\"data_sig\":\"" + dataSigB64 + "\",\"signing_key\":\"" +
           keys.signerB64 + "\",\"cert_sig\":\"" + keys.certSig + "\"}";
}

bool verified(serverlist::ReplyVerdict v) {
    return v == serverlist::ReplyVerdict::Verified || v == serverlist::ReplyVerdict::VerifiedUnreadable;
}

[[noreturn]] void violated(const char* what, std::string_view body) {
    std::fprintf(stderr, "PROPERTY VIOLATED: %s: %.*s\n", what, static_cast<int>(body.size()), body.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Keys keys;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        (void)serverlist::checkAnnounceReply(200, text, keys.rootB64);
        return 0;
    }
    auto signature = crypto::ed25519Sign(keys.signer.secretKey, text);
    const std::string signatureB64 = b64(signature);
    const std::string body = replyBody(keys, text, signatureB64);
    const auto genuine = serverlist::checkAnnounceReply(200, body, keys.rootB64);
    // The same reply with one bit of the data's signature changed.
    signature[0] ^= 1;
    const std::string tamperedBody = replyBody(keys, text, b64(signature));
    const auto tampered = serverlist::checkAnnounceReply(200, tamperedBody, keys.rootB64);

    // A tampered reply is never taken as genuine, whatever `data` made of the body.
    if (verified(tampered.verdict)) violated("a tampered reply was verified", tamperedBody);
    // When the body reads back as built (`data` exactly the signed text: no
    // white space around it, no member of its own that takes the place of
    // the ones that follow), the genuine reply verifies and the tampered one
    // is refused as tampered.
    const auto read = serverlist::parseSignedResponse(body);
    if (read && read->data == text && read->dataSig == signatureB64 && read->signingKey == keys.signerB64 &&
        read->certSig == keys.certSig) {
        if (!verified(genuine.verdict)) violated("a genuinely signed reply was refused", body);
        if (tampered.verdict != serverlist::ReplyVerdict::Tampered) {
            violated("a tampered reply was not refused as tampered", tamperedBody);
        }
    }
    return 0;
}
