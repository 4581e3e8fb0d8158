#pragma once
// What the server tells the public server list about itself: the announced
// address, the signed text, and the form bodies of the announce and the
// unregister requests. Pure functions of their inputs (the caller makes the
// nonce), so the exact bytes can be checked in tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "crypto/ed25519.h"

namespace ostrel::serverlist {

struct AnnounceCounts {
    int64_t clients = 0;
    int64_t rooms = 0;
};

// public_address without surrounding white space when that is not empty,
// otherwise bind_address the same way unless it is empty or "0.0.0.0";
// otherwise there is no address to announce.
std::optional<std::string> announcedAddress(const ServerConfig& server);

// "nonce|ip|port|name" (ip empty when there is none): the text the identity
// key signs, so that the list can tell the announcement came from the holder
// of the key it publishes.
std::string signedText(std::string_view nonce, std::string_view ip, int64_t port, std::string_view name);

// The announce body: every field of the announcement with the identity key's
// signature over signedText(); `ip` and `official_token` are left out when
// there is nothing to send.
std::string announceBody(const ServerConfig& server, AnnounceCounts counts, const crypto::Ed25519KeyPair& identity,
                         std::string_view nonce);

// The unregister body: `ip` (when there is one), `name`, `official_token`
// (when set) and `port`.
std::string unregisterBody(const ServerConfig& server);

// The build's operating system and processor architecture as "os/arch" in
// the usual short names ("linux/amd64" for Linux on x86-64).
std::string platformName();

}  // namespace ostrel::serverlist
