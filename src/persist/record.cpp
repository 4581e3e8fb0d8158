/*
 * Seals values into records with AES-256-GCM, opens them again, and builds the binding texts that
 * tie a record to its row. The binding is not stored in the record, so the reader has to rebuild
 * the same bytes, best with the same function the writer used.
 */
#include "persist/record.h"

#include "crypto/aes_gcm.h"

namespace ostrel::persist {

namespace {
std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

Result<Bytes> sealRecord(const StorageKey& key, std::span<const uint8_t> plaintext, std::string_view binding) {
    std::array<uint8_t, kRecordNonceSize> nonce{};
    // A nonce used twice under one key breaks GCM, so a failing random source ends the call before
    // the zero-filled nonce can be used.
    if (Status st = crypto::secureRandom(nonce); !st) return st.error();
    auto sealed = crypto::aes256GcmSeal(key, nonce, plaintext, bytesOf(binding));
    if (!sealed) return sealed.error();
    Bytes out;
    out.reserve(nonce.size() + sealed->size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

Result<Bytes> openRecord(const StorageKey& key, std::span<const uint8_t> record, std::string_view binding) {
    // first and subspan below require at least 12 bytes; on a shorter record they would be
    // undefined behaviour.
    if (record.size() < kRecordNonceSize) return makeError("ciphertext too short");
    return crypto::aes256GcmOpen(key, record.first<kRecordNonceSize>(), record.subspan(kRecordNonceSize),
                                 bytesOf(binding));
}

std::string roomRowBinding(std::string_view roomUid) {
    std::string b("rooms");
    b.push_back('\0');
    b.append(roomUid);
    return b;
}

std::string clientRowBinding(uint16_t uid, std::string_view roomUid) {
    std::string b("active_clients");
    b.push_back('\0');
    b.append(std::to_string(uid));
    // Decimal digits hold no zero byte, so uid 1 with room "23" and uid 12 with room "3" stay
    // distinct.
    b.push_back('\0');
    b.append(roomUid);
    return b;
}

std::string metadataBinding(std::string_view key) {
    std::string b("metadata");
    b.push_back('\0');
    b.append(key);
    return b;
}

}  // namespace ostrel::persist
