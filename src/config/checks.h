#pragma once
// Checks and corrections of the loaded configuration, and the fall-backs that
// are applied where a value is used (the record itself keeps what was written).
//
// Start-up order:
//   LoadConfig -> checkPasswordHash -> checkServerName (before the log pipeline
//   exists; any failure ends the process), then, when the server record is built:
//   correctPublicAddress, correctMaxUsers, correctClientCheckInterval.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ostrel {

inline constexpr size_t kMaxServerNameBytes = 96;
inline constexpr int64_t kFallbackMaxUsers = 2;
inline constexpr int64_t kFallbackClientCheckIntervalSeconds = 5;
inline constexpr int64_t kDefaultServerListIntervalSeconds = 60;
inline constexpr int64_t kDefaultMaxStateAgeMinutes = 15;
inline constexpr int64_t kDefaultStateSaveIntervalSeconds = 30;
inline constexpr int64_t kMaxStateSaveIntervalSeconds = 3600;
inline constexpr int64_t kMaxReceiveWorkers = 256;
inline constexpr int64_t kDefaultMaxAudioDelayMs = 60;
inline constexpr int64_t kMaxAudioDelayMs = 10000;

// Trims password_hash in place. Fails when password protection is on and the
// trimmed hash is empty; the hash is not otherwise validated here.
Status checkPasswordHash(Config& cfg);

// Cuts server_name to its first 96 bytes and requires one or more of
// [a-zA-Z0-9 ._()#-]. On success the cut name replaces the configured one.
Status checkServerName(Config& cfg);

// Where the metrics endpoint listens: an IPv4 address in dotted form (or
// "localhost") and a port, "127.0.0.1:9477". Port 0 lets the system choose.
struct MetricsEndpoint {
    std::string host;
    uint16_t port = 0;
};

// metrics.listen, trimmed: empty means no endpoint (nullopt); anything that is
// not host:port as above is an error that stops start-up.
Result<std::optional<MetricsEndpoint>> parseMetricsListen(std::string_view listen);

// The control socket's settings, checked: the path (empty: no socket) fits a
// Unix socket address (at most 107 bytes) and holds no NUL; the group is
// empty, a group number, or a name of letters, digits and ._- (whether it
// exists is found out when the socket is made).
struct ControlSocketSettings {
    std::string path;
    std::string group;
};
inline constexpr size_t kMaxControlSocketPathBytes = 107;
Result<std::optional<ControlSocketSettings>> parseControlSettings(const ControlConfig& control);

// Trims public_address; drops (with a WARN) a value that was only white space
// or holds anything other than ASCII letters, digits, dots and hyphens.
void correctPublicAddress(Config& cfg, Logger& log);

// Replaces a max_users outside 1..65535 by 2, with a WARN.
void correctMaxUsers(Config& cfg, Logger& log);

// The client time-out check needs a positive period: a clientCheckInterval of
// 0 or less (also a missing one) is replaced by 5 seconds, with a WARN.
void correctClientCheckInterval(Config& cfg, Logger& log);

// A state_save_interval outside 0..3600 seconds is replaced by 30, with a WARN.
void correctStateSaveInterval(Config& cfg, Logger& log);

// relay.workers outside 0..256 is replaced by 0 (one per CPU) and
// relay.max_audio_delay_ms outside 0..10000 by 60, each with a WARN.
void correctRelaySettings(Config& cfg, Logger& log);

// All the corrections above, in that order: what the server applies to its
// configuration when it is built, and what --check-config reports.
void correctConfig(Config& cfg, Logger& log);

// ---- values with their fall-backs, read where they are used ---------------

// Period of the client time-out check (corrected to be positive at start-up).
int64_t clientCheckIntervalSeconds(const TimeoutsConfig& t);

// serverlist_interval; 0 or less means 60 seconds.
int64_t serverListIntervalSeconds(const ServerConfig& s);

// sqlite_path; empty means "data/server_state.db".
std::string sqlitePath(const ServerConfig& s);

// max_state_age; below 1 means 15 minutes.
int64_t maxStateAgeMinutes(const ServerConfig& s);

}  // namespace ostrel
