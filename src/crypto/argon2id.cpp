/*
 * Runs one raw Argon2id hash into a fixed 32-byte array and turns a libargon2 error code, such as
 * the one for a salt under 8 bytes, into an error with the library's text.
 */
#include "crypto/argon2id.h"

#include <argon2.h>

#include <string>

namespace ostrel::crypto {

Result<std::array<uint8_t, 32>> argon2id32(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                           Argon2Cost cost) {
    std::array<uint8_t, 32> out{};
    const int rc = argon2id_hash_raw(cost.passes, cost.memoryKiB, cost.lanes, password.data(), password.size(),
                                     salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return makeError(std::string("argon2id: ") + argon2_error_message(rc));
    return out;
}

}  // namespace ostrel::crypto
