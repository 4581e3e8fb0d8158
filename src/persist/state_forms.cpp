/*
 * Turns rooms and clients into the JSON text that is stored and back again, and holds the rules
 * for stored times, addresses, state age and restored counters. The writers fill ordered JSON
 * objects, so the keys come out in the order they are set here. The readers run inside
 * decodeObject: small helpers fetch one member each and throw on a wrong type, and the single
 * catch there turns this into an error for the whole row. A missing or null member is no error and
 * leaves the zero value. The time and address parsers report bad text as an empty optional
 * instead.
 */
#include "persist/state_forms.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"

namespace ostrel::persist {

namespace {

using namespace std::chrono;

constexpr int64_t kNsPerSec = 1'000'000'000;
// 0001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr int64_t kZeroTimeSeconds = -62'135'596'800;
// Seconds the clock's nanosecond count can hold either side of the epoch (~292 years).
constexpr int64_t kClockLimitSeconds = std::numeric_limits<int64_t>::max() / kNsPerSec - 1;

// ---- civil dates (proleptic Gregorian calendar) ----

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last in
    // the shifted year.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. Subtracting 399 makes the division
    // round down for negative years: -1 belongs to era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March; 153 is the length of the five months from March to July, a pattern that
    // repeats from August. 1 March gives 0 and 1 January gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 1 March of year 0 and the epoch. For
    // 1970-01-01, y is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year, 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // m has to be 1 to 12, or the table is read out of bounds; parseRfc3339 tests the month before
    // it calls this.
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Seconds and nanoseconds since the epoch, the nanoseconds always in [0, 1e9).
std::pair<int64_t, int64_t> splitTime(SysTime t) {
    const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t sec = ns / kNsPerSec;
    int64_t rem = ns % kNsPerSec;
    // Division truncates toward zero, so times before the epoch leave a negative remainder. One
    // nanosecond before it gives 0 and -1, corrected here to -1 and 999,999,999.
    if (rem < 0) {
        rem += kNsPerSec;
        --sec;
    }
    return {sec, rem};
}

std::string formatLocal(SysTime t, bool withFraction) {
    // The default SysTime, the epoch itself, stands for "no time" and has its own text. A real
    // time at exactly that instant cannot be told apart from it.
    if (t == SysTime{}) return std::string(kZeroTimeText);
    const auto [sec, nsec] = splitTime(t);
    const time_t tt = static_cast<time_t>(sec);
    tm lt{};
    // The text shows local time with its UTC offset, so it can be read back correctly on a machine
    // set to another zone.
    localtime_r(&tt, &lt);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                          lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    if (withFraction && nsec != 0) {
        char frac[16];
        // Nine digits, then trailing zeros are cut: 500,000,000 becomes ".5". Since nsec is not 0
        // here, the cutting stops at a digit before it reaches the point.
        std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nsec));
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    const long off = lt.tm_gmtoff;
    if (off == 0) return out + "Z";
    const long a = off < 0 ? -off : off;
    // The sign is written apart from the size, so that an offset of -12600 seconds gives "-03:30".
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out + std::string(buf, static_cast<size_t>(n));
}

// Digits only, exactly len of them.
bool readDigits(std::string_view s, size_t pos, size_t len, int& out) {
    // Positions past the end fail instead of being read, and out is left untouched on failure.
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// ---- JSON reading ----

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Thrown by the member readers and caught in decodeObject, so it does not leave the parse
// functions.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void typeError(std::string_view field, const Json& v, std::string_view want) {
    throw DecodeError("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(field) +
                      " of type " + std::string(want));
}

// The value under key, or null when it is missing or JSON null (the field keeps its zero value).
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    // Points into obj, so it is valid only while the parsed document lives.
    return &*it;
}

std::string textOf(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v) return {};
    if (!v->is_string()) typeError(key, *v, "string");
    return v->get<std::string>();
}

bool flagOf(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) typeError(key, *v, "bool");
    return v->get<bool>();
}

uint64_t unsignedOf(const Json& obj, const char* key, uint64_t max, std::string_view typeName) {
    const Json* v = member(obj, key);
    if (!v) return 0;
    // A fraction or a negative number is not an unsigned integer.
    if (!v->is_number_unsigned()) typeError(key, *v, typeName);
    const uint64_t n = v->get<uint64_t>();
    // The range is tested on the full 64 bits, before a caller narrows the value.
    if (n > max) typeError(key, *v, typeName);
    return n;
}

int64_t signedOf(const Json& obj, const char* key, int64_t min, int64_t max, std::string_view typeName) {
    const Json* v = member(obj, key);
    if (!v) return 0;
    if (!v->is_number_integer()) typeError(key, *v, typeName);
    // Large unsigned values are refused before the conversion below, which would turn 2^64 - 1
    // into -1 and let it pass the range test.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(max)) typeError(key, *v, typeName);
    const int64_t n = v->get<int64_t>();
    if (n < min || n > max) typeError(key, *v, typeName);
    return n;
}

SysTime timeOf(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v) return SysTime{};
    if (!v->is_string()) typeError(key, *v, "time");
    auto t = parseRfc3339(v->get_ref<const std::string&>());
    // Only a missing or null time reads as zero. Text that is present but malformed rejects the
    // row.
    if (!t) throw DecodeError("parsing time \"" + v->get<std::string>() + "\" as RFC 3339 failed");
    return *t;
}

// An object or array member (null and missing give nullptr).
const Json* container(const Json& obj, const char* key, bool wantArray) {
    const Json* v = member(obj, key);
    if (!v) return nullptr;
    if (wantArray ? !v->is_array() : !v->is_object()) typeError(key, *v, wantArray ? "array" : "object");
    return v;
}

void requireObject(const Json& v, std::string_view what) {
    if (!v.is_object())
        throw DecodeError("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(what));
}

std::optional<uint16_t> parseUid(std::string_view text) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is not a digit, so p has to reach the end:
    // "12x" is refused. It takes no sign or leading space for an unsigned type, and reports
    // overflow through ec.
    if (ec != std::errc{} || p != text.data() + text.size() || text.empty() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::string dumped(const OrderedJson& j) {
    // Texts that came from clients are valid UTF-8 after decoding; any stray
    // byte is still written as U+FFFD rather than failing the whole save.
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Parses the text, requires an object at the top and reads it with f.
template <class F>
auto decodeObject(std::string_view text, std::string_view what, F f)
    -> Result<decltype(f(std::declval<const Json&>()))> {
    try {
        const Json j = Json::parse(text);
        requireObject(j, what);
        // j is gone once this returns, so f has to return a value that owns its data, not pointers
        // or views into j.
        return f(j);
    } catch (const std::exception& e) {
        // Catches the JSON library's exceptions as well as DecodeError, so malformed text and a
        // wrong member type both end as an error result.
        return makeError(e.what());
    }
}

}  // namespace

// ---- times ----------------------------------------------------------------------

std::string formatRfc3339(SysTime t) { return formatLocal(t, false); }
std::string formatRfc3339Nano(SysTime t) { return formatLocal(t, true); }

std::optional<SysTime> parseRfc3339(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test has to come before the first s[...] access. Twenty is the 19 characters of
    // date and time plus at least one for the zone, which also makes s[19] readable further down.
    if (!readDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !readDigits(s, 5, 2, month) || s[7] != '-' ||
        !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) || s[13] != ':' ||
        !readDigits(s, 14, 2, minute) || s[16] != ':' || !readDigits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // The month is tested first because daysInMonth uses it as an index. A leap second, written as
    // 60, is refused.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    size_t i = 19;
    int64_t nanos = 0;
    if (s[i] == '.') {
        const size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        const size_t digits = i - start;
        // A point needs at least one digit, and more than nine would be finer than the nanoseconds
        // kept here.
        if (digits == 0 || digits > 9) return std::nullopt;
        for (size_t k = start; k < i; ++k) nanos = nanos * 10 + (s[k] - '0');
        // Scales the fraction up to nanoseconds: ".25" is read as 25 and multiplied by ten seven
        // times, giving 250,000,000.
        for (size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    int64_t offset = 0;
    if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
        offset = 0;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
        int oh = 0, om = 0;
        if (!readDigits(s, i + 1, 2, oh) || !readDigits(s, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted below: "+02:00"
        // gives 7200, and 12:00 there is 10:00 UTC.
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
    // The counterpart of the zero time in formatLocal. It has to come before the range test,
    // because year 1 lies far outside what the clock can hold and would be refused.
    if (seconds == kZeroTimeSeconds && nanos == 0) return SysTime{};
    // Tested in seconds, before the multiplication that could overflow. The limit is one second
    // below the largest whole count, which leaves room for adding nanos.
    if (seconds > kClockLimitSeconds || seconds < -kClockLimitSeconds) return std::nullopt;
    return SysTime(duration_cast<SysTime::duration>(nanoseconds(seconds * kNsPerSec + nanos)));
}

// ---- the age rule ----------------------------------------------------------------

std::chrono::minutes maxStateAge(int64_t configuredMinutes) {
    // Capped at a century, so that the comparison in nanoseconds cannot overflow.
    constexpr int64_t kCenturyMinutes = 100LL * 366 * 24 * 60;
    // Zero and negative settings mean 15 minutes, not "no limit".
    if (configuredMinutes < 1) return std::chrono::minutes(15);
    return std::chrono::minutes(std::min(configuredMinutes, kCenturyMinutes));
}

bool storedStateTooOld(std::string_view lastSave, SysTime now, int64_t configuredMinutes) {
    auto saved = parseRfc3339(lastSave);
    // A save time that cannot be read proves no age, so the state counts as too old.
    if (!saved) return true;
    // A save time in the future, as after the clock was set back, is accepted only within
    // kSaveTimeSkew.
    if (*saved > now + duration_cast<SysTime::duration>(kSaveTimeSkew)) return true;
    // Compared as "saved before now minus the age": the difference of now and
    // a stored time centuries away would overflow the clock's nanoseconds,
    // while now less at most a century stays far inside them.
    return *saved < now - duration_cast<SysTime::duration>(maxStateAge(configuredMinutes));
}

// ---- addresses -----------------------------------------------------------------------

std::string formatStoredAddress(const UdpAddr& addr) { return addr.toString(); }

std::optional<UdpAddr> parseStoredAddress(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // inet_pton needs a zero-terminated string, which a view into the longer text does not give.
    const std::string host(text.substr(0, colon));
    const std::string_view portText = text.substr(colon + 1);
    in_addr a{};
    // Accepts dotted IPv4 addresses and no host names, so nothing is looked up. Text with a
    // further colon fails here, as the split is at the last one.
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The port has to be digits to the very end and 1 to 65535; "80x", "0" and an empty port are
    // refused.
    if (ec != std::errc{} || p != portText.data() + portText.size() || portText.empty() || port == 0 ||
        port > 65535) {
        return std::nullopt;
    }
    // inet_pton fills network byte order, while UdpAddr is given host order.
    return UdpAddr{ntohl(a.s_addr), static_cast<uint16_t>(port)};
}

// ---- restored counters -------------------------------------------------------------

std::optional<uint64_t> restoredOutboundSeq(uint64_t stored, int64_t microsSinceSave, uint64_t random) {
    // This bound on stored is what keeps the sum at the end from wrapping.
    if (stored > kMaxRestorableSeq) return std::nullopt;
    // A negative time, from a clock that went back, counts as 0, and the cap bounds the shifted
    // term below.
    const auto t = static_cast<uint64_t>(std::clamp<int64_t>(microsSinceSave, 0, kRestoreJumpTimeCapUs));
    // The floor applies even with no time passed, so the result lies past stored by at least that
    // much. Elapsed time widens the jump by a power of two per microsecond, and the mask keeps the
    // low kRestoreJumpRandomBits bits of random.
    const uint64_t jump =
        kRestoreJumpFloor + (t << kRestoreJumpTimeShift) + (random & ((uint64_t{1} << kRestoreJumpRandomBits) - 1));
    return stored + jump;  // at most 2^63 + 2^40 + 2^57 + 2^43: never wraps
}

// ---- rows ------------------------------------------------------------------------------

std::string roomJson(const StoredRoom& r) {
    OrderedJson tokens = OrderedJson::object();
    for (const auto& [hash, t] : r.Tokens) {
        tokens[hash] =
            OrderedJson{{"Token", t.Token}, {"Expiry", formatRfc3339Nano(t.Expiry)}, {"IsPermanent", t.IsPermanent}};
    }
    std::vector<const InboxContent*> inboxes;
    for (const auto& in : r.Inboxes) inboxes.push_back(&in);
    // Sorted by number, so the text does not depend on the order of r.Inboxes and uid 2 comes
    // before uid 10. Pointers are sorted because r is const and copying the inboxes is not needed.
    std::sort(inboxes.begin(), inboxes.end(),
              [](const InboxContent* a, const InboxContent* b) { return a->OwnerUID < b->OwnerUID; });
    OrderedJson inboxMap = OrderedJson::object();
    for (const InboxContent* in : inboxes) {
        OrderedJson keys = OrderedJson::array();
        for (const auto& k : in->EncryptedKeys) {
            keys.push_back(OrderedJson{{"fromUid", k.fromUid}, {"encryptedKey", k.encryptedKey}});
        }
        OrderedJson stored = OrderedJson::object();
        stored["version"] = in->Version;
        stored["hash"] = in->Hash;
        stored["keys"] = std::move(keys);
        // JSON object keys are strings, so the uid is written in decimal and read back by
        // parseUid. If two inboxes had one owner, the later would replace the earlier.
        inboxMap[std::to_string(in->OwnerUID)] = std::move(stored);
    }
    // Starts as null, and the first push_back makes it an array. An empty list is thus stored as
    // null, which the reader takes as no entries.
    OrderedJson list = nullptr;
    for (const auto& u : r.List) {
        OrderedJson e = OrderedJson::object();
        e["uid"] = u.uid;
        e["username"] = u.username;
        // Left out when empty; the reader gives an empty string for a missing member, so nothing
        // is lost.
        if (!u.publicKey.empty()) e["publicKey"] = u.publicKey;
        e["role"] = u.role;
        list.push_back(std::move(e));
    }
    OrderedJson j = OrderedJson::object();
    // The short keys are the stored format and have to match parseRoomJson. As a missing member
    // reads as zero, a key renamed on one side would lose its field without an error, and existing
    // rows would lose it too.
    j["n"] = r.Name;
    j["c"] = formatRfc3339Nano(r.CreationTime);
    j["p"] = r.PasswordHash;
    j["e"] = r.IsEncrypted;
    j["t"] = std::move(tokens);
    j["i"] = std::move(inboxMap);
    j["l"] = std::move(list);
    return dumped(j);
}

Result<StoredRoom> parseRoomJson(std::string_view text) {
    return decodeObject(text, "a room", [](const Json& j) {
        StoredRoom r;
        r.Name = textOf(j, "n");
        r.CreationTime = timeOf(j, "c");
        r.PasswordHash = textOf(j, "p");
        r.IsEncrypted = flagOf(j, "e");
        if (const Json* tokens = container(j, "t", false)) {
            for (const auto& [hash, v] : tokens->items()) {
                requireObject(v, "a token");
                RoomToken t;
                t.Token = textOf(v, "Token");
                t.Expiry = timeOf(v, "Expiry");
                t.IsPermanent = flagOf(v, "IsPermanent");
                r.Tokens[hash] = std::move(t);
            }
        }
        if (const Json* inboxes = container(j, "i", false)) {
            for (const auto& [owner, v] : inboxes->items()) {
                // The owner comes from the object's key and not from a member, so its range is
                // checked here instead of by unsignedOf.
                auto uid = parseUid(owner);
                if (!uid)
                    throw DecodeError("json: cannot unmarshal number " + owner +
                                      " into an inbox owner of type uint16");
                requireObject(v, "an inbox");
                InboxContent in;
                in.OwnerUID = *uid;
                in.Version = unsignedOf(v, "version", std::numeric_limits<uint64_t>::max(), "uint64");
                in.Hash = textOf(v, "hash");
                if (const Json* keys = container(v, "keys", true)) {
                    for (const auto& k : *keys) {
                        requireObject(k, "an inbox key");
                        // The limit of 65535 is enforced before the cast, so 65537 is an error and
                        // does not turn into uid 1.
                        in.EncryptedKeys.push_back(wire::EncryptedSenderKeyEntry{
                            static_cast<uint16_t>(unsignedOf(k, "fromUid", 65535, "uint16")),
                            textOf(k, "encryptedKey")});
                    }
                }
                r.Inboxes.push_back(std::move(in));
            }
        }
        if (const Json* list = container(j, "l", true)) {
            for (const auto& u : *list) {
                requireObject(u, "a list entry");
                // The values are given by position, so their order has to follow the member order
                // of UserInListInfo.
                r.List.push_back(wire::UserInListInfo{static_cast<uint16_t>(unsignedOf(u, "uid", 65535, "uint16")),
                                                      textOf(u, "username"), textOf(u, "publicKey"),
                                                      signedOf(u, "role", std::numeric_limits<int64_t>::min(),
                                                               std::numeric_limits<int64_t>::max(), "int")});
            }
        }
        return r;
    });
}

std::string clientJson(const StoredClient& c) {
    OrderedJson j = OrderedJson::object();
    j["u"] = c.Username;
    j["a"] = c.Address;
    j["r"] = c.Role;
    j["e"] = c.EncryptionEnabled;
    // An empty session key is stored as null, which parseClientJson reads back as empty; other
    // keys go through base64 because JSON text cannot carry raw bytes.
    if (c.SessionKey.empty()) {
        j["k"] = nullptr;
    } else {
        j["k"] = crypto::base64Encode(std::span<const uint8_t>(c.SessionKey));
    }
    j["o"] = c.OutboundSeq;
    j["i"] = c.LastInboundSeq;
    j["m"] = c.InboundMask;
    if (!c.PublicKey.empty()) j["p"] = c.PublicKey;
    return dumped(j);
}

Result<StoredClient> parseClientJson(std::string_view text) {
    return decodeObject(text, "a client", [](const Json& j) {
        StoredClient c;
        c.Username = textOf(j, "u");
        c.Address = textOf(j, "a");
        // The bounds are those of int, so the cast cannot change the value.
        c.Role = static_cast<int>(
            signedOf(j, "r", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int"));
        c.EncryptionEnabled = flagOf(j, "e");
        const std::string key = textOf(j, "k");
        if (!key.empty()) {
            auto bytes = crypto::base64Decode(key);
            // A damaged key fails the whole client; it is not restored with an empty key instead.
            if (!bytes) throw DecodeError("illegal base64 data in field k");
            c.SessionKey = std::move(*bytes);
        }
        constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
        // The counters use the full 64 bits. A larger number is parsed as floating point by the
        // JSON library, so the type test refuses it instead of rounding it.
        c.OutboundSeq = unsignedOf(j, "o", kU64Max, "uint64");
        c.LastInboundSeq = unsignedOf(j, "i", kU64Max, "uint64");
        c.InboundMask = unsignedOf(j, "m", kU64Max, "uint64");
        c.PublicKey = textOf(j, "p");
        return c;
    });
}

}  // namespace ostrel::persist
