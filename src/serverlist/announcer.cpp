/*
 * Builds signed announcements, posts them over HTTPS from a worker pool and turns the list's reply
 * into counters and log lines. A tick passes through announce(), start() and post() to runJob(),
 * which does the blocking work in announceOnce() and then, under the mutex, either takes the
 * waiting follow-up or marks the chain idle. The public class is a thin shell around State, which
 * the queued jobs co-own. The stop flag goes one way: once set, it keeps new chains from starting
 * and also serves as the abort flag of the transfer in progress.
 */
#include "serverlist/announcer.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "common/version.h"
#include "crypto/uuid.h"
#include "logging/debouncer.h"
#include "serverlist/https_post.h"
#include "serverlist/reply.h"

namespace ostrel::serverlist {

namespace {
// How much of a reply body a log line quotes (the body may be up to 1 MiB).
constexpr size_t kLoggedBodyBytes = 256;
// substr() clamps to the length, so a body under 256 bytes comes back whole. The view points into
// the reply, which must outlive the log call.
std::string_view loggedBodyStart(std::string_view body) { return body.substr(0, kLoggedBodyBytes); }

const std::string kAnnounceAgent = std::string("Ostrel/") + kServerVersion;
const std::string kUnregisterAgent = std::string("Ostrel-Server/") + kServerVersion;
}  // namespace

// post() calls shared_from_this(), so a State has to be owned by a shared_ptr, as the make_shared
// in the announcer's constructor sees to; on any other instance that call throws.
struct ServerListAnnouncer::State : std::enable_shared_from_this<State> {
    State(ServerListSettings s, ServerConfig srv, crypto::Ed25519KeyPair id, std::shared_ptr<Logger> l,
          asio::any_io_executor pool)
        : settings(std::move(s)),
          server(std::move(srv)),
          identity(id),
          logger(std::move(l)),
          pool(std::move(pool)) {}

    // The const members are read from pool jobs and callers without a lock, as they do not change
    // after construction.
    const ServerListSettings settings;
    const ServerConfig server;
    const crypto::Ed25519KeyPair identity;
    const std::shared_ptr<Logger> logger;
    const asio::any_io_executor pool;

    // Replies whose signatures held. Only a status other than 200 sets it back to zero; the other
    // failures leave it as it is.
    std::atomic<uint64_t> successes{0};
    std::atomic<uint64_t> announced{0};  // never reset, unlike successes
    std::atomic<uint64_t> failed{0};
    // Written under mu, so that start() and runJob() can test it and act on it in one step; the
    // transfer polls it without the lock.
    std::atomic<bool> stopped{false};
    std::mutex mu;  // guards running and followUp
    // Stays true from start() until runJob() finds no follow-up, including the gap in which a
    // follow-up is queued but not yet executing.
    bool running = false;
    std::optional<AnnounceCounts> followUp;
    // The lines that quote the list's reply: a list that keeps answering with
    // an error would otherwise put its body into the log at every announcement.
    LogDebouncer debouncer;

    Logger& log() { return *logger; }

    // The POST to path under the base address with the token and agent, or
    // why it cannot be made. The token is never part of the error.
    Result<HttpsPost> buildRequest(std::string_view path, std::string body, const std::string& agent) {
        Result<std::string> url = endpointUrl(settings.baseUrl, path);
        if (!url) return url.error();
        // A line break in the token would end the Authorization line and begin another header.
        if (!headerSafe(settings.token)) return makeError("bearer token holds characters not allowed in a header");
        HttpsPost post;
        post.url = std::move(*url);
        post.headers = {"Content-Type: application/x-www-form-urlencoded", "Authorization: Bearer " + settings.token,
                        "User-Agent: " + agent,
                        // An empty Expect: the body goes with the headers, without
                        // waiting for "100 Continue".
                        "Expect;"};
        post.body = std::move(body);
        post.caFile = settings.caFile;
        post.limit = settings.requestLimit;
        return post;
    }

    // With counts A being sent, ticks B and C both land in followUp: C overwrites B, and one more
    // request goes out, carrying C.
    void start(AnnounceCounts counts) {
        {
            std::lock_guard lock(mu);
            if (stopped.load()) return;
            if (running) {
                followUp = counts;
                return;
            }
            running = true;
        }
        post(counts);
    }

    void post(AnnounceCounts counts) {
        // The captured self keeps State, and with it the flag the transfer polls, alive until the
        // job ends, even if the announcer is destroyed first.
        asio::post(pool, [self = shared_from_this(), counts] { self->runJob(counts); });
    }

    // The pool job: one announcement, then the follow-up if a tick left one.
    // The follow-up is posted anew rather than run here, so that jobs queued
    // meanwhile (password checks) are not held up behind it.
    void runJob(AnnounceCounts counts) {
        // stop() may have come while the job was queued. The request is then skipped, but the job
        // still goes on to clear running.
        if (!stopped.load()) announceOnce(counts);
        std::optional<AnnounceCounts> next;
        {
            // Looking for a follow-up and clearing running must be one locked step. Otherwise a
            // tick in between would still see running as true and leave a follow-up that no job
            // comes back for.
            std::lock_guard lock(mu);
            if (!stopped.load() && followUp) {
                // running stays true on this path, so ticks arriving before the reposted job
                // starts are folded in as well and do not open a second chain.
                next = followUp;
                followUp.reset();
            } else {
                running = false;
                followUp.reset();
            }
        }
        if (next) post(*next);
    }

    // The one-at-a-time rule is kept by start() and runJob(), not here, so a direct call through
    // announceNow() is not held back by a running job.
    void announceOnce(AnnounceCounts counts) {
        if (!server.ServerListEnabled) return;
        const std::string nonce = crypto::newUuidV4();
        Result<HttpsPost> request =
            buildRequest("/announce", announceBody(server, counts, identity, nonce), kAnnounceAgent);
        if (!request) {
            failed.fetch_add(1);
            log().error("ServerList: failed to create request", "error", request.error());
            return;
        }
        // Lets stop() on another thread end a request this thread is blocked in.
        request->abort = &stopped;
        Result<HttpsReply> reply = httpsPost(*request);
        // An error means that no reply arrived. A refusal such as 403 is a reply and goes on to
        // onReply().
        if (!reply) {
            // Abandoned by stop(): the shutdown is under way, nothing to report.
            if (reply.error().text != kAborted) {
                failed.fetch_add(1);
                log().error("ServerList: no connection to server list", "error", reply.error());
            }
            return;
        }
        onReply(*reply);
    }

    void onReply(const HttpsReply& reply) {
        const ReplyCheck check = checkAnnounceReply(reply.status, reply.body, settings.rootKey);
        // In both cases the signatures held, so unreadable data still counts as announced although
        // it is logged as an error below.
        const bool verified =
            check.verdict == ReplyVerdict::Verified || check.verdict == ReplyVerdict::VerifiedUnreadable;
        (verified ? announced : failed).fetch_add(1);
        switch (check.verdict) {
            case ReplyVerdict::Rejected:
                debouncer.log(log(), LogLevel::Warn, "ServerList: request rejected", "status", reply.status,
                              "status_text", reply.statusText, "response", loggedBodyStart(reply.body),
                              "response_bytes", reply.body.size());
                // The next verified reply is number 1 again, which logsSuccess() lets through.
                successes.store(0);
                return;
            case ReplyVerdict::BadFormat:
                debouncer.log(log(), LogLevel::Error, "ServerList: invalid signed response format", "error",
                              check.error);
                debouncer.log(log(), LogLevel::Debug, "ServerList: full response content", "raw_body",
                              loggedBodyStart(reply.body), "response_bytes", reply.body.size());
                return;
            case ReplyVerdict::BadCertificate:
                log().error("SECURITY ALERT: ServerList provided an invalid certificate! Root verification failed.");
                return;
            case ReplyVerdict::Tampered:
                log().error("SECURITY ALERT: ServerList response data was tampered with!");
                return;
            case ReplyVerdict::VerifiedUnreadable:
            case ReplyVerdict::Verified: break;
        }
        // fetch_add() returns the old value, hence the + 1. Unreadable data takes a number too: if
        // it falls on 30, that success line is lost and the next one comes at 60.
        const uint64_t n = successes.fetch_add(1) + 1;
        if (check.verdict == ReplyVerdict::VerifiedUnreadable) {
            log().error("ServerList: failed to parse verified data", "error", check.error);
            return;
        }
        if (!logsSuccess(n)) return;
        log().info(check.official ? "ServerList: server successfully registered AS OFFICIAL (heartbeat)"
                                  : "ServerList: server successfully registered (heartbeat)",
                   "status", reply.status, "total_successes", n);
    }

    // Does not wait for a running job, which clears running itself when it ends.
    void stop() {
        std::lock_guard lock(mu);
        stopped.store(true);
        followUp.reset();
    }

    // stop() comes first so that no follow-up is queued behind the removal. The request below must
    // go out without an abort pointer: the flag is already set by then and would cancel it.
    void unregisterNow() {
        stop();
        if (!server.ServerListEnabled) return;
        log().info("ServerList: Attempting to unregister server...");
        Result<HttpsPost> request = buildRequest("/delete", unregisterBody(server), kUnregisterAgent);
        if (!request) {
            log().error("ServerList: failed to create request", "error", request.error());
            return;
        }
        // onBody() then refuses the first chunk and curl ends the transfer with an error, but
        // httpsPost() still returns the reply because its status is already in.
        request->readBody = false;
        // No reply (the list is down or too slow): the shutdown goes on quietly.
        if (!httpsPost(*request)) return;
        log().info("ServerList: server successfully unregistered (clean shutdown)");
    }
};

ServerListAnnouncer::ServerListAnnouncer(ServerListSettings settings, ServerConfig server,
                                         crypto::Ed25519KeyPair identity, std::shared_ptr<Logger> logger,
                                         asio::any_io_executor blockingPool)
    : state_(std::make_shared<State>(std::move(settings), std::move(server), identity, std::move(logger),
                                     std::move(blockingPool))) {}

ServerListAnnouncer::~ServerListAnnouncer() { stop(); }

void ServerListAnnouncer::announce(AnnounceCounts counts) {
    if (!state_->server.ServerListEnabled) return;
    state_->start(counts);
}

void ServerListAnnouncer::announceNow(AnnounceCounts counts) { state_->announceOnce(counts); }

void ServerListAnnouncer::unregister() { state_->unregisterNow(); }

void ServerListAnnouncer::stop() { state_->stop(); }

uint64_t ServerListAnnouncer::successCount() const { return state_->successes.load(); }

uint64_t ServerListAnnouncer::announcedTotal() const { return state_->announced.load(); }

uint64_t ServerListAnnouncer::failedTotal() const { return state_->failed.load(); }

}  // namespace ostrel::serverlist
