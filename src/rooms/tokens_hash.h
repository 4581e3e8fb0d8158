#pragma once
// The key under which a room keeps a share token: the token itself is never stored.
#include <string>
#include <string_view>

namespace ostrel {

// SHA-256 of the token's bytes exactly as given, as 64 lowercase hex digits.
std::string hashToken(std::string_view token);

}  // namespace ostrel
