/*
 * Encrypts and decrypts whole buffers with AES-256-GCM, one call per message, and fills buffers
 * with random bytes. Sealing writes the ciphertext and then the tag into one vector; opening
 * splits that layout again and hands out plaintext only after the final step has accepted the tag.
 * Each call owns its cipher context, freed on every return path. The nonce comes from the caller
 * and must not repeat under one key, or GCM loses its protection.
 */
#include "crypto/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace ostrel::crypto {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes lengths as int, so a larger size would be cut or turn negative in the casts below.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

Result<std::vector<uint8_t>> aes256GcmSeal(const GcmKey& key, std::span<const uint8_t, kGcmNonceSize> nonce,
                                           std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
    if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) return makeError("plaintext too long");
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return makeError("cannot allocate a cipher context");
    std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
    int len = 0;
    // The cipher is chosen first without key or nonce, because the nonce length must be set before
    // the nonce is loaded. Associated data goes in before the plaintext, with a null output
    // pointer since it produces no output.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return makeError("AES-256-GCM encryption failed");
    }
    int tail = 0;
    // The tag can be read only after the final call. With 5 bytes of plaintext, out holds 21 bytes
    // and the tag starts at offset 5.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + plaintext.size()) != 1) {
        return makeError("AES-256-GCM encryption failed");
    }
    return out;
}

Result<std::vector<uint8_t>> aes256GcmOpen(const GcmKey& key, std::span<const uint8_t, kGcmNonceSize> nonce,
                                           std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
    // This also keeps the subtraction below from wrapping around.
    if (sealed.size() < kGcmTagSize) return makeError("message authentication failed");
    const size_t textLen = sealed.size() - kGcmTagSize;
    if (!fitsInt(textLen) || !fitsInt(aad.size())) return makeError("ciphertext too long");
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return makeError("cannot allocate a cipher context");
    std::vector<uint8_t> out(textLen);
    // EVP takes the expected tag through a non-const pointer; it only reads it.
    uint8_t tag[kGcmTagSize];
    std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(textLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1) {
        return makeError("AES-256-GCM decryption failed");
    }
    int tail = 0;
    // The tag is checked here; until then out holds unverified plaintext, which is dropped on
    // failure.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        return makeError("message authentication failed");
    }
    return out;
}

Status secureRandom(std::span<uint8_t> out) {
    if (!fitsInt(out.size())) return makeError("random request too large");
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        return makeError("the secure random source failed");
    }
    return Status{};
}

}  // namespace ostrel::crypto
