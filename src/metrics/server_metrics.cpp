/*
 * Renders the server's metrics as one text. The counters are fetched in a single call at the start
 * and written group by group into one Exposition; the settings, the drop counts of the log queue
 * and console, and the process figures are read on the way. A family with labels is begun once and
 * followed directly by its samples, and the finished string is moved out at the end.
 */
#include "metrics/server_metrics.h"

#include <chrono>

#include "common/version.h"
#include "logging/async_handler.h"
#include "logging/console_writer.h"
#include "metrics/exposition.h"
#include "metrics/process.h"
#include "server/operator_view.h"

namespace ostrel::metrics {

namespace {

// Sample values are doubles, so the counts are converted here. Whole numbers stay exact up to 2 to
// the power 53, about 9 petabytes for a byte counter; beyond that they are rounded.
template <class T>
double n(T v) {
    return static_cast<double>(v);
}

}  // namespace

std::string renderServerMetrics(const ServerMetricsSources& src) {
    using Type = Exposition::Type;
    // Held by value for the whole function: the figures of all groups taken from it stem from the
    // same call, and the references st, hr, rs and saves below point into it.
    const ServerCounters c = src.view.counters();
    Exposition e;

    // A Label only views its text, so this string must own the digits until sample() has copied
    // them.
    const std::string protocol = std::to_string(kProtocolVersion);
    e.family("ostrel_build_info", "Version of the server and the wire protocol it speaks; always 1.", Type::Gauge);
    // The information is in the labels. With a value of 1, a query can multiply another series by
    // this one to attach the version without changing the numbers.
    e.sample("ostrel_build_info", {{"version", kServerVersion}, {"protocol", protocol}}, 1);

    // Occupancy.
    e.gauge("ostrel_clients", "Connected clients.", n(c.clients));
    // Comes from the settings, not from c. Next to ostrel_clients it lets a query work out the
    // load: 40 clients of 50 is 0.8.
    e.gauge("ostrel_clients_max", "Configured maximum of connected clients (max_users).",
            n(src.view.settings().maxUsers));
    e.gauge("ostrel_rooms", "Rooms that exist.", n(c.rooms));
    e.gauge("ostrel_handshakes_in_progress",
            "Connection attempts between CONNECTION_REQUEST and the ACK of "
            "JOIN_ACCEPTED.",
            n(c.handshakesInProgress));
    // A queue length rises and falls, so it is a gauge and its name lacks the _total that the
    // counters carry.
    e.gauge("ostrel_key_agreements_queued", "Key agreements waiting for an io thread.", n(c.keyAgreementsQueued));
    e.gauge("ostrel_password_checks_queued", "Password comparisons waiting for a blocking-pool thread.",
            n(c.passwordChecksQueued));

    // Traffic.
    const TrafficFigures& st = c.traffic;
    e.counter("ostrel_datagrams_received_total", "Datagrams received on the UDP socket.",
              n(st.totalPacketsReceived));
    e.counter("ostrel_received_bytes_total", "Bytes received on the UDP socket (datagram payloads).",
              n(st.totalBytesReceived));
    e.counter("ostrel_datagrams_sent_total", "Datagrams sent on the UDP socket.", n(st.totalPacketsSent));
    e.counter("ostrel_sent_bytes_total", "Bytes sent on the UDP socket (datagram payloads).", n(st.totalBytesSent));
    // Counted per recipient: one frame sent on to four members adds 4, so this can grow faster
    // than the number of datagrams received.
    e.counter("ostrel_audio_copies_relayed_total",
              "Audio frame copies sent to room members (one per recipient of a frame).", n(c.audioCopiesRelayed));
    e.counter("ostrel_audio_dropped_late_total",
              "Audio frames dropped unrelayed because they waited in the receive queue longer than "
              "relay.max_audio_delay_ms.",
              n(c.audioDroppedLate));

    // Datagrams dropped on the route.
    e.family("ostrel_datagrams_dropped_total",
             "Datagrams dropped before handling, by reason: over the 300 per second of a source address or of a "
             "member, failing to decrypt, or refused by the replay window.",
             Type::Counter);
    // The samples share the one HELP and TYPE pair above, since the format allows only one of each
    // per name. The reason values are part of what dashboards and alerts select by, so renaming
    // one ends its series and starts a new one.
    e.sample("ostrel_datagrams_dropped_total", {{"reason", "rate_limit_address"}}, n(c.drops.rateLimitAddress));
    e.sample("ostrel_datagrams_dropped_total", {{"reason", "rate_limit_member"}}, n(c.drops.rateLimitMember));
    e.sample("ostrel_datagrams_dropped_total", {{"reason", "decryption"}}, n(c.drops.undecryptable));
    e.sample("ostrel_datagrams_dropped_total", {{"reason", "replay"}}, n(c.drops.replayed));

    // Connection attempts turned away at a bound.
    const ServerCounters::Refusals& hr = c.refusals;
    e.family("ostrel_handshakes_refused_total",
             "Connection attempts refused or dropped at a bound: no free seat, the source address's maximum of "
             "attempts in progress, a full key-agreement queue, or pushed out as the oldest attempt waiting for "
             "JOIN_REQUEST.",
             Type::Counter);
    e.sample("ostrel_handshakes_refused_total", {{"reason", "server_full"}}, n(hr.serverFull));
    e.sample("ostrel_handshakes_refused_total", {{"reason", "per_address_limit"}}, n(hr.perAddressLimit));
    // Goes with the gauge ostrel_key_agreements_queued: that one shows how long the queue is now,
    // this one what its bound has cost.
    e.sample("ostrel_handshakes_refused_total", {{"reason", "key_agreement_queue_full"}},
             n(hr.keyAgreementQueueFull));
    // Unlike the other three reasons, this one ends an attempt that had already been accepted and
    // was waiting.
    e.sample("ostrel_handshakes_refused_total", {{"reason", "waiting_evicted"}}, n(hr.waitingEvicted));
    e.family("ostrel_password_checks_dropped_total",
             "Password checks dropped unanswered: the queue or the source address's share was full, or the "
             "handshake's own check was still running.",
             Type::Counter);
    // This reason covers two bounds, the whole queue and one source address's share of it, so a
    // rise does not prove that the queue itself was full.
    e.sample("ostrel_password_checks_dropped_total", {{"reason", "queue_full"}}, n(hr.passwordQueueFull));
    e.sample("ostrel_password_checks_dropped_total", {{"reason", "check_in_progress"}},
             n(hr.passwordCheckInProgress));

    // Reliable delivery.
    const ServerCounters::Reliable& rs = c.reliable;
    e.gauge("ostrel_reliable_sends_in_flight", "Reliable sends waiting for their ACK.", n(rs.inFlight));
    // The first attempt is not counted: a send acknowledged at its third attempt adds 2.
    e.counter("ostrel_reliable_retransmissions_total", "Reliable send attempts after the first.",
              n(rs.retransmissions));
    // Covers two endings, so it can rise without ostrel_suspensions_total: sends still waiting
    // when a member leaves count here, but suspend nobody.
    e.counter("ostrel_reliable_sends_given_up_total",
              "Reliable sends that ended unacknowledged (six silent attempts, or the member left).", n(rs.givenUp));
    e.counter("ostrel_reliable_sends_refused_total",
              "Reliable sends not started because a bound on sends in flight was reached.", n(rs.refused));
    e.counter("ostrel_suspensions_total", "Members suspended after six unanswered attempts of a reliable send.",
              n(rs.suspensions));

    // Other per-member bounds.
    e.counter("ostrel_phone_call_requests_limited_total",
              "PHONE_CALL and PHONE_CALL_END requests over the per-member limit (acknowledged, no notices).",
              n(c.phoneCallRequestsLimited));
    e.family("ostrel_tokens_refused_total",
             "Share tokens not issued because the room held its maximum of tokens: invitations asked for, and "
             "permanent tokens of clients admitted by invitation.",
             Type::Counter);
    // The label is a kind and not a reason because the cause is the same for both, the room's
    // maximum of tokens.
    e.sample("ostrel_tokens_refused_total", {{"kind", "invitation"}}, n(c.tokens.invitationsRefused));
    e.sample("ostrel_tokens_refused_total", {{"kind", "permanent"}}, n(c.tokens.permanentRefused));
    e.counter("ostrel_invitations_unsaved_total",
              "Invitations withdrawn because the state save that was to hold them failed.",
              n(c.tokens.invitationsUnsaved));

    // Logging.
    e.counter("ostrel_log_records_dropped_total", "Log records dropped because the log queue was full.",
              n(src.logQueue ? src.logQueue->droppedRecords() : uint64_t{0}));
    // Either log source may be null. Its family is then still written, with 0, so the series
    // exists in every scrape.
    e.counter("ostrel_console_lines_dropped_total",
              "Log lines not written to standard output because it was blocked or closed (the log file has them).",
              n(src.console ? src.console->droppedWrites() : uint64_t{0}));

    // State saves.
    const SaveFigures& saves = c.saves;
    // Failures are included, so successful saves are the difference: 10 saves with 2 failures
    // leave 8.
    e.counter("ostrel_state_saves_total", "State saves run (successful or not).", n(saves.saves));
    e.counter("ostrel_state_save_failures_total", "State saves whose transaction failed.", n(saves.failures));
    // Describes the last save whatever its result, while the rows and bytes below belong to the
    // last successful one. After a failure they can speak of different saves.
    e.gauge("ostrel_state_last_save_duration_seconds", "Duration of the last state save.",
            saves.lastDurationSeconds);
    // A query for the age of the last save subtracts this from the current time. Before the first
    // success that gives the whole Unix time, so an alert has to allow for 0.
    e.gauge("ostrel_state_last_save_success_timestamp_seconds",
            "Unix time of the end of the last successful state save; 0 before the first.",
            saves.lastSuccessUnixSeconds);
    e.gauge("ostrel_state_last_save_rows_written", "Rows the last successful save wrote (only changed ones).",
            static_cast<double>(saves.lastRowsWritten));
    e.gauge("ostrel_state_last_save_bytes_written", "Sealed bytes the last successful save wrote.",
            static_cast<double>(saves.lastBytesWritten));

    // Public server list.
    e.family("ostrel_serverlist_announcements_total",
             "Announcements to the public server list, by result: a verified reply, or a failure.", Type::Counter);
    e.sample("ostrel_serverlist_announcements_total", {{"result", "success"}}, n(c.serverList.announced));
    e.sample("ostrel_serverlist_announcements_total", {{"result", "failure"}}, n(c.serverList.failed));

    // The process.
    const ProcessSample p = readProcessSample();
    // The process_ names without the server's prefix are those the Prometheus client libraries
    // use, so ready-made dashboards find them.
    e.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", p.cpuSeconds);
    // A figure that could not be read is left out with its HELP and TYPE lines, because a 0 would
    // look like a real measurement.
    if (p.residentBytes) {
        e.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", n(*p.residentBytes));
    }
    if (p.openFds) e.gauge("process_open_fds", "Number of open file descriptors.", n(*p.openFds));
    // Also absent when the limit is unlimited, so a query dividing open by maximum descriptors
    // then gives no result.
    if (p.maxFds) e.gauge("process_max_fds", "Maximum number of open file descriptors.", n(*p.maxFds));
    // A duration in double counts seconds and keeps the fraction: 1500250 milliseconds become
    // 1500.25.
    const auto start = std::chrono::duration<double>(st.startTime.time_since_epoch()).count();
    e.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", start);
    // Moves the text out of e, so nothing may be added to e after this.
    return e.take();
}

}  // namespace ostrel::metrics
