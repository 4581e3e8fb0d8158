#pragma once
// bcrypt hashing and verification of the server password (libxcrypt).
#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrel {

// bcrypt only looks at the first 72 bytes of a password.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;
inline constexpr int kBcryptDefaultCost = 10;

// Hashes a password with a fresh random salt into a "$2b$<cost>$..." text.
// Errors: a password over 72 bytes ("password length exceeds 72 bytes"), a
// password holding a NUL byte, or a failure of the library.
// Takes tens of milliseconds at cost 10: never call it on a latency-sensitive thread.
Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// True when the password matches a bcrypt hash ($2a$, $2b$ or $2y$). Anything
// else, including a password that could never have been hashed (over 72 bytes,
// or holding a NUL byte), gives false. The final comparison is constant-time.
bool bcryptVerify(std::string_view password, std::string_view hash);

}  // namespace ostrel
