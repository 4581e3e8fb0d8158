#pragma once
// The control socket's protocol (ostrel-ctl and the server), one request per
// connection:
//
//   request:  one line of at most kMaxRequestBytes bytes with its line feed:
//             [--json] COMMAND [ARGS...]   words separated by spaces or tabs
//   reply:    "OK\n" and the command's output (text as the console writes it,
//             or one JSON document and a line feed), then the server closes;
//             or one line "ERR <code>: <message>\n" and the server closes.
//
// Error codes (stable, for scripts): permission_denied, busy, too_long,
// bad_request, timeout, usage, unknown_command, not_found, not_available,
// failed. ostrel-ctl exits with 2 for usage and unknown_command, 1 for the others.
//
// Pure functions; no I/O.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::control {

inline constexpr size_t kMaxRequestBytes = 4096;

struct ControlRequest {
    bool json = false;
    std::string command;            // lower case
    std::vector<std::string> args;  // as sent
};

struct ProtocolError {
    std::string code;
    std::string message;
};

// Reads a request line (without its line feed). Refused: control characters
// other than tab, a byte sequence that is not UTF-8, no command word, an
// option other than --json.
std::variant<ControlRequest, ProtocolError> parseRequestLine(std::string_view line);

// "ERR <code>: <message>\n", the message with control and format characters escaped.
std::string errorLine(std::string_view code, std::string_view message);

inline constexpr std::string_view kOkLine = "OK\n";

}  // namespace ostrel::control
