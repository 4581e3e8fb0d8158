#include "persist/record.h"

#include "crypto/aes_gcm.h"

namespace ostrel::persist {

Result<Bytes> sealRecord(const StorageKey& key, std::span<const uint8_t> plaintext) {
    std::array<uint8_t, kRecordNonceSize> nonce{};
    if (Status st = crypto::secureRandom(nonce); !st) return st.error();
    auto sealed = crypto::aes256GcmSeal(key, nonce, plaintext);
    if (!sealed) return sealed.error();
    Bytes out;
    out.reserve(nonce.size() + sealed->size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

Result<Bytes> openRecord(const StorageKey& key, std::span<const uint8_t> record) {
    if (record.size() < kRecordNonceSize) return makeError("ciphertext too short");
    return crypto::aes256GcmOpen(key, record.first<kRecordNonceSize>(), record.subspan(kRecordNonceSize));
}

}  // namespace ostrel::persist
