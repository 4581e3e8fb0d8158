/*
 * Loads the JSON settings into a Config. LoadConfig reads the file and hands its text to
 * decodeConfig, which parses it with simdjson and passes each known top-level section to
 * decodeObject with that section's field table. A table pairs a JSON key with a pointer to the
 * member it fills, and the pointer's type decides in decodeField which JSON type is accepted.
 * Members whose key is absent or null keep the defaults of their struct. The first error ends the
 * decoding, and for a bad field it names a path such as server.port.
 */
#include "config/config.h"

#include "common/text.h"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel {

namespace {

// Reads the whole file; on failure returns the system's error text.
Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return makeError(std::strerror(errno));
    std::string data;
    struct stat st {};
    // The size is only a hint that saves reallocations; the loop reads until end of file, so a
    // wrong or failed size costs nothing but speed.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so trying again loses
            // nothing.
            if (errno == EINTR) continue;
            // Saved first, because close may itself change errno.
            int err = errno;
            ::close(fd);
            return makeError(std::strerror(err));
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string_view jsonTypeName(simdjson::dom::element_type t) {
    using T = simdjson::dom::element_type;
    switch (t) {
        case T::ARRAY: return "an array";
        case T::OBJECT: return "an object";
        case T::INT64:
        case T::UINT64: return "an integer";
        case T::DOUBLE: return "a number with a fraction or exponent";
        case T::STRING: return "a string";
        case T::BOOL: return "a boolean";
        case T::NULL_VALUE: return "null";
    }
    return "an unknown value";
}

Error typeError(const std::string& path, std::string_view expected, simdjson::dom::element_type got) {
    return makeError("cannot read \"" + path + "\": expected " + std::string(expected) + ", got " +
                     std::string(jsonTypeName(got)));
}

// One record field: its JSON key and where its value goes.
template <class Rec>
struct Field {
    std::string_view key;
    // The alternative held here selects the conversion in decodeField. A member of another type
    // cannot be listed in a table until both this variant and decodeField know it.
    std::variant<int64_t Rec::*, std::string Rec::*, bool Rec::*> member;
};

// Stores one JSON value into a field. null leaves the field untouched.
template <class Rec>
Status decodeField(simdjson::dom::element value, Rec& rec, const Field<Rec>& field, const std::string& path) {
    using T = simdjson::dom::element_type;
    const T type = value.type();
    // Defaults other than 0, such as 30 for state_save_interval, thus survive an explicit null,
    // and so does a value set by an earlier duplicate of the key.
    if (type == T::NULL_VALUE) return {};
    if (auto p = std::get_if<int64_t Rec::*>(&field.member)) {
        if (type == T::INT64) {
            // value_unsafe skips simdjson's own error check, which is sound only because the type
            // was tested just before; the other calls below rely on the same order.
            rec.** p = value.get_int64().value_unsafe();
            return {};
        }
        if (type == T::UINT64) {  // only produced above the int64 range
            return makeError("cannot read \"" + path + "\": number " +
                             std::to_string(value.get_uint64().value_unsafe()) +
                             " is out of range for a 64-bit integer");
        }
        // A number written 5.0 or 5e0 is a double to simdjson and is refused here, although its
        // value is whole.
        return typeError(path, "an integer", type);
    }
    if (auto p = std::get_if<std::string Rec::*>(&field.member)) {
        if (type != T::STRING) return typeError(path, "a string", type);
        // Copied, because the view points into the parser's memory, which goes away when
        // decodeConfig returns.
        rec.** p = std::string(value.get_string().value_unsafe());
        return {};
    }
    // Only bool is left at this point. A further alternative in the variant needs its own branch
    // above, or this std::get throws std::bad_variant_access.
    auto p = std::get<bool Rec::*>(field.member);
    if (type != T::BOOL) return typeError(path, "a boolean", type);
    rec.*p = value.get_bool().value_unsafe();
    return {};
}

// Decodes a JSON object into a record: keys match regardless of ASCII letter
// case, unknown keys are ignored, a repeated key overwrites the earlier value.
template <class Rec, size_t N>
Status decodeObject(simdjson::dom::element elem, Rec& rec, const Field<Rec> (&fields)[N], const std::string& path) {
    using T = simdjson::dom::element_type;
    if (elem.type() == T::NULL_VALUE) return {};
    if (elem.type() != T::OBJECT) return typeError(path, "an object", elem.type());
    const simdjson::dom::object obj = elem.get_object().value_unsafe();
    for (auto [key, value] : obj) {
        for (const auto& f : fields) {
            if (!equalsIgnoreAsciiCase(key, f.key)) continue;
            // The path uses the table's spelling, so an error under "PORT" is reported as
            // server.port. Fields stored before the error stay in rec, which decodeConfig then
            // discards.
            if (Status st = decodeField(value, rec, f, path + "." + std::string(f.key)); !st) return st;
            break;
        }
    }
    return {};
}

// An entry is the only link between a key and its member. A member without one silently keeps its
// default, and a misspelt key in the file goes unreported.
const Field<ServerConfig> kServerFields[] = {
    {"port", &ServerConfig::Port},
    {"bind_address", &ServerConfig::Address},
    {"public_address", &ServerConfig::PublicAddress},
    {"statusbar", &ServerConfig::StatusBar},
    {"server_name", &ServerConfig::ServerName},
    {"serverlist_url", &ServerConfig::ServerListURL},
    {"max_users", &ServerConfig::MaxUsers},
    {"serverlist_token", &ServerConfig::ServerListToken},
    {"official_token", &ServerConfig::OfficialToken},
    {"public", &ServerConfig::ServerListEnabled},
    {"serverlist_interval", &ServerConfig::ServerListInterval},
    {"password_protected", &ServerConfig::ServerPasswordEnabled},
    {"password_hash", &ServerConfig::ServerPasswordHash},
    {"sqlite_path", &ServerConfig::SQLitePath},
    {"max_state_age", &ServerConfig::MaxStateAgeMinutes},
    {"state_save_interval", &ServerConfig::StateSaveInterval},
};

// Matching ignores letter case but not underscores: "clienttimeout" finds its field,
// "client_timeout" does not.
const Field<TimeoutsConfig> kTimeoutsFields[] = {
    {"clientCheckInterval", &TimeoutsConfig::ClientCheckInterval},
    {"clientTimeout", &TimeoutsConfig::ClientTimeout},
    {"handshakeTimeout", &TimeoutsConfig::HandshakeTimeout},
};

// These members are all strings, so a bare number is an error: "maxSize": 10 fails with "expected
// a string, got an integer", while "10" in quotes is accepted.
const Field<LoggingConfig> kLoggingFields[] = {
    {"logDir", &LoggingConfig::LogDir},   {"filename", &LoggingConfig::Filename},
    {"maxSize", &LoggingConfig::MaxSize}, {"maxFiles", &LoggingConfig::MaxFiles},
    {"level", &LoggingConfig::Level},     {"dateFormat", &LoggingConfig::DateFormat},
};

const Field<ValidationConfig> kValidationFields[] = {
    {"maxUsernameLength", &ValidationConfig::MaxUsernameLength},
    {"maxRoomNameLength", &ValidationConfig::MaxRoomNameLength},
    {"allowedCharsRegex", &ValidationConfig::AllowedCharsRegex},
};

const Field<MetricsConfig> kMetricsFields[] = {
    {"listen", &MetricsConfig::Listen},
};

const Field<RelayConfig> kRelayFields[] = {
    {"workers", &RelayConfig::Workers},
    {"max_audio_delay_ms", &RelayConfig::MaxAudioDelayMs},
};

const Field<ControlConfig> kControlFields[] = {
    {"socket", &ControlConfig::Socket},
    {"group", &ControlConfig::Group},
};

}  // namespace

Result<Config> decodeConfig(const std::string& text) {
    // Owns the parsed document that root, obj and the string views refer to, so it has to live
    // until the loop is done.
    simdjson::dom::parser parser;
    // simdjson reads in blocks that may run past the end of the text, so it is given a copy with
    // spare bytes behind it.
    simdjson::padded_string padded(text);
    simdjson::dom::element root;
    if (auto err = parser.parse(padded).get(root); err) {
        return makeError(std::string("invalid JSON: ") + simdjson::error_message(err));
    }
    // A lone array or number is valid JSON and gets past the parser; the unchecked get_object
    // below needs this test.
    if (root.type() != simdjson::dom::element_type::OBJECT) {
        return makeError("cannot read the document: expected an object, got " +
                         std::string(jsonTypeName(root.type())));
    }
    Config cfg;
    const simdjson::dom::object obj = root.get_object().value_unsafe();
    for (auto [key, value] : obj) {
        // Starts as success, so an unknown section is skipped. A repeated section is decoded into
        // the same struct: "server" with port 1 followed by "Server" with max_users 5 leaves both
        // values set.
        Status st;
        if (equalsIgnoreAsciiCase(key, "server")) st = decodeObject(value, cfg.Server, kServerFields, "server");
        else if (equalsIgnoreAsciiCase(key, "timeouts"))
            st = decodeObject(value, cfg.Timeouts, kTimeoutsFields, "timeouts");
        else if (equalsIgnoreAsciiCase(key, "logging"))
            st = decodeObject(value, cfg.Logging, kLoggingFields, "logging");
        else if (equalsIgnoreAsciiCase(key, "validation"))
            st = decodeObject(value, cfg.Validation, kValidationFields, "validation");
        else if (equalsIgnoreAsciiCase(key, "metrics"))
            st = decodeObject(value, cfg.Metrics, kMetricsFields, "metrics");
        else if (equalsIgnoreAsciiCase(key, "control"))
            st = decodeObject(value, cfg.Control, kControlFields, "control");
        else if (equalsIgnoreAsciiCase(key, "relay")) st = decodeObject(value, cfg.Relay, kRelayFields, "relay");
        if (!st) return st.error();
    }
    return cfg;
}

Result<Config> LoadConfig(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return makeError("failed to load file " + path + ": " + text.error().text);
    auto cfg = decodeConfig(text.value());
    // With a quoted port the whole text reads: file parsing error config.json: cannot read
    // "server.port": expected an integer, got a string.
    if (!cfg) return makeError("file parsing error " + path + ": " + cfg.error().text);
    return cfg;
}

}  // namespace ostrel
