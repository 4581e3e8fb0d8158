/*
 * Judges the decoded settings before the server uses them, in two ways: the check and parse
 * functions return an error for a value that cannot be accepted, while the correcting functions
 * overwrite it in the Config and log a warning. Both checks also write back what they accept,
 * trimmed or cut, so later readers see the tidied text. The getters at the end leave the record
 * alone, and three of them work out a fall-back at each call. The fourth relies on correctConfig
 * having run first.
 */
#include "config/checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

namespace ostrel {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale, and the bytes of a non-ASCII
// UTF-8 letter are refused.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9 ._()#-]+$
bool isValidServerName(std::string_view name) {
    // The loop below would let an empty text through, so the pattern's "one or more" is tested
    // here.
    if (name.empty()) return false;
    for (char c : name) {
        if (isAsciiAlnum(c)) continue;
        switch (c) {
            case ' ':
            case '.':
            case '_':
            case '(':
            case ')':
            case '#':
            // This continue belongs to the for loop: the listed characters share it and go on to
            // the next character.
            case '-': continue;
            default: return false;
        }
    }
    return true;
}

// ^[a-zA-Z0-9\.\-]+$
bool isValidPublicAddress(std::string_view addr) {
    if (addr.empty()) return false;
    for (char c : addr) {
        if (!isAsciiAlnum(c) && c != '.' && c != '-') return false;
    }
    return true;
}

}  // namespace

Result<std::optional<MetricsEndpoint>> parseMetricsListen(std::string_view listen) {
    const std::string_view text = trimSpace(listen);
    if (text.empty()) return std::optional<MetricsEndpoint>{};
    const auto bad = [&](std::string_view why) {
        return makeError("invalid metrics listen address \"" + std::string(text) + "\": " + std::string(why));
    };
    // The last colon divides host from port: "::1:9477" gives the host "::1", which the IPv4 test
    // below then refuses.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected host:port, e.g. 127.0.0.1:9477");
    const std::string host(text.substr(0, colon));
    const std::string_view portText = text.substr(colon + 1);
    in_addr addr{};
    // inet_pton reads only numeric addresses, so localhost is let in by name. The parsed addr is
    // not used further; the host is kept as text.
    if (host != "localhost" && ::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        return bad("the host must be an IPv4 address such as 127.0.0.1, or localhost");
    }
    uint32_t port = 0;
    // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
    // test: "65536" passes here and is refused after the loop.
    if (portText.empty() || portText.size() > 5) return bad("the port must be a number from 0 to 65535");
    for (char c : portText) {
        if (c < '0' || c > '9') return bad("the port must be a number from 0 to 65535");
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return bad("the port must be a number from 0 to 65535");
    return std::optional<MetricsEndpoint>{MetricsEndpoint{host, static_cast<uint16_t>(port)}};
}

Result<std::optional<ControlSocketSettings>> parseControlSettings(const ControlConfig& control) {
    const std::string_view path = trimSpace(control.Socket);
    const std::string_view group = trimSpace(control.Group);
    if (path.empty()) return std::optional<ControlSocketSettings>{};
    // On Linux a Unix socket address has 108 bytes for the path; 107 leaves room for the closing
    // NUL.
    if (path.size() > kMaxControlSocketPathBytes) {
        return makeError("invalid control socket path: longer than " + std::to_string(kMaxControlSocketPathBytes) +
                         " bytes");
    }
    // JSON can carry a NUL as an escape, and a C string would end there, naming a different,
    // shorter path.
    if (path.find('\0') != std::string_view::npos) return makeError("invalid control socket path: holds a NUL byte");
    // An empty group passes, as the loop has nothing to test.
    for (char c : group) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return makeError("invalid control socket group \"" + escapedText(group) + "\"");
    }
    return std::optional<ControlSocketSettings>{ControlSocketSettings{std::string(path), std::string(group)}};
}

Status checkPasswordHash(Config& cfg) {
    // Written back before the test, so a hash of only white space counts as empty; it is trimmed
    // even when protection is off.
    cfg.Server.ServerPasswordHash = std::string(trimSpace(cfg.Server.ServerPasswordHash));
    if (cfg.Server.ServerPasswordEnabled && cfg.Server.ServerPasswordHash.empty()) {
        return makeError("password protection is enabled but password_hash is empty");
    }
    return {};
}

Status checkServerName(Config& cfg) {
    std::string_view cut = cfg.Server.ServerName;
    // The cut comes before the character test, so an illegal character at byte 98 does no harm,
    // while one within the first 96 bytes fails the check.
    if (cut.size() > kMaxServerNameBytes) cut = cut.substr(0, kMaxServerNameBytes);
    if (!isValidServerName(cut)) return makeError("server name contains illegal characters");
    // cut points into the string being replaced; the temporary copies the bytes before the
    // assignment touches them.
    cfg.Server.ServerName = std::string(cut);
    return {};
}

void correctClientCheckInterval(Config& cfg, Logger& log) {
    if (cfg.Timeouts.ClientCheckInterval <= 0) {
        cfg.Timeouts.ClientCheckInterval = kFallbackClientCheckIntervalSeconds;
        log.warn("Invalid or missing clientCheckInterval in config. Using fallback interval", "interval",
                 std::chrono::seconds(kFallbackClientCheckIntervalSeconds));
    }
}

void correctPublicAddress(Config& cfg, Logger& log) {
    const std::string configured = cfg.Server.PublicAddress;
    std::string trimmed(trimSpace(configured));
    if (trimmed.empty()) {
        // An absent or empty address is a normal setting and passes silently; only white space is
        // worth a warning.
        if (!configured.empty()) {
            log.warn("The public_address parameter contained only whitespace and will be ignored.", "value",
                     configured);
        }
        cfg.Server.PublicAddress.clear();
        return;
    }
    if (!isValidPublicAddress(trimmed)) {
        log.warn(
            "Invalid public_address. Only alphanumeric characters, dots and hyphens are allowed. It will be "
            "ignored.",
            "invalid_value", trimmed);
        cfg.Server.PublicAddress.clear();
        return;
    }
    cfg.Server.PublicAddress = std::move(trimmed);
}

void correctMaxUsers(Config& cfg, Logger& log) {
    if (cfg.Server.MaxUsers < 1 || cfg.Server.MaxUsers > 65535) {
        cfg.Server.MaxUsers = kFallbackMaxUsers;
        log.warn("Invalid or missing max_users in config. Using fallback limit", "limit", kFallbackMaxUsers);
    }
}

void correctStateSaveInterval(Config& cfg, Logger& log) {
    const int64_t v = cfg.Server.StateSaveInterval;
    // 0 is valid and turns periodic saves off. An absent key already holds 30 from the Config
    // defaults, so it causes no warning.
    if (v < 0 || v > kMaxStateSaveIntervalSeconds) {
        cfg.Server.StateSaveInterval = kDefaultStateSaveIntervalSeconds;
        log.warn("Invalid state_save_interval in config. Using the default interval", "interval",
                 std::chrono::seconds(kDefaultStateSaveIntervalSeconds));
    }
}

void correctRelaySettings(Config& cfg, Logger& log) {
    if (cfg.Relay.Workers < 0 || cfg.Relay.Workers > kMaxReceiveWorkers) {
        // Logged before the reset, because the message reads the refused value from the record
        // itself.
        log.warn("Invalid relay.workers in config. Using one receive worker per CPU", "workers", cfg.Relay.Workers);
        cfg.Relay.Workers = 0;
    }
    if (cfg.Relay.MaxAudioDelayMs < 0 || cfg.Relay.MaxAudioDelayMs > kMaxAudioDelayMs) {
        log.warn("Invalid relay.max_audio_delay_ms in config. Using the default bound", "max_audio_delay_ms",
                 cfg.Relay.MaxAudioDelayMs, "default", kDefaultMaxAudioDelayMs);
        cfg.Relay.MaxAudioDelayMs = kDefaultMaxAudioDelayMs;
    }
}

// Each correction works on its own field, so the order affects only the order of the warnings. A
// second run finds nothing left to correct and stays silent.
void correctConfig(Config& cfg, Logger& log) {
    correctPublicAddress(cfg, log);
    correctMaxUsers(cfg, log);
    correctClientCheckInterval(cfg, log);
    correctStateSaveInterval(cfg, log);
    correctRelaySettings(cfg, log);
}

// No fall-back here: with a Config that has not been through correctClientCheckInterval this can
// be 0 or negative.
int64_t clientCheckIntervalSeconds(const TimeoutsConfig& t) { return t.ClientCheckInterval; }

int64_t serverListIntervalSeconds(const ServerConfig& s) {
    return s.ServerListInterval <= 0 ? kDefaultServerListIntervalSeconds : s.ServerListInterval;
}

std::string sqlitePath(const ServerConfig& s) {
    // Only an empty path is replaced; one made of spaces is returned as written.
    return s.SQLitePath.empty() ? "data/server_state.db" : s.SQLitePath;
}

int64_t maxStateAgeMinutes(const ServerConfig& s) {
    return s.MaxStateAgeMinutes < 1 ? kDefaultMaxStateAgeMinutes : s.MaxStateAgeMinutes;
}

}  // namespace ostrel
