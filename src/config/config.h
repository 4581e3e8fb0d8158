#pragma once
// The server's settings, read once from config.json. Field names follow the
// JSON keys' meaning; values are kept as written, and the fall-backs are
// applied where each value is used (see the helper functions below).
#include <cstdint>
#include <string>

#include "common/result.h"

namespace ostrel {

struct ServerConfig {
    int64_t Port = 0;
    std::string Address;                 // bind_address
    std::string PublicAddress;           // public_address
    int64_t StatusBar = 0;               // statusbar
    std::string ServerName;              // server_name
    std::string ServerListURL;           // serverlist_url (kept, no effect)
    int64_t MaxUsers = 0;                // max_users
    std::string ServerListToken;         // serverlist_token (kept, no effect)
    std::string OfficialToken;           // official_token
    bool ServerListEnabled = false;      // public
    int64_t ServerListInterval = 0;      // serverlist_interval, seconds
    bool ServerPasswordEnabled = false;  // password_protected
    std::string ServerPasswordHash;      // password_hash
    std::string SQLitePath;              // sqlite_path
    int64_t MaxStateAgeMinutes = 0;      // max_state_age
    // state_save_interval, seconds between periodic saves; 0 turns them off.
    // The one server setting whose absence does not mean 0.
    int64_t StateSaveInterval = 30;
};

struct TimeoutsConfig {
    int64_t ClientCheckInterval = 0;  // seconds
    int64_t ClientTimeout = 0;        // seconds
    int64_t HandshakeTimeout = 0;     // kept, no effect
};

// All logging values are text, also the numeric ones.
struct LoggingConfig {
    std::string LogDir;
    std::string Filename;
    std::string MaxSize;
    std::string MaxFiles;
    std::string Level;
    std::string DateFormat;  // kept, no effect
};

struct ValidationConfig {
    int64_t MaxUsernameLength = 0;
    int64_t MaxRoomNameLength = 0;
    std::string AllowedCharsRegex;
};

// The optional metrics endpoint (Prometheus text format over HTTP).
struct MetricsConfig {
    std::string Listen;  // "host:port"; empty: no endpoint
};

// The optional control socket (ostrel-ctl): a Unix stream socket.
struct ControlConfig {
    std::string Socket;  // its path; empty: no control socket
    std::string Group;   // a group name or number that owns it; empty: the server's own group
};

// How the server reads and relays datagrams.
struct RelayConfig {
    // workers: receive workers, each with its own socket on the server's
    // port; 0 (or absent) means one per CPU the process may run on.
    int64_t Workers = 0;
    // max_audio_delay_ms: audio that waited longer than this in a receive
    // queue is dropped instead of relayed late; 0 never drops it. Absent
    // means 60, not 0.
    int64_t MaxAudioDelayMs = 60;
};

struct Config {
    ServerConfig Server;
    TimeoutsConfig Timeouts;
    LoggingConfig Logging;
    ValidationConfig Validation;
    MetricsConfig Metrics;
    ControlConfig Control;
    RelayConfig Relay;
};

// Reads and decodes the file. Keys match regardless of letter case, unknown
// keys are ignored, a value of the wrong JSON type is an error.
// Errors: "failed to load file <path>: <cause>" / "file parsing error <path>: <cause>".
Result<Config> LoadConfig(const std::string& path);

// Decodes a configuration text (what LoadConfig does after reading the file;
// errors without the file part).
Result<Config> decodeConfig(const std::string& text);

}  // namespace ostrel
