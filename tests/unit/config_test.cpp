// Loading config.json and the start-up checks and corrections applied to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/startup_config.h"
#include "config/checks.h"
#include "config/config.h"
#include "logging/logger.h"

using namespace ostrel;

namespace {

// Feeds JSON texts through loading, the early checks and the corrections, then compares the
// settings, the stopping point and the log records. A table row goes to runStartup, which writes
// its text to a temporary file, loads it and returns an Outcome for the loop at the end of that
// test to compare. CapturingHandler collects what the corrections log, so warnings can be matched
// by text, attributes and order. The remaining tests call the loader and the smaller helpers
// directly, for fallback values, white-space trimming, the program name and the metrics address.
class CapturingHandler : public LogHandler {
public:
    // Accepts each level, so a correction that logs at an unexpected level is recorded and fails
    // the level comparison instead of being filtered out.
    bool enabled(LogLevel) const override { return true; }
    void handle(const LogRecord& r) override { records.push_back(r); }
    std::vector<LogRecord> records;
};

// A file in the test's temporary directory, unique per process (tests run in parallel).
std::string writeTempConfig(const std::string& text) {
    // Gives each call in this process its own file name: the first ends in "_0.json", the next in
    // "_1.json". It is a plain int, so calls must not run on several threads at once.
    static int counter = 0;
    std::string path = ::testing::TempDir() + "ostrel_config_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++) + ".json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a reader.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// The step at which start-up ended. None means that both checks passed and the corrections ran.
enum class Stop { None, Load, PasswordHash, ServerName };

// Which fields are filled depends on stop: loadError belongs to Load, cfg keeps its initial value
// after a failed load, and records stays empty unless stop is None.
struct Outcome {
    Stop stop = Stop::None;
    // The file is already deleted when the caller sees this. The path is kept because the loader's
    // error text contains it.
    std::string path;
    std::string loadError;
    Config cfg;
    std::vector<LogRecord> records;
};

// The start-up order: load, the three early checks, then the two corrections
// made when the server record is built.
Outcome runStartup(const std::string& json) {
    Outcome o;
    o.path = writeTempConfig(json);
    auto loaded = LoadConfig(o.path);
    // Removed before the result is looked at, so the early return for a failed load leaves no file
    // behind either.
    std::filesystem::remove(o.path);
    if (!loaded) {
        o.stop = Stop::Load;
        o.loadError = loaded.error().text;
        return o;
    }
    o.cfg = loaded.value();
    // The else makes the first failure the reported one: a config with the name "Bad/Name" and a
    // protected server without a hash ends as PasswordHash, and the name is not checked at all.
    if (!checkPasswordHash(o.cfg)) o.stop = Stop::PasswordHash;
    else if (!checkServerName(o.cfg)) o.stop = Stop::ServerName;
    // Corrections run only on a config that passed both checks, so a row that stops early must
    // list no warnings.
    if (o.stop != Stop::None) return o;
    // Held here as well as by the logger, so the records can be read once the corrections have
    // run.
    auto handler = std::make_shared<CapturingHandler>();
    Logger log(handler);
    // The order of these calls fixes the order of the records, and the table compares warnings by
    // position. Moving correctClientCheckInterval ahead of correctMaxUsers would fail the row that
    // expects both warnings.
    correctPublicAddress(o.cfg, log);
    correctMaxUsers(o.cfg, log);
    correctClientCheckInterval(o.cfg, log);
    correctStateSaveInterval(o.cfg, log);
    correctRelaySettings(o.cfg, log);
    o.records = handler->records;
    return o;
}

// {"server": {<members>}, "timeouts": {"clientCheckInterval": 5}}
std::string srv(const std::string& members) {
    // The members are pasted in as raw JSON, comma-separated and without outer braces; an empty
    // string gives an empty server object. The interval of 5 is there so that rows about the
    // server section do not also produce the interval warning.
    return R"({"server": {)" + members + R"(}, "timeouts": {"clientCheckInterval": 5}})";
}

// An expected log record. Attribute values are compared as text and in order, so a limit of 2 is
// written "2" and an interval of five seconds "5s".
struct Warning {
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
};

// The attribute carries the fallback, not the rejected value, which is why the rows for 65536, 0,
// -1 and a missing max_users can share this one constant.
const Warning kMaxUsersWarning{"Invalid or missing max_users in config. Using fallback limit", {{"limit", "2"}}};
const Warning kIntervalWarning{"Invalid or missing clientCheckInterval in config. Using fallback interval",
                               {{"interval", "5s"}}};
const Warning kSaveIntervalWarning{"Invalid state_save_interval in config. Using the default interval",
                                   {{"interval", "30s"}}};
// Only the message text is kept here, because the attributes depend on the row's input: the
// rejected address is logged after trimming, while a blank one is logged with its white space
// intact.
const char* const kAddressWarning =
    "Invalid public_address. Only alphanumeric characters, dots and hyphens are allowed. It will be ignored.";
const char* const kBlankAddressWarning =
    "The public_address parameter contained only whitespace and will be ignored.";

// Fields that a row leaves out take their defaults, and those defaults are expectations too:
// without .stop the start-up must succeed, and without .warnings nothing may be logged.
struct Row {
    const char* name;
    std::string json;
    Stop stop = Stop::None;
    // For Stop::Load: the text after "file parsing error <path>: "; a trailing "..." makes it a prefix.
    std::string cause;
    // May be left empty. The loop tests it before the call, since calling an empty std::function
    // throws.
    std::function<void(const Config&)> check;
    std::vector<Warning> warnings;
};

std::string repeat(std::string_view s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += s;
    return out;
}

}  // namespace

TEST(ConfigStartup, EdgeCasesTable) {
    // Ten times ten letters make 100 bytes, four more than the name limit. The kept 96 bytes are
    // nine full groups followed by "abcdef".
    const std::string letters100 = repeat("abcdefghij", 10);
    // Rows that should pass without a warning set max_users to a valid number, as leaving it out
    // adds kMaxUsersWarning; rows that stop earlier may omit it. The name limit counts bytes, not
    // characters: 95 letters plus a two-byte character make 97 bytes, the cut at 96 keeps only the
    // first half of that character, and the name is refused. With 96 letters and four slashes the
    // cut removes all the slashes, so the name passes.
    const Row rows[] = {
        // --- server name ---
        {.name = "server object missing",
         .json = R"({"timeouts": {"clientCheckInterval": 5}})",
         .stop = Stop::ServerName},
        {.name = "server object empty", .json = srv(""), .stop = Stop::ServerName},
        {.name = "server object null",
         .json = R"({"server": null, "timeouts": {"clientCheckInterval": 5}})",
         .stop = Stop::ServerName},
        {.name = "valid name only: system port, all interfaces, max_users corrected",
         .json = srv(R"("server_name": "Ostrel")"),
         .check =
             [](const Config& c) {
                 // Port 0 and an empty address are accepted as they stand. Only max_users brings a
                 // warning in this row, so a new warning for either of the others would fail it.
                 EXPECT_EQ(c.Server.Port, 0);
                 EXPECT_EQ(c.Server.Address, "");
                 EXPECT_EQ(c.Server.MaxUsers, 2);
                 EXPECT_EQ(c.Server.ServerName, "Ostrel");
             },
         .warnings = {kMaxUsersWarning}},
        {.name = "100 ASCII letters cut to the first 96",
         .json = srv(R"("max_users": 5, "server_name": ")" + letters100 + "\""),
         .check = [&](const Config& c) { EXPECT_EQ(c.Server.ServerName, letters100.substr(0, 96)); }},
        {.name = "illegal bytes beyond byte 96 are cut away before the check",
         .json = srv(R"("max_users": 5, "server_name": ")" + std::string(96, 'x') + "////\""),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.ServerName, std::string(96, 'x')); }},
        {.name = "cut ends inside a two-byte character",
         .json = srv(R"("max_users": 5, "server_name": ")" + std::string(95, 'a') + "\xC3\xA9\""),
         .stop = Stop::ServerName},
        {.name = "non-ASCII letter",
         .json = srv(R"("max_users": 5, "server_name": "Caf\u00e9")"),
         .stop = Stop::ServerName},
        {.name = "slash", .json = srv(R"("max_users": 5, "server_name": "EU/1")"), .stop = Stop::ServerName},
        {.name = "trailing newline",
         .json = srv(R"("max_users": 5, "server_name": "Ostrel\n")"),
         .stop = Stop::ServerName},
        {.name = "every allowed punctuation",
         .json = srv(R"("max_users": 5, "server_name": "My Server (EU) #1 - v2.0_beta")"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.ServerName, "My Server (EU) #1 - v2.0_beta"); }},

        // --- public_address ---
        {.name = "public_address trimmed",
         .json = srv(R"("server_name": "A", "max_users": 5, "public_address": "  relay.example.com\t")"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.PublicAddress, "relay.example.com"); }},
        {.name = "public_address with a port dropped",
         .json = srv(R"("server_name": "A", "max_users": 5, "public_address": " 10.0.0.1:7777 ")"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.PublicAddress, ""); },
         .warnings = {{kAddressWarning, {{"invalid_value", "10.0.0.1:7777"}}}}},
        {.name = "public_address of white space only",
         .json = srv(R"("server_name": "A", "max_users": 5, "public_address": " \t ")"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.PublicAddress, ""); },
         .warnings = {{kBlankAddressWarning, {{"value", " \t "}}}}},
        {.name = "public_address empty: no warning",
         .json = srv(R"("server_name": "A", "max_users": 5, "public_address": "")"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.PublicAddress, ""); }},

        // --- max_users ---
        {.name = "max_users 65535 kept",
         .json = srv(R"("server_name": "A", "max_users": 65535)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.MaxUsers, 65535); }},
        {.name = "max_users 1 kept",
         .json = srv(R"("server_name": "A", "max_users": 1)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.MaxUsers, 1); }},
        {.name = "max_users 65536",
         .json = srv(R"("server_name": "A", "max_users": 65536)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.MaxUsers, 2); },
         .warnings = {kMaxUsersWarning}},
        {.name = "max_users 0",
         .json = srv(R"("server_name": "A", "max_users": 0)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.MaxUsers, 2); },
         .warnings = {kMaxUsersWarning}},
        {.name = "max_users -1",
         .json = srv(R"("server_name": "A", "max_users": -1)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.MaxUsers, 2); },
         .warnings = {kMaxUsersWarning}},

        // --- state_save_interval: absent means 30, 0 turns periodic saves off ---
        {.name = "state_save_interval absent",
         .json = srv(R"("server_name": "A", "max_users": 5)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.StateSaveInterval, 30); }},
        {.name = "state_save_interval 0 kept",
         .json = srv(R"("server_name": "A", "max_users": 5, "state_save_interval": 0)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.StateSaveInterval, 0); }},
        {.name = "state_save_interval 3600 kept",
         .json = srv(R"("server_name": "A", "max_users": 5, "state_save_interval": 3600)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.StateSaveInterval, 3600); }},
        {.name = "state_save_interval 3601",
         .json = srv(R"("server_name": "A", "max_users": 5, "state_save_interval": 3601)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.StateSaveInterval, 30); },
         .warnings = {kSaveIntervalWarning}},
        {.name = "state_save_interval -1",
         .json = srv(R"("server_name": "A", "max_users": 5, "state_save_interval": -1)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.StateSaveInterval, 30); },
         .warnings = {kSaveIntervalWarning}},

        // --- relay: workers 0..256 (0: one per CPU), max_audio_delay_ms 0..10000, absent 60 ---
        {.name = "relay absent",
         .json = srv(R"("server_name": "A", "max_users": 5)"),
         .check =
             [](const Config& c) {
                 // The row lists no warnings, so the defaults for an absent section must be filled
                 // in silently, unlike the fallbacks for values that are out of range.
                 EXPECT_EQ(c.Relay.Workers, 0);
                 EXPECT_EQ(c.Relay.MaxAudioDelayMs, 60);
             }},
        {.name = "relay limits kept",
         .json = R"({"server": {"server_name": "A", "max_users": 5}, "timeouts": {"clientCheckInterval": 5},
                     "relay": {"workers": 256, "max_audio_delay_ms": 0}})",
         .check =
             [](const Config& c) {
                 // Each value sits on an edge of its range, 256 at the top and 0 at the bottom,
                 // which shows that both limits are inclusive.
                 EXPECT_EQ(c.Relay.Workers, 256);
                 EXPECT_EQ(c.Relay.MaxAudioDelayMs, 0);
             }},
        {.name = "relay out of range",
         .json = R"({"server": {"server_name": "A", "max_users": 5}, "timeouts": {"clientCheckInterval": 5},
                     "relay": {"workers": -1, "max_audio_delay_ms": 10001}})",
         .check =
             [](const Config& c) {
                 // Each value is one step outside its range, -1 and 10001. Both are replaced
                 // independently and each logs its own warning, the one for workers first.
                 EXPECT_EQ(c.Relay.Workers, 0);
                 EXPECT_EQ(c.Relay.MaxAudioDelayMs, 60);
             },
         .warnings = {{"Invalid relay.workers in config. Using one receive worker per CPU", {{"workers", "-1"}}},
                      {"Invalid relay.max_audio_delay_ms in config. Using the default bound",
                       {{"max_audio_delay_ms", "10001"}, {"default", "60"}}}}},

        // --- decoding ---
        {.name = "keys match regardless of letter case at every level",
         .json = R"({"Server": {"Port": 7777, "SERVER_NAME": "A", "Max_Users": 5},
                     "TIMEOUTS": {"clientcheckinterval": 9}})",
         .check =
             [](const Config& c) {
                 EXPECT_EQ(c.Server.Port, 7777);
                 EXPECT_EQ(c.Server.MaxUsers, 5);
                 // The value 9 differs from the fallback of 5, so a key that failed to match could
                 // not pass unnoticed.
                 EXPECT_EQ(c.Timeouts.ClientCheckInterval, 9);
             }},
        {.name = "unknown keys ignored",
         .json = R"({"server": {"server_name": "A", "max_users": 5, "colour": "blue", "nested": {"x": [1, 2.5]}},
                     "timeouts": {"clientCheckInterval": 5}, "extra": [null, true]})",
         .check = [](const Config& c) { EXPECT_EQ(c.Server.ServerName, "A"); }},
        {.name = "a repeated key: the later value wins",
         .json = srv(R"("server_name": "A", "max_users": 5, "port": 1, "PORT": 2)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.Port, 2); }},
        {.name = "null leaves the zero value",
         .json = srv(R"("server_name": "A", "max_users": 5, "port": null, "public": null, "bind_address": null)"),
         .check =
             [](const Config& c) {
                 // A null acts like a missing key instead of a type error. Text for the same key,
                 // such as "7777", stops the load.
                 EXPECT_EQ(c.Server.Port, 0);
                 EXPECT_FALSE(c.Server.ServerListEnabled);
                 EXPECT_EQ(c.Server.Address, "");
             }},
        {.name = "lowest int64 accepted",
         .json = srv(R"("server_name": "A", "max_users": 5, "port": -9223372036854775808)"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.Port, INT64_MIN); }},
        {.name = "port as text",
         .json = srv(R"("server_name": "A", "port": "7777")"),
         .stop = Stop::Load,
         .cause = R"(cannot read "server.port": expected an integer, got a string)"},
        {.name = "fraction for an integer",
         .json = srv(R"("server_name": "A", "max_users": 5.5)"),
         .stop = Stop::Load,
         .cause =
             R"(cannot read "server.max_users": expected an integer, got a number with a fraction or exponent)"},
        {.name = "exponent for an integer",
         .json = srv(R"("server_name": "A", "port": 1e3)"),
         .stop = Stop::Load,
         .cause = R"(cannot read "server.port": expected an integer, got a number with a fraction or exponent)"},
        {.name = "above the int64 range",
         .json = srv(R"("server_name": "A", "port": 9223372036854775808)"),
         .stop = Stop::Load,
         .cause = R"(cannot read "server.port": number 9223372036854775808 is out of range for a 64-bit integer)"},
        {.name = "number for a text",
         .json = srv(R"("server_name": 5)"),
         .stop = Stop::Load,
         .cause = R"(cannot read "server.server_name": expected a string, got an integer)"},
        {.name = "object for a bool",
         .json = srv(R"("server_name": "A", "public": {})"),
         .stop = Stop::Load,
         .cause = R"(cannot read "server.public": expected a boolean, got an object)"},
        {.name = "text for a bool",
         .json = srv(R"("server_name": "A", "password_protected": "true")"),
         .stop = Stop::Load,
         .cause = R"(cannot read "server.password_protected": expected a boolean, got a string)"},
        {.name = "logging sizes are texts, a number is an error",
         .json = R"({"server": {"server_name": "A"}, "logging": {"maxSize": 50}})",
         .stop = Stop::Load,
         .cause = R"(cannot read "logging.maxSize": expected a string, got an integer)"},
        {.name = "section of the wrong type",
         .json = R"({"server": []})",
         .stop = Stop::Load,
         .cause = R"(cannot read "server": expected an object, got an array)"},
        {.name = "top level not an object",
         .json = "[]",
         .stop = Stop::Load,
         .cause = "cannot read the document: expected an object, got an array"},
        {.name = "broken JSON",
         .json = R"({"server": {"server_name": "A",)",
         .stop = Stop::Load,
         .cause = "invalid JSON: ..."},
        {.name = "empty file", .json = "", .stop = Stop::Load, .cause = "invalid JSON: ..."},
        {.name = "invalid UTF-8",
         .json = srv("\"server_name\": \"\xFF\""),
         .stop = Stop::Load,
         .cause = "invalid JSON: ..."},

        // --- password hash ---
        {.name = "protected with a hash of spaces",
         .json = srv(R"("server_name": "A", "password_protected": true, "password_hash": "   ")"),
         .stop = Stop::PasswordHash},
        {.name = "protected with no hash",
         .json = srv(R"("server_name": "A", "password_protected": true)"),
         .stop = Stop::PasswordHash},
        {.name = "hash trimmed of ASCII and Unicode white space",
         .json = srv(R"("server_name": "A", "max_users": 5, "password_protected": true,
                        "password_hash": "\u00a0 $2b$10$abc\n\u3000")"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.ServerPasswordHash, "$2b$10$abc"); }},
        {.name = "a hash that is not bcrypt is accepted here",
         .json = srv(R"("server_name": "A", "max_users": 5, "password_protected": true, "password_hash": "x")"),
         .check = [](const Config& c) { EXPECT_EQ(c.Server.ServerPasswordHash, "x"); }},
        {.name = "unprotected with an empty hash",
         .json = srv(R"("server_name": "A", "max_users": 5, "password_protected": false)")},
        {.name = "password check runs before the name check",
         .json = srv(R"("server_name": "Bad/Name", "password_protected": true)"),
         .stop = Stop::PasswordHash},

        // --- clientCheckInterval: a non-positive or missing period becomes 5 s ---
        {.name = "clientCheckInterval 0",
         .json = R"({"server": {"server_name": "A", "max_users": 5}, "timeouts": {"clientCheckInterval": 0}})",
         .check = [](const Config& c) { EXPECT_EQ(clientCheckIntervalSeconds(c.Timeouts), 5); },
         .warnings = {kIntervalWarning}},
        {.name = "clientCheckInterval -1",
         .json = R"({"server": {"server_name": "A", "max_users": 5}, "timeouts": {"clientCheckInterval": -1}})",
         .check = [](const Config& c) { EXPECT_EQ(clientCheckIntervalSeconds(c.Timeouts), 5); },
         .warnings = {kIntervalWarning}},
        {.name = "valid server name and nothing else",
         .json = R"({"server": {"server_name": "A"}})",
         .check =
             [](const Config& c) {
                 EXPECT_EQ(c.Server.Port, 0);
                 EXPECT_EQ(c.Server.Address, "");
                 EXPECT_EQ(c.Server.MaxUsers, 2);
                 // Read through the helper, not the field, so these fallback rows fix the period
                 // that callers get and leave open what the field itself holds.
                 EXPECT_EQ(clientCheckIntervalSeconds(c.Timeouts), 5);
             },
         .warnings = {kMaxUsersWarning, kIntervalWarning}},
        {.name = "clientCheckInterval 1",
         .json = R"({"server": {"server_name": "A", "max_users": 5}, "timeouts": {"clientCheckInterval": 1}})",
         .check = [](const Config& c) { EXPECT_EQ(clientCheckIntervalSeconds(c.Timeouts), 1); }},
    };

    // Each row starts from a fresh file, config and log handler, so rows do not affect one another
    // and can be added or reordered freely.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome o = runStartup(row.json);
        // A mismatch here ends the whole test, because the comparisons below make sense only for
        // the expected stop. The casts let a failure print as numbers, and loadError gives the
        // reason when a load failed unexpectedly.
        ASSERT_EQ(static_cast<int>(o.stop), static_cast<int>(row.stop)) << o.loadError;
        if (row.stop == Stop::Load) {
            // The path is chosen inside runStartup, so the table cannot contain it; the fixed
            // start of the message is put together here and the row supplies only the rest.
            const std::string head = "file parsing error " + o.path + ": ";
            // The size test must come first. For a cause shorter than three characters the
            // unsigned subtraction would wrap, and compare would throw for a position past the
            // end.
            const bool prefix = row.cause.size() >= 3 && row.cause.compare(row.cause.size() - 3, 3, "...") == 0;
            if (prefix) {
                // Drops the three dots: "invalid JSON: ..." has 17 characters, and the first 14
                // are compared after the head.
                const std::string want = head + row.cause.substr(0, row.cause.size() - 3);
                // If the error is shorter than the wanted text, substr returns what there is and
                // the comparison fails cleanly.
                EXPECT_EQ(o.loadError.substr(0, want.size()), want);
                // Some detail must follow the prefix. Its wording is left open, but a message that
                // ends right after "invalid JSON: " fails.
                EXPECT_GT(o.loadError.size(), want.size());
            } else {
                EXPECT_EQ(o.loadError, head + row.cause);
            }
        }
        if (row.check) row.check(o.cfg);
        // Has to stop the test on a mismatch, since the loop below uses the same index for both
        // lists. It also catches warnings that a row did not expect.
        ASSERT_EQ(o.records.size(), row.warnings.size());
        for (size_t i = 0; i < o.records.size(); ++i) {
            EXPECT_EQ(o.records[i].level, LogLevel::Warn);
            EXPECT_EQ(o.records[i].message, row.warnings[i].message);
            // Rebuilt as pairs so that one comparison covers keys, values, order and any surplus
            // attribute.
            std::vector<std::pair<std::string, std::string>> attrs;
            for (const auto& a : o.records[i].attrs) attrs.emplace_back(a.key, a.value);
            EXPECT_EQ(attrs, row.warnings[i].attrs);
        }
    }
}

TEST(ConfigLoad, EveryKeyReachesItsField) {
    // Where a fallback exists, the value here differs from it, so a key that was silently dropped
    // would show: 42 users instead of 2, a save interval of 45 instead of 30, a list interval of
    // 61 instead of 60 and a client check of 4 instead of 5. The metrics keys are written in
    // another letter case on purpose of matching as well.
    const std::string json = R"({
      "server": {
        "port": 7777, "bind_address": "127.0.0.2", "public_address": "relay.example.com", "statusbar": 3,
        "server_name": "Ostrel Test", "serverlist_url": "https://list.example/", "max_users": 42,
        "serverlist_token": "slt", "official_token": "oft", "public": true, "serverlist_interval": 61,
        "password_protected": true, "password_hash": "$2b$10$x", "sqlite_path": "db/state.db", "max_state_age": 16,
        "state_save_interval": 45
      },
      "timeouts": { "clientCheckInterval": 4, "clientTimeout": 31, "handshakeTimeout": 11 },
      "logging": { "logDir": "lg", "filename": "s.log", "maxSize": "50M", "maxFiles": "14d", "level": "warn",
                   "dateFormat": "2006-01-02" },
      "validation": { "maxUsernameLength": 32, "maxRoomNameLength": 64, "allowedCharsRegex": "^[a-z]+$" },
      "Metrics": { "LISTEN": "127.0.0.1:9477" },
      "relay": { "workers": 3, "max_audio_delay_ms": 80 }
    })";
    const std::string path = writeTempConfig(json);
    // Only the loader runs here, without checks or corrections, so the comparisons below see the
    // values exactly as loaded.
    auto r = LoadConfig(path);
    std::filesystem::remove(path);
    // Stops the test on failure, because value() is read next.
    ASSERT_TRUE(r.ok()) << r.error().text;
    const Config& c = r.value();
    // Key and field names do not always agree: bind_address fills Address, and max_state_age fills
    // MaxStateAgeMinutes. Adding a key to the config calls for a line in the JSON above and one
    // here.
    EXPECT_EQ(c.Server.Port, 7777);
    EXPECT_EQ(c.Server.Address, "127.0.0.2");
    EXPECT_EQ(c.Server.PublicAddress, "relay.example.com");
    EXPECT_EQ(c.Server.StatusBar, 3);
    EXPECT_EQ(c.Server.ServerName, "Ostrel Test");
    EXPECT_EQ(c.Server.ServerListURL, "https://list.example/");
    EXPECT_EQ(c.Server.MaxUsers, 42);
    EXPECT_EQ(c.Server.ServerListToken, "slt");
    EXPECT_EQ(c.Server.OfficialToken, "oft");
    // Filled by the key "public", whose name gives no hint of this field.
    EXPECT_TRUE(c.Server.ServerListEnabled);
    EXPECT_EQ(c.Server.ServerListInterval, 61);
    EXPECT_TRUE(c.Server.ServerPasswordEnabled);
    EXPECT_EQ(c.Server.ServerPasswordHash, "$2b$10$x");
    EXPECT_EQ(c.Server.SQLitePath, "db/state.db");
    EXPECT_EQ(c.Server.MaxStateAgeMinutes, 16);
    EXPECT_EQ(c.Server.StateSaveInterval, 45);
    EXPECT_EQ(c.Timeouts.ClientCheckInterval, 4);
    EXPECT_EQ(c.Timeouts.ClientTimeout, 31);
    EXPECT_EQ(c.Timeouts.HandshakeTimeout, 11);
    EXPECT_EQ(c.Logging.LogDir, "lg");
    EXPECT_EQ(c.Logging.Filename, "s.log");
    EXPECT_EQ(c.Logging.MaxSize, "50M");
    EXPECT_EQ(c.Logging.MaxFiles, "14d");
    EXPECT_EQ(c.Logging.Level, "warn");
    EXPECT_EQ(c.Logging.DateFormat, "2006-01-02");
    EXPECT_EQ(c.Validation.MaxUsernameLength, 32);
    EXPECT_EQ(c.Validation.MaxRoomNameLength, 64);
    EXPECT_EQ(c.Validation.AllowedCharsRegex, "^[a-z]+$");
    EXPECT_EQ(c.Metrics.Listen, "127.0.0.1:9477");
    EXPECT_EQ(c.Relay.Workers, 3);
    EXPECT_EQ(c.Relay.MaxAudioDelayMs, 80);
}

TEST(ConfigLoad, UnreadableFileCarriesTheSystemError) {
    auto missing = LoadConfig("/nonexistent-ostrel-dir/config.json");
    ASSERT_FALSE(missing.ok());
    // The end of the message is the system's own text for the error, so the comparison depends on
    // that wording.
    EXPECT_EQ(missing.error().text,
              "failed to load file /nonexistent-ostrel-dir/config.json: No such file or directory");

    // On Linux a directory can be opened for reading and the error comes only with the read, so
    // this covers a failure that a check of the open alone would miss.
    const std::string dir = ::testing::TempDir();
    auto directory = LoadConfig(dir);
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().text, "failed to load file " + dir + ": Is a directory");
}

TEST(ConfigFallbacks, AppliedWhereValuesAreUsed) {
    // The configured number goes into two settings at once; interval and age are the results
    // expected from their two helpers.
    struct IntCase {
        int64_t configured, interval, age;
    };
    // Zero and negative numbers select the fallbacks, 60 for the interval and 15 for the age. One
    // is the smallest number kept, which puts the boundary between 0 and 1.
    const IntCase cases[] = {{0, 60, 15}, {-5, 60, 15}, {1, 1, 1}, {30, 30, 30}};
    for (const auto& c : cases) {
        ServerConfig s;
        s.ServerListInterval = c.configured;
        s.MaxStateAgeMinutes = c.configured;
        // The helpers take the raw settings and return the value to use. Code that reads the
        // fields directly would see 0 or -5 here instead of 60 and 15.
        EXPECT_EQ(serverListIntervalSeconds(s), c.interval) << c.configured;
        EXPECT_EQ(maxStateAgeMinutes(s), c.age) << c.configured;
    }
    ServerConfig s;
    // No path has been set on this object, so the built-in relative path is returned; a configured
    // path comes back unchanged.
    EXPECT_EQ(sqlitePath(s), "data/server_state.db");
    s.SQLitePath = "/var/lib/ostrel/state.db";
    EXPECT_EQ(sqlitePath(s), "/var/lib/ostrel/state.db");
}

TEST(ConfigChecks, TrimSpaceHandlesUnicodeWhiteSpaceAndLeavesOtherBytes) {
    // White space goes from both ends, including vertical tab and form feed.
    EXPECT_EQ(trimSpace(" \t\r\n abc \v\f"), "abc");
    // The literals are split because a hex escape takes in every hex digit that follows: "\xA0"
    // directly before an "a" would be read as one longer escape. The space inside "a b" must
    // survive, since only the ends are trimmed.
    EXPECT_EQ(trimSpace("\xC2\xA0"
                        "a b"
                        "\xE3\x80\x80"),
              "a b");  // NBSP, ideographic space
    // These three bytes share their first two with real Unicode spaces such as E2 80 8A, so
    // trimming has to look at the whole sequence and not just at its start.
    EXPECT_EQ(trimSpace("\xE2\x80\x8B"
                        "a"),
              "\xE2\x80\x8B"
              "a");                                  // zero-width space is not white space
    EXPECT_EQ(trimSpace("a\xC3\xA9"), "a\xC3\xA9");  // a trailing letter stays whole
    // A0 is the second byte of the no-break space, but without the C2 before it the byte must be
    // left alone.
    EXPECT_EQ(trimSpace("\xA0"
                        "a"),
              "\xA0"
              "a");  // a stray continuation byte is not space
    // One-byte and two-byte spaces are mixed, so trimming has to continue across both kinds until
    // nothing is left, and the result is then an empty string.
    EXPECT_EQ(trimSpace(" \xC2\xA0 "), "");
}

TEST(StartupConfig, ProgramBaseNameIsTheLastPathElement) {
    EXPECT_EQ(programBaseName("./build/ostrel-server"), "ostrel-server");
    EXPECT_EQ(programBaseName("/usr/local/bin/ostrel-server"), "ostrel-server");
    EXPECT_EQ(programBaseName("ostrel-server"), "ostrel-server");
    // A trailing slash is skipped to reach the last named element. std::filesystem::path::filename
    // would give an empty name for this input.
    EXPECT_EQ(programBaseName("bin/"), "bin");
}

TEST(ConfigMetrics, ListenAddressTable) {
    // An address text with its expected result. The host and port are compared only for On, so the
    // other rows leave them at their defaults.
    struct Case {
        const char* listen;
        enum { Off, On, Error } outcome;
        const char* host = "";
        uint16_t port = 0;
    };
    // The edges of the port range are 0 and 65535, both accepted, and 65536 is refused. Blanks
    // around an address are ignored, and a text of blanks alone counts as switched off, not as an
    // error. The host may be an IPv4 address or localhost; example.org and the bracketed IPv6 form
    // are refused.
    const Case cases[] = {
        {"", Case::Off},
        {"   ", Case::Off},
        {"127.0.0.1:9477", Case::On, "127.0.0.1", 9477},
        {" 0.0.0.0:80 ", Case::On, "0.0.0.0", 80},
        {"localhost:65535", Case::On, "localhost", 65535},
        {"127.0.0.1:0", Case::On, "127.0.0.1", 0},
        {"127.0.0.1", Case::Error},
        {"9477", Case::Error},
        {":9477", Case::Error},
        {"127.0.0.1:", Case::Error},
        {"127.0.0.1:65536", Case::Error},
        {"127.0.0.1:123456", Case::Error},
        {"127.0.0.1:-1", Case::Error},
        {"127.0.0.1:94a7", Case::Error},
        {"256.0.0.1:9477", Case::Error},
        {"example.org:9477", Case::Error},
        {"[::1]:9477", Case::Error},
        {"127.0.0.1:9477:1", Case::Error},
    };
    for (const auto& c : cases) {
        // The result has three outcomes in two layers: an error, a success without a value for
        // "switched off", and a success that holds the host and port.
        auto r = parseMetricsListen(c.listen);
        switch (c.outcome) {
            case Case::Off:
                ASSERT_TRUE(r.ok()) << c.listen;
                EXPECT_FALSE(r.value().has_value()) << c.listen;
                break;
            case Case::On:
                ASSERT_TRUE(r.ok()) << c.listen << ": " << r.error().text;
                // Must stop the test when empty, because the next lines dereference the optional.
                ASSERT_TRUE(r.value().has_value()) << c.listen;
                EXPECT_EQ(r.value()->host, c.host) << c.listen;
                EXPECT_EQ(r.value()->port, c.port) << c.listen;
                break;
            case Case::Error:
                ASSERT_FALSE(r.ok()) << c.listen;
                // Only this phrase is required, so the rest of the message may change without
                // breaking the table.
                EXPECT_NE(r.error().text.find("invalid metrics listen address"), std::string::npos) << c.listen;
                break;
        }
    }
}

TEST(ConfigMetrics, MalformedListenStopsStartupAndAbsentSectionIsOff) {
    // Written without the outer braces so that a metrics section can be appended. It omits
    // max_users, which does not prevent a start, as the last case below shows.
    const std::string base = R"("server": {"server_name": "Ostrel"}, "timeouts": {"clientCheckInterval": 5})";
    // This is valid JSON of the right type, but the address has no port, so it is the address
    // format that stops the start-up.
    const std::string bad = writeTempConfig("{" + base + R"(, "metrics": {"listen": "localhost"}})");
    EXPECT_FALSE(loadStartupConfig(bad, "ostrel-server").has_value());
    std::filesystem::remove(bad);

    // Here the value has the wrong JSON type: a bare number where a text is expected.
    const std::string wrongType = writeTempConfig("{" + base + R"(, "metrics": {"listen": 9477}})");
    EXPECT_FALSE(loadStartupConfig(wrongType, "ostrel-server").has_value());
    std::filesystem::remove(wrongType);

    // The same base without a metrics section must load. This shows that the two refusals above
    // come from the listen value and not from the rest of the config.
    const std::string absent = writeTempConfig("{" + base + "}");
    auto cfg = loadStartupConfig(absent, "ostrel-server");
    std::filesystem::remove(absent);
    ASSERT_TRUE(cfg.has_value());
    // An empty address is what parseMetricsListen treats as switched off, so leaving out the
    // section has the same effect as an empty text.
    EXPECT_EQ(cfg->Metrics.Listen, "");
}
