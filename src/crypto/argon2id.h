#pragma once
// Argon2id (RFC 9106, version 0x13) through libargon2: a raw hash with no
// secret key and no associated data.
#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace ostrel::crypto {

struct Argon2Cost {
    uint32_t passes = 1;
    uint32_t memoryKiB = 65536;
    uint32_t lanes = 4;
};

// A 32-byte Argon2id output of password and salt at the given cost. Takes the
// cost's memory for as long as it runs (64 MiB and ~0.1 s at the defaults):
// never call it on a latency-sensitive thread.
Result<std::array<uint8_t, 32>> argon2id32(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                           Argon2Cost cost);

}  // namespace ostrel::crypto
