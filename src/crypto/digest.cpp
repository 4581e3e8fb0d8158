#include "crypto/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace ostrel::crypto {
namespace {

// One-shot digest. EVP_Digest fails only when the library cannot allocate or the active
// provider refuses the algorithm; that is an environment fault, not an input error.
size_t digest(const EVP_MD* md, std::span<const uint8_t> data, unsigned char* out) {
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw std::runtime_error("digest computation failed in OpenSSL");
    }
    return len;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0f];
    }
    return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    digest(EVP_sha256(), data, out.data());
    return out;
}

std::string sha256Hex(std::span<const uint8_t> data) { return toHex(sha256(data)); }
std::string sha256Hex(std::string_view data) { return sha256Hex(bytesOf(data)); }

std::string md5Hex(std::span<const uint8_t> data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    const size_t len = digest(EVP_md5(), data, out);
    return toHex({out, len});
}
std::string md5Hex(std::string_view data) { return md5Hex(bytesOf(data)); }

}  // namespace ostrel::crypto
