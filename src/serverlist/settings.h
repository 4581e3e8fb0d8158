#pragma once
// The installation's server-list settings. They belong to the deployment,
// not to config.json: read once at start-up from the environment, each
// falling back to the value fixed when the server was built (CMake cache
// variables of the same names; empty unless the build sets them).
//
//   OSTREL_SERVERLIST_URL       base address, "https://host" (the requests go to
//                               its paths "/announce" and "/delete")
//   OSTREL_SERVERLIST_TOKEN     bearer token of both requests (never logged)
//   OSTREL_SERVERLIST_ROOT_KEY  root public key that certifies the list's signing
//                               key: 32 bytes as 44 characters of standard Base64
//   OSTREL_SERVERLIST_CA_FILE   optional PEM bundle trusted instead of the
//                               system's CA store (a private list; tests)
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrel::serverlist {

struct ServerListSettings {
    std::string baseUrl;
    std::string token;
    std::string rootKey;
    std::string caFile;
    // Total time of one request: connection, TLS, sending and the whole reply.
    std::chrono::milliseconds requestLimit{10'000};
};

// A variable that is set (even to the empty text) replaces the build's value.
ServerListSettings serverListSettingsFromEnvironment();

// The address of path ("/announce") under the base address: the base must be
// an https address with a host and neither query nor fragment.
Result<std::string> endpointUrl(std::string_view baseUrl, std::string_view path);

// Whether text can stand in a header value (no control characters).
bool headerSafe(std::string_view text);

}  // namespace ostrel::serverlist
