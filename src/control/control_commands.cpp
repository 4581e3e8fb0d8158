/*
 * Turns one control request into one reply: the OK line followed by text or a JSON document, or a
 * single error line. Control passes through three stages in a fixed order: commands answered here,
 * then the views in JSON form when the request asks for JSON, and last the commands shared with
 * the console. The JSON builders work on snapshots passed to them, apart from the status builder,
 * which reads the view itself. Nothing is remembered between requests, and one time taken at the
 * start serves the whole reply. Actions are logged before they run, and the shutdown is handed
 * back to the caller to run after the reply is sent.
 */
#include "control/control_commands.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/clock.h"
#include "common/version.h"
#include "console/commands.h"
#include "console/format.h"
#include "console/process_stats.h"

namespace ostrel::control {

using Json = nlohmann::ordered_json;
using console::CommandResult;
using console::WallTime;

std::string rfc3339(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // Converts in UTC, which the literal Z in the format claims; local time here would make each
    // timestamp wrong by the zone's offset. The result goes into the caller's tm, so threads do
    // not share a static buffer.
    gmtime_r(&secs, &tm);
    // A four-digit year gives 20 characters and the terminating null, so 32 bytes leave room to
    // spare.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

namespace {

// One list feeds both forms of help: the text prints an entry per line, the JSON form holds the
// same strings as an array, heading included. A command added to run() appears in help only when
// it gets a line here.
constexpr const char* kHelpLines[] = {
    "Commands (ostrel-ctl [--json] COMMAND [ARGS]):",
    "status - Server address, statistics and totals.",
    "stats - The statistics lines once (periodic statistics: watch -n 3 ostrel-ctl stats).",
    "tree - Rooms and their members.",
    "users - Connected users.",
    "rooms - Active rooms.",
    "handshakes - Clients establishing a connection.",
    "pending [room_uid] - Clients waiting for their first member list.",
    "inboxes [room_uid] - Sender-key inboxes.",
    "tokens <room_uid> - The room's tokens.",
    "kick <uid> [reason] - Kicks the user from the server.",
    "loglevel <DEBUG|INFO|WARN|ERROR> - Sets the log level of the server's console.",
    "save - Saves the state now and tells how long it took.",
    "version - Server version and protocol.",
    "exit - Stops the server (the reply comes first; the connection closes when the process ends).",
};

// A negative span becomes 0, since the wall clock can be set back to before the start being
// measured. The rest is cut, not rounded: 2.9 s gives 2.
int64_t wholeSeconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::max(d, std::chrono::nanoseconds::zero())).count();
}

// A missing name is written as null, so the key is present in the document either way.
Json nameOrNull(const std::optional<std::string>& name) { return name ? Json(*name) : Json(nullptr); }

// Serves both status and stats when JSON is asked for. Settings and counters come from two
// separate calls, so they are not one joint snapshot.
Json statusJson(const OperatorView& view, WallTime now) {
    const OperatorSettings cfg = view.settings();
    const ServerCounters c = view.counters();
    const TrafficFigures& t = c.traffic;
    // The ordered JSON type keeps the fields in the order written here. For the last successful
    // save, a time of 0 or less means there is none and gives null; otherwise the fractional Unix
    // seconds are cast to the clock's own duration before formatting.
    return Json{
        {"version", kServerVersion},
        {"protocol", kProtocolVersion},
        {"min_protocol", kMinProtocolVersion},
        {"server_name", cfg.serverName},
        {"bind_address", cfg.bindAddress},
        {"port", cfg.port},
        {"public", cfg.isPublic},
        {"password_protected", cfg.passwordProtected},
        {"now", rfc3339(now)},
        {"started_at", rfc3339(t.startTime)},
        {"uptime_seconds", wholeSeconds(now - t.startTime)},
        {"clients", c.clients},
        {"max_users", cfg.maxUsers},
        {"rooms", c.rooms},
        {"handshakes", c.handshakesInProgress},
        {"heap_bytes", console::heapInUse()},
        {"tasks", console::taskCount()},
        {"traffic",
         {{"bytes_sent", t.totalBytesSent},
          {"bytes_received", t.totalBytesReceived},
          {"bytes_sent_per_second", t.currentBytesSentPerSecond},
          {"bytes_received_per_second", t.currentBytesRcvdPerSecond},
          {"packets_sent", t.totalPacketsSent},
          {"packets_received", t.totalPacketsReceived},
          {"packets_sent_per_second", t.currentPacketsSentPerSecond},
          {"packets_received_per_second", t.currentPacketsRcvdPerSecond}}},
        {"total_connections", t.totalClientsConnected},
        {"total_rooms_created", t.totalRoomsCreated},
        {"saves",
         {{"completed", c.saves.saves},
          {"failed", c.saves.failures},
          {"last_duration_seconds", c.saves.lastDurationSeconds},
          {"last_success_at", c.saves.lastSuccessUnixSeconds > 0
                                  ? Json(rfc3339(std::chrono::system_clock::time_point(
                                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                            std::chrono::duration<double>(c.saves.lastSuccessUnixSeconds)))))
                                  : Json(nullptr)}}},
    };
}

Json clientJson(const ClientSnapshot& c, WallTime now) {
    return Json{{"uid", c.uid},
                {"username", c.username},
                {"room_uid", c.roomUid},
                {"address", c.address.toString()},
                {"connected_at", rfc3339(c.connectedAt)},
                {"uptime_seconds", wholeSeconds(now - c.connectedAt)},
                {"list_synced", c.listSynced},
                {"encryption", c.hasEncryption},
                {"role", c.role}};
}

Json usersJson(const RoomsAndClients& s, WallTime now) {
    // The keys are views into the UIDs held by the snapshot, so the map must not outlive it.
    // Should a UID occur twice, emplace keeps the first room.
    std::unordered_map<std::string_view, const RoomSnapshot*> rooms;
    for (const auto& r : s.rooms) rooms.emplace(r.uid, &r);
    Json users = Json::array();
    for (const auto& c : s.clients) {
        Json u = clientJson(c, now);
        auto it = rooms.find(c.roomUid);
        // A room that is not in the snapshot gives null where the text view prints N/A; room_uid
        // still carries the UID the client has. The field is appended after those from clientJson.
        u["room_name"] = it == rooms.end() ? Json(nullptr) : Json(it->second->name);
        users.push_back(std::move(u));
    }
    return Json{{"users", std::move(users)}};
}

// Starts from the rooms' member lists and looks each member up among the clients by UID. Unlike
// the text tree, which only counts members that are not connected, this form lists them.
Json treeJson(const RoomsAndClients& s) {
    std::unordered_map<uint16_t, const ClientSnapshot*> clients;
    for (const auto& c : s.clients) clients.emplace(c.uid, &c);
    Json rooms = Json::array();
    for (const auto& room : s.rooms) {
        Json members = Json::array();
        for (const auto& e : room.members) {
            auto it = clients.find(e.uid);
            // Guards each use of the iterator below: for a member without a client the address is
            // null and both flags are false, and the end iterator is never dereferenced.
            const bool connected = it != clients.end();
            members.push_back(Json{{"uid", e.uid},
                                   {"username", e.username},
                                   {"role", e.role},
                                   {"connected", connected},
                                   {"address", connected ? Json(it->second->address.toString()) : Json(nullptr)},
                                   {"list_synced", connected && it->second->listSynced},
                                   {"encryption", connected && it->second->hasEncryption}});
        }
        rooms.push_back(Json{{"uid", room.uid},
                             {"name", room.name},
                             {"has_password", room.hasPassword},
                             {"encrypted", room.encrypted},
                             {"members", std::move(members)}});
    }
    return Json{{"rooms", std::move(rooms)}};
}

Json roomsJson(const std::vector<RoomSnapshot>& rooms, WallTime now) {
    Json out = Json::array();
    for (const auto& r : rooms) {
        // Members and pending are counts here; the lists themselves are in the tree and pending
        // documents.
        out.push_back(Json{{"uid", r.uid},
                           {"name", r.name},
                           {"created_at", rfc3339(r.createdAt)},
                           {"uptime_seconds", wholeSeconds(now - r.createdAt)},
                           {"members", r.members.size()},
                           {"pending", r.pending.size()},
                           {"encrypted", r.encrypted},
                           {"has_password", r.hasPassword}});
    }
    return Json{{"rooms", std::move(out)}};
}

Json handshakesJson(const std::vector<HandshakeSnapshot>& handshakes) {
    Json out = Json::array();
    for (const auto& h : handshakes) {
        // The status goes out as the raw number and as a word: 1 gives JOIN_REQUEST, every other
        // value gives ACK.
        out.push_back(Json{{"session_id", h.sessionId},
                           {"uid", h.uid},
                           {"address", h.address.toString()},
                           {"status", h.status},
                           {"waiting_for", h.status == 1 ? "JOIN_REQUEST" : "ACK"},
                           {"retries", h.retries}});
    }
    return Json{{"handshakes", std::move(out)}};
}

Json pendingJson(const std::vector<RoomSnapshot>& rooms, std::string_view filter) {
    Json out = Json::array();
    for (const auto& r : rooms) {
        // An empty filter lets all rooms through, otherwise the UID must match exactly. Rooms with
        // nobody waiting are left out in both cases, so an unknown UID and a room with no pending
        // clients both give an empty array, not an error.
        if ((!filter.empty() && r.uid != filter) || r.pending.empty()) continue;
        Json waiting = Json::array();
        for (const auto& c : r.pending) {
            waiting.push_back(Json{{"uid", c.uid},
                                   {"username", c.username},
                                   {"address", c.address.toString()},
                                   {"joined_at", rfc3339(c.connectedAt)}});
        }
        out.push_back(Json{{"uid", r.uid}, {"name", r.name}, {"pending", std::move(waiting)}});
    }
    return Json{{"rooms", std::move(out)}};
}

// Takes no filter, because the caller has already passed it to the view when asking for the
// snapshot.
Json inboxesJson(const std::vector<RoomInboxesSnapshot>& rooms) {
    Json out = Json::array();
    for (const auto& r : rooms) {
        // Leaves out rooms without inboxes, while an inbox without keys is still listed with an
        // empty keys array.
        if (r.inboxes.empty()) continue;
        Json inboxes = Json::array();
        for (const auto& inbox : r.inboxes) {
            Json keys = Json::array();
            for (const auto& k : inbox.keys) {
                // Only the size of a key is reported, not its bytes.
                keys.push_back(
                    Json{{"from_uid", k.fromUid}, {"from_name", nameOrNull(k.fromName)}, {"bytes", k.size}});
            }
            inboxes.push_back(Json{{"owner_uid", inbox.owner},
                                   {"owner_name", nameOrNull(inbox.ownerName)},
                                   {"version", inbox.version},
                                   {"hash", inbox.hash},
                                   {"keys", std::move(keys)}});
        }
        out.push_back(Json{
            {"uid", r.roomUid}, {"name", r.roomName}, {"encrypted", r.encrypted}, {"inboxes", std::move(inboxes)}});
    }
    return Json{{"rooms", std::move(out)}};
}

// A token is a credential: like the console, only its first characters are shown.
Json tokensJson(const RoomTokensSnapshot& room, WallTime now) {
    Json tokens = Json::array();
    for (const auto& t : room.tokens) {
        // A permanent token has a null expiry and is never expired, whatever its expiry field
        // holds. For the others the comparison is strict: a token whose expiry equals now is not
        // yet expired.
        tokens.push_back(Json{{"token_start", t.display.substr(0, 6)},
                              {"permanent", t.permanent},
                              {"expires_at", t.permanent ? Json(nullptr) : Json(rfc3339(t.expiry))},
                              {"expired", !t.permanent && t.expiry < now}});
    }
    return Json{{"room_uid", room.roomUid}, {"room_name", room.roomName}, {"tokens", std::move(tokens)}};
}

// Names come from clients: never an exception for bytes that are not UTF-8
// (replaced by U+FFFD), and everything outside ASCII written as \u escapes,
// so that the document shows no control or format character on a terminal.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n"; }

std::string ok(const std::string& body) { return std::string(kOkLine) + body; }

// Used for the log line, where the boundaries between arguments are lost: the words 7, too and
// loud become "7 too loud".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// The caller handles Done before asking, so that case is listed only to cover the enumeration.
// Without a default label, a compiler's switch warning can point out a newly added result.
std::string_view errorCode(CommandResult r) {
    switch (r) {
        case CommandResult::Usage: return "usage";
        case CommandResult::NotFound: return "not_found";
        case CommandResult::Failed:
        case CommandResult::Done: break;
    }
    return "failed";
}

// Compares upper-case names only, so the caller converts the argument first.
bool isLevelName(std::string_view level) {
    return level == "DEBUG" || level == "INFO" || level == "WARN" || level == "ERROR";
}

// Takes a fresh snapshot and scans it. The answer holds for that moment; the client may leave
// right after.
bool connected(const OperatorView& view, uint16_t uid) {
    const RoomsAndClients s = view.roomsAndClients();
    return std::any_of(s.clients.begin(), s.clients.end(), [uid](const ClientSnapshot& c) { return c.uid == uid; });
}

}  // namespace

ControlReply ControlCommands::run(const ControlRequest& request, const PeerCredentials& peer) {
    const WallTime now = WallClock::now();
    const std::string& command = request.command;
    // Views into the request's strings, not copies: they and the value below are valid only while
    // the request lives.
    const std::vector<std::string_view> args(request.args.begin(), request.args.end());
    // Without arguments this is empty, which pending and inboxes read as "every room".
    const std::string_view first = args.empty() ? std::string_view() : args[0];
    const auto logAction = [&] {
        log_.info("Control command", "command", command, "args", joined(request.args), "peer_uid", peer.uid,
                  "peer_pid", peer.pid);
    };
    // Takes both forms as callables and runs only the one requested, so the other is never built.
    const auto reply = [&](const std::function<Json()>& json, const std::function<std::string()>& text) {
        return ControlReply{ok(request.json ? dumpJson(json()) : text())};
    };

    if (command == "help") {
        std::string text;
        for (const char* l : kHelpLines) text += std::string(l) + "\n";
        Json commands = Json::array();
        for (const char* l : kHelpLines) commands.push_back(l);
        return reply([&] { return Json{{"help", commands}}; }, [&] { return text; });
    }
    if (command == "version") {
        return reply(
            [&] {
                return Json{{"version", kServerVersion},
                            {"protocol", kProtocolVersion},
                            {"min_protocol", kMinProtocolVersion}};
            },
            [&] {
                return console::timestamped(
                    now, console::printfText("Ostrel version %s | Protocol: %d | Min Required: %d", kServerVersion,
                                             kProtocolVersion, kMinProtocolVersion));
            });
    }
    if (command == "stats") {
        // Any argument is refused, since one reply cannot carry output that repeats.
        if (!args.empty()) {
            return ControlReply{errorLine(
                "not_available", "periodic statistics need the server's console; run: watch -n 3 ostrel-ctl stats")};
        }
        return reply([&] { return statusJson(view_, now); }, [&] { return console::statisticsLines(view_, now); });
    }
    // Answered before the shared commands are reached, with or without arguments.
    if (command == "statusbar") {
        return ControlReply{errorLine("not_available", "the status bar is drawn on the server's own terminal only")};
    }
    if (command == "save") {
        logAction();
        // Blocks the control thread until the save ends, so other control connections wait as
        // well. The timestamp in the text reply was taken before this call and so marks the start
        // of the request.
        const SaveOutcome outcome = commands_.saveNow();
        if (!outcome.committed) return ControlReply{errorLine("failed", "the save was not committed (see the log)")};
        const double seconds = outcome.duration.count();
        return reply(
            [&] {
                return Json{{"committed", true}, {"duration_seconds", seconds}};
            },
            [&] {
                // The JSON form reports seconds and the text milliseconds: 0.0123 becomes "12.3
                // ms".
                return console::timestamped(now, console::printfText("State saved in %.1f ms", seconds * 1000));
            });
    }
    if (command == "exit") {
        logAction();
        ControlReply r = reply(
            [&] {
                return Json{{"stopping", true}};
            },
            [&] { return console::timestamped(now, "The server is shutting down."); });
        // The stop is not called here, because the process could then end before the client has
        // its answer. The control server runs this once the last byte of the reply is sent, and
        // drops it if the client goes away earlier. The lambda holds this object's address, so the
        // object must outlive the connection.
        r.afterSent = [this] { commands_.stop("Zamykanie serwera na polecenie użytkownika..."); };
        return r;
    }

    // The console's views in their JSON forms, each from a snapshot of its own.
    if (request.json) {
        // Stays empty for a command with no view here, and for tokens without a room; those go on
        // to the shared commands below.
        std::optional<Json> j;
        if (command == "status") j = statusJson(view_, now);
        else if (command == "tree") j = treeJson(view_.roomsAndClients());
        else if (command == "users") j = usersJson(view_.roomsAndClients(), now);
        else if (command == "rooms") j = roomsJson(view_.rooms(), now);
        else if (command == "handshakes") j = handshakesJson(view_.handshakes());
        else if (command == "pending") j = pendingJson(view_.rooms(), first);
        else if (command == "inboxes") j = inboxesJson(view_.inboxes(first));
        else if (command == "tokens" && !args.empty()) {
            const std::optional<RoomTokensSnapshot> room = view_.roomTokens(std::string(first));
            // A missing room is an error, while a room without tokens gives a document with an
            // empty array.
            if (!room) {
                return ControlReply{
                    errorLine("not_found", "Room with UID '" + std::string(first) + "' does not exist.")};
            }
            j = tokensJson(*room, now);
        }
        if (j) return ControlReply{ok(dumpJson(*j))};
    }

    // The console's own commands, with its replies.
    if (command == "kick" && !args.empty()) {
        // Runs before the action is logged, so a kick aimed at an absent client leaves no log
        // line. An argument that does not parse as a UID skips this check and is left to the
        // shared command to answer.
        if (const std::optional<uint16_t> uid = console::parseUid(first); uid && !connected(view_, *uid)) {
            return ControlReply{
                errorLine("not_found", "no client with UID " + std::to_string(*uid) + " is connected")};
        }
    }
    // An action with valid arguments is logged before it acts.
    const bool acts = !args.empty() && ((command == "kick" && console::parseUid(first)) ||
                                        (command == "loglevel" && isLevelName(console::asciiUpper(first))));
    // "kick abc" or "loglevel loud" is not logged, as neither can act; "loglevel debug" is,
    // because the name is upper-cased before the check.
    if (acts) logAction();
    // An empty result means the name is not a shared command either, which makes this the place
    // where unknown commands are detected. Otherwise the result holds the outcome with its text or
    // message.
    std::optional<console::CommandReply> shared = console::runSharedCommand(command, args, view_, commands_, now);
    if (!shared) {
        return ControlReply{errorLine("unknown_command", "unknown command '" + command + "'; try: ostrel-ctl help")};
    }
    if (shared->result != CommandResult::Done) {
        return ControlReply{errorLine(errorCode(shared->result), shared->message)};
    }
    if (!request.json) return ControlReply{ok(shared->text)};
    Json j;
    // The views have returned their JSON above, so what remains are the actions. The else branch
    // treats everything that is not a kick as loglevel: another shared command that ends in Done
    // needs a branch of its own, or its reply would carry a level field.
    if (command == "kick") {
        // The dereference and the begin() + 1 rely on a kick ending in Done only when its first
        // argument parsed as a UID. For "kick 7 too loud" the UID is 7, and the reason is built
        // from the two words after it.
        j = Json{{"uid", *console::parseUid(first)},
                 {"reason", console::kickReason(std::vector<std::string_view>(args.begin() + 1, args.end()))},
                 {"requested", true}};
    } else {
        j = Json{{"level", console::asciiUpper(first)}};
    }
    return ControlReply{ok(dumpJson(j))};
}

}  // namespace ostrel::control
