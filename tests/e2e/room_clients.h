#pragma once
// Clients of the real server that have joined a room and verified their member
// list, for end-to-end tests that need members ready to talk.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/test_client.h"

namespace ostrel::e2e {

// A client that has joined `room` on 127.0.0.1:port and received LIST_SYNC_OK
// within `bound`; every reliable packet it reads is acknowledged at once. On
// failure: null, with the reason in `error`.
std::unique_ptr<client::TestClient> joinSynced(uint16_t port, const std::string& name, const std::string& room,
                                               std::chrono::milliseconds bound, std::string& error);

// Reads every client until none has received anything for `quiet`, so that
// membership announcements are acknowledged and over before a test looks at
// sequence numbers.
void settle(const std::vector<client::TestClient*>& clients, std::chrono::milliseconds quiet);

}  // namespace ostrel::e2e
