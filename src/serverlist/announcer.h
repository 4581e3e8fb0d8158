#pragma once
// Registration with the public server list: a signed announcement right after
// start-up and at every tick of the scheduler, a check of the list's signed
// reply, and the request to be removed at shutdown. Nothing else in the server
// depends on the outcome; failures are only logged.
//
// Threads: announce() never blocks. The request runs on the blocking pool, at
// most one at a time: the pool has two threads, and a list that answers slowly
// (up to the 10 s request limit) must leave one of them to password checks and
// saves. A tick that comes while a request runs leaves one follow-up
// announcement (with the latest counts) to be made when it ends; more ticks in
// that time are folded into the same follow-up.
//
// Lifetime: the pool job holds the announcer's shared state, not the
// announcer, so it may outlive it. stop() (also run by unregister() and the
// destructor) drops the follow-up and abandons the running request within
// about a second, without logging anything for it.
#include <asio.hpp>

#include <cstdint>
#include <memory>

#include "config/config.h"
#include "crypto/ed25519.h"
#include "logging/logger.h"
#include "serverlist/announcement.h"
#include "serverlist/settings.h"

namespace ostrel::serverlist {

class ServerListAnnouncer {
public:
    // server: the corrected settings (public, addresses, port, name, password
    // flag, official token); identity: the key that signs the announcements.
    ServerListAnnouncer(ServerListSettings settings, ServerConfig server, crypto::Ed25519KeyPair identity,
                        std::shared_ptr<Logger> logger, asio::any_io_executor blockingPool);
    ~ServerListAnnouncer();
    ServerListAnnouncer(const ServerListAnnouncer&) = delete;
    ServerListAnnouncer& operator=(const ServerListAnnouncer&) = delete;

    // Starts an announcement on the blocking pool (see above) and returns at
    // once. Does nothing when the server is not public or after stop().
    void announce(AnnounceCounts counts);

    // One announcement on the calling thread: request, reply check, log line.
    void announceNow(AnnounceCounts counts);

    // Stops the announcements, then asks the list to remove this server, on
    // the calling thread, waiting at most the request limit. Does nothing when
    // the server is not public.
    void unregister();

    // No further announcements; the running request is abandoned. Idempotent.
    void stop();

    // Verified announcements since start or since the last rejection.
    uint64_t successCount() const;
    // Announcements since start, by outcome: a verified reply, or anything
    // else (no request, no connection, refused, unverifiable reply).
    // Abandoned requests at shutdown count as neither.
    uint64_t announcedTotal() const;
    uint64_t failedTotal() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::serverlist
