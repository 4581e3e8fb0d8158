/*
 * Turns one request line into a ControlRequest, or into the ProtocolError that refuses it, and
 * formats refusals as reply lines. Parsing checks the bytes first, then splits words, then reads
 * leading options, so each step sees only text that passed the earlier ones. Nothing is kept
 * between calls.
 */
#include "control/protocol.h"

#include "common/text.h"

namespace ostrel::control {

std::variant<ControlRequest, ProtocolError> parseRequestLine(std::string_view line) {
    // A line ended with CR LF still has its CR here, which the control character check below would
    // refuse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            return ProtocolError{"bad_request", "the request holds control characters"};
        }
    }
    if (!isWellFormedUtf8(line)) return ProtocolError{"bad_request", "the request is not UTF-8 text"};
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    ControlRequest request;
    size_t at = 0;
    // Options count only before the command: "--json Status --x" gives json true, command "status"
    // and args {"--x"}.
    for (; at < words.size() && words[at].starts_with("--"); ++at) {
        if (words[at] != "--json") return ProtocolError{"usage", "unknown option " + words[at]};
        request.json = true;
    }
    if (at == words.size()) return ProtocolError{"usage", "no command given"};
    request.command = words[at];
    for (char& c : request.command) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    request.args.assign(words.begin() + static_cast<long>(at) + 1, words.end());
    return request;
}

std::string errorLine(std::string_view code, std::string_view message) {
    std::string line = "ERR ";
    line += code;
    line += ": ";
    appendEscapedText(line, message);
    line += '\n';
    return line;
}

}  // namespace ostrel::control
