#pragma once
// A whole join as a client makes it, timed from the first CONNECTION_REQUEST:
// the handshake, JOIN_REQUEST, the ACK of JOIN_ACCEPTED, then the member-list
// synchronisation up to LIST_SYNC_OK, when the server lists the member in its
// room. Requests are repeated as the client's TestClient::Options::repeat says;
// reliable packets are acknowledged when the client's autoAck is set (the list
// fragments must be, or the synchronisation stalls).
#include <chrono>
#include <string>

#include "client/test_client.h"

namespace ostrel::tools {

struct JoinParams {
    std::string username;
    std::string room;
    std::string roomPassword;
    std::string serverPassword;
    // Bound of the whole join.
    std::chrono::milliseconds limit{10000};
    // A share token sent with the JOIN_REQUEST (empty: none).
    std::string token;
};

struct TimedJoin {
    bool accepted = false;  // JOIN_ACCEPTED arrived
    bool listed = false;    // LIST_SYNC_OK arrived
    double acceptedMs = 0;  // first CONNECTION_REQUEST sent -> JOIN_ACCEPTED received
    double listedMs = 0;    // first CONNECTION_REQUEST sent -> LIST_SYNC_OK received
    std::string error;      // why it stopped short, if it did
};

TimedJoin joinTimed(client::TestClient& c, const JoinParams& params);

}  // namespace ostrel::tools
