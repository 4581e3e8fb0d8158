/*
 * Takes operator command lines apart and builds the replies as text, without printing anything
 * itself. A line goes through splitWords, and its first word, already in lower case, goes to
 * runSharedCommand with the remaining words as arguments. The commands read the server through the
 * OperatorView; only kick and loglevel act on it, through OperatorCommands. The caller passes in
 * the time, so the lines of one reply carry the same stamp.
 */
#include "console/commands.h"

#include <cctype>
#include <charconv>

#include "common/version.h"
#include "console/format.h"
#include "console/process_stats.h"
#include "console/views.h"

namespace ostrel::console {

// The words are views into line and copy nothing, so the text behind it must outlive them.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // White space at the end of the line leaves an empty run, which is dropped here: "  kick 7
        // " gives "kick" and "7".
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    // The cast matters where char is signed: a byte above 127 would be negative, and tolower is
    // undefined for negative values other than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::optional<int64_t> parseSigned(std::string_view s) {
    // from_chars accepts a leading minus but no plus, so a plus is removed first: "+30" gives 30.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "30s" stops at the s and is refused, as is a number too
    // large for int64_t.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint16_t> parseUid(std::string_view s) {
    // Turns away an empty text, a sign or a blank before the number is parsed.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
    uint16_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports a value that does not fit 16 bits, so "70000" is refused instead of
    // wrapping round to 4464.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string statisticsLines(const OperatorView& view, WallTime now) {
    const uint64_t heap = heapInUse();
    // One copy supplies the figures of every line below, so they belong together; st refers into
    // this copy.
    const ServerCounters counters = view.counters();
    const int32_t clients = counters.clients;
    const int32_t rooms = counters.rooms;
    const TrafficFigures& st = counters.traffic;
    // Each call returns two texts, the current rate and the running total, which the bandwidth
    // line prints as "rate (total)".
    const auto [txRate, txTotal] = formatBandwidth(st.currentBytesSentPerSecond, st.totalBytesSent);
    const auto [rxRate, rxTotal] = formatBandwidth(st.currentBytesRcvdPerSecond, st.totalBytesReceived);
    std::string text = timestamped(now, printfText("Ostrel version %s", kServerVersion));
    text +=
        timestamped(now, printfText("Uptime: %s | RAM: %s | Tasks: %d | Clients: %d/%lld | Rooms: %d",
                                    formatUptime(now - st.startTime).c_str(), formatBytes(heap).c_str(), taskCount(),
                                    clients, static_cast<long long>(view.settings().maxUsers), rooms));
    text += timestamped(now, printfText("Protocol: %d | Min Required: %d", kProtocolVersion, kMinProtocolVersion));
    text += timestamped(now, printfText("Bandwidth TX: %s (%s) | RX: %s (%s)", txRate.c_str(), txTotal.c_str(),
                                        rxRate.c_str(), rxTotal.c_str()));
    // The casts make the arguments match %llu whatever integer type the counters have.
    text += timestamped(now, printfText("Packets   TX: %llu pps | RX: %llu pps",
                                        static_cast<unsigned long long>(st.currentPacketsSentPerSecond),
                                        static_cast<unsigned long long>(st.currentPacketsRcvdPerSecond)));
    return text;
}

std::string statusText(const OperatorView& view, WallTime now) {
    const OperatorSettings cfg = view.settings();
    std::string text = timestamped(
        now, printfText("Address: %s:%lld | Public: %s | Password Protected: %s | Server Name: %s",
                        cfg.bindAddress.c_str(), static_cast<long long>(cfg.port), trueFalse(cfg.isPublic),
                        trueFalse(cfg.passwordProtected), termSafe(cfg.serverName).c_str()));
    text += statisticsLines(view, now);
    // Read anew after statisticsLines took its own copy, so on a busy server the totals may be
    // slightly newer than the lines above.
    const TrafficFigures st = view.counters().traffic;
    text += timestamped(now, printfText("Total connections: %llu | Total rooms created: %llu",
                                        static_cast<unsigned long long>(st.totalClientsConnected),
                                        static_cast<unsigned long long>(st.totalRoomsCreated)));
    return text;
}

std::string kickReason(const std::vector<std::string_view>& words) {
    std::string reason;
    for (size_t i = 0; i < words.size(); ++i) {
        // The spacing typed by the operator is not kept: "too   loud" arrives as two words and
        // becomes "too loud".
        if (i > 0) reason += ' ';
        reason += words[i];
    }
    return reason.empty() ? std::string(kDefaultKickReason) : reason;
}

std::optional<CommandReply> runSharedCommand(std::string_view command, const std::vector<std::string_view>& args,
                                             const OperatorView& view, OperatorCommands& commands, WallTime now) {
    // Empty when no argument was given. pending and inboxes pass it on like that, while the
    // commands that need an argument test args themselves. Surplus words are ignored, except after
    // kick.
    const std::string_view first = args.empty() ? std::string_view() : args[0];
    const auto done = [](std::string text) { return CommandReply{CommandResult::Done, std::move(text)}; };
    // Fills both forms of the reply: the stamped text and the plain message for a one-line error.
    const auto usage = [now](std::string_view text) {
        return CommandReply{CommandResult::Usage, timestamped(now, text), std::string(text)};
    };

    if (command == "status") return done(statusText(view, now));
    if (command == "tree") return done(displayTree(view.roomsAndClients(), now));
    if (command == "users") return done(displayUsers(view.roomsAndClients(), now));
    if (command == "rooms") return done(displayRooms(view.rooms(), now));
    if (command == "handshakes") return done(displayHandshakeList(view.handshakes(), now));
    if (command == "pending") return done(displayPendingClients(view.rooms(), first, now));
    if (command == "inboxes") return done(displayInboxes(view.inboxes(first), first, now));
    if (command == "tokens") {
        if (args.empty()) return usage("Usage: tokens <room_uid>");
        const std::string roomUid(first);
        const std::optional<RoomTokensSnapshot> room = view.roomTokens(roomUid);
        if (!room) {
            // displayRoomTokens gets the empty optional as well and words the reply for the
            // missing room; the message beside it is written here.
            return CommandReply{CommandResult::NotFound, displayRoomTokens(room, roomUid, now),
                                "Room with UID '" + termSafe(roomUid) + "' does not exist."};
        }
        return done(displayRoomTokens(room, roomUid, now));
    }
    if (command == "kick") {
        if (args.empty()) return usage("Usage: kick <uid_użytkownika> [reason - optional]");
        const std::optional<uint16_t> uid = parseUid(first);
        if (!uid) return usage("Error: Invalid UID (must be a number).");
        // The test for empty args above makes begin() + 1 valid. For "kick 7" the range is empty,
        // and kickReason supplies the default.
        commands.kick(*uid, kickReason(std::vector<std::string_view>(args.begin() + 1, args.end())));
        // Confirms only that the request was passed on; whether a user has that UID is not looked
        // up here.
        return done(
            timestamped(now, printfText("A request has been sent to kick the user at UID %u", unsigned{*uid})));
    }
    if (command == "loglevel") {
        if (args.empty()) return usage("Usage: loglevel <DEBUG|INFO|WARN|ERROR>");
        // Makes "debug" as good as "DEBUG". Only the four listed words get as far as setLogLevel.
        const std::string level = asciiUpper(first);
        if (level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR") {
            // The operator's own word is echoed, so it goes through termSafe first; "verbose" is
            // reported as VERBOSE.
            return usage("Invalid level: " + termSafe(level) + ". Available: DEBUG, INFO, WARN, ERROR");
        }
        if (Status st = commands.setLogLevel(level); !st) {
            const std::string text = "Error setting log level: " + termSafe(st.error().text);
            return CommandReply{CommandResult::Failed, timestamped(now, text), text};
        }
        return done(timestamped(now, "CLI log level has been set to: " + level));
    }
    // Each command above returns its own reply, so this is reached only by an unknown word, which
    // the caller can then match against commands of its own.
    return std::nullopt;
}

}  // namespace ostrel::console
