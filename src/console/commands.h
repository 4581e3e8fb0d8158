#pragma once
// The operators' commands that the console and the control socket share:
// the same command words, arguments and reply texts, so an operator learns
// one set. What only one of them has (the console's help, periodic
// statistics, status bar and exit; the control socket's save, version and
// JSON forms) stays with its owner.
//
// Every function here reads the server through the OperatorView and acts
// only through OperatorCommands; the texts are whole replies, time-stamped
// lines as the console prints them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/operator_commands.h"
#include "server/operator_view.h"

namespace ostrel::console {

using WallTime = std::chrono::system_clock::time_point;

// The words of a line, split at runs of white space.
std::vector<std::string_view> splitWords(std::string_view line);
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
// A decimal UID from 0 to 65535, digits only.
std::optional<uint16_t> parseUid(std::string_view s);
// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseSigned(std::string_view s);

// The reply of `status`: the address line, the statistics lines, the totals line.
std::string statusText(const OperatorView& view, WallTime now);
// The statistics lines (version, uptime and figures, protocol, bandwidth, packets).
std::string statisticsLines(const OperatorView& view, WallTime now);

// How a shared command went.
enum class CommandResult {
    Done,      // ran (a view was shown, a kick requested, the level set)
    Usage,     // a missing or malformed argument: the text is the usage or error reply
    NotFound,  // the named room does not exist (tokens)
    Failed,    // the action was refused (setting the log level)
};

struct CommandReply {
    CommandResult result = CommandResult::Done;
    std::string text;     // the reply as the console writes it
    std::string message;  // unless Done: the same without the time stamp, for a one-line error
};

// The kick's reason: the words joined with single spaces, or the default one.
std::string kickReason(const std::vector<std::string_view>& words);
inline constexpr std::string_view kDefaultKickReason = "Kicked from the server by admin";

// Runs one of the shared commands (status, tree, users, rooms, handshakes,
// pending, inboxes, tokens, kick, loglevel); command is lower case. nullopt
// when the word is not one of them.
std::optional<CommandReply> runSharedCommand(std::string_view command, const std::vector<std::string_view>& args,
                                             const OperatorView& view, OperatorCommands& commands, WallTime now);

}  // namespace ostrel::console
