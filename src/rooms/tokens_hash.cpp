/*
 * Derives a token's key deterministically, so equal tokens share one key.
 */
#include "rooms/tokens_hash.h"

#include "crypto/digest.h"

namespace ostrel {

std::string hashToken(std::string_view token) { return crypto::sha256Hex(token); }

}  // namespace ostrel
