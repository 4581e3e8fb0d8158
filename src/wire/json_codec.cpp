// JSON codec of the payload records.
//
// Each record is described once by a `fields` function that lists its keys in
// wire order; the writer and the reader are generic over that description.
//
// Writer details:
// - '<', '>' and '&' are written as \u003c, \u003e and \u0026, and U+2028 and
//   U+2029 as \u2028 and \u2029: deployed clients expect this HTML-safe form of
//   the texts, and it is equally valid JSON for every other reader.
// - Each byte of a text that does not start a valid UTF-8 sequence (stray
//   continuation bytes, overlong forms, surrogates, values above U+10FFFF,
//   truncated sequences) is written as one U+FFFD (bytes EF BF BD). Texts come
//   from clients, so the writer never fails on them.
//
// Reader details:
// - Parsing and validation are done by simdjson's DOM parser, one per thread,
//   reused between calls; the input is copied into a per-thread padded buffer.
// - Input that is not valid UTF-8 is repaired the same way as on output (each
//   offending byte becomes U+FFFD) before parsing, so a client's stray byte in
//   a text does not cost it the whole packet.
// - Keys match the field names without regard to ASCII letter case. When an
//   object has several keys that match one field, they are applied in order:
//   the last one wins (for a nested record, a later object overwrites the keys
//   it carries and keeps the others).
// - JSON null leaves a field as it is (zero when the key appears once); for a
//   list it means no elements.
// - Numbers must be integers within the field's range: a fraction or exponent
//   form (1.5, 1e3), a negative value for an unsigned field or a value beyond
//   the width is a type error, as is any value of another JSON kind. The first
//   such error invalidates the whole payload.
#include "wire/json_codec.h"

#include "common/text.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <concepts>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ostrel::wire {

const char* packetTypeName(uint8_t type) {
    switch (static_cast<PacketType>(type)) {
        case PacketType::CONNECTION_REQUEST: return "CONNECTION_REQUEST";
        case PacketType::JOIN_REQUEST_PENDING: return "JOIN_REQUEST_PENDING";
        case PacketType::JOIN_REQUEST: return "JOIN_REQUEST";
        case PacketType::JOIN_ACCEPTED: return "JOIN_ACCEPTED";
        case PacketType::ACK: return "ACK";
        case PacketType::FORCE_DISCONNECT: return "FORCE_DISCONNECT";
        case PacketType::INVALID_PASSWORD: return "INVALID_PASSWORD";
        case PacketType::STALE_PROBE: return "STALE_PROBE";
        case PacketType::HEARTBEAT: return "HEARTBEAT";
        case PacketType::DISCONNECT: return "DISCONNECT";
        case PacketType::AUDIO: return "AUDIO";
        case PacketType::PHONE_CALL: return "PHONE_CALL";
        case PacketType::PHONE_CALL_END: return "PHONE_CALL_END";
        case PacketType::LIST_SYNC_FRAGMENT: return "LIST_SYNC_FRAGMENT";
        case PacketType::ListSyncHashVerification: return "ListSyncHashVerification";
        case PacketType::LIST_SYNC_OK: return "LIST_SYNC_OK";
        case PacketType::LIST_SYNC_MISMATCH: return "LIST_SYNC_MISMATCH";
        case PacketType::INCREMENTAL_UPDATE: return "INCREMENTAL_UPDATE";
        case PacketType::PeriodicHashCheck: return "PeriodicHashCheck";
        case PacketType::SEND_ENCRYPTED_SENDER_KEY: return "SEND_ENCRYPTED_SENDER_KEY";
        case PacketType::INBOX_ADD_NOTIFY: return "INBOX_ADD_NOTIFY";
        case PacketType::INBOX_REMOVE_NOTIFY: return "INBOX_REMOVE_NOTIFY";
        case PacketType::INBOX_HASH_VERIFICATION: return "INBOX_HASH_VERIFICATION";
        case PacketType::INBOX_HASH_OK: return "INBOX_HASH_OK";
        case PacketType::INBOX_HASH_MISMATCH: return "INBOX_HASH_MISMATCH";
        case PacketType::INBOX_FULL_SYNC_REQUEST: return "INBOX_FULL_SYNC_REQUEST";
        case PacketType::INBOX_SYNC_FRAGMENT: return "INBOX_SYNC_FRAGMENT";
        case PacketType::SHARE_TOKEN_REQUEST: return "SHARE_TOKEN_REQUEST";
        case PacketType::SHARE_TOKEN_RESPONSE: return "SHARE_TOKEN_RESPONSE";
        case PacketType::SERVER_PASSWORD_CHECK: return "SERVER_PASSWORD_CHECK";
        case PacketType::SERVER_PASSWORD_RESULT: return "SERVER_PASSWORD_RESULT";
        case PacketType::ROOM_MANAGEMENT: return "ROOM_MANAGEMENT";
        case PacketType::HEARTBEAT_ACK: return "HEARTBEAT_ACK";
        case PacketType::PHONE_CALL_NOTIFY: return "PHONE_CALL_NOTIFY";
        case PacketType::PHONE_CALL_END_NOTIFY: return "PHONE_CALL_END_NOTIFY";
        case PacketType::PING: return "PING";
        case PacketType::PONG: return "PONG";
        case PacketType::ENCRYPTED: return "ENCRYPTED";
    }
    return nullptr;
}

namespace {

// ---- record descriptions -----------------------------------------------------

enum Presence { kAlways, kOmitEmpty };

// Declares the description of one record: its name and `fields(record, f)`,
// which calls f(key, member, presence) for every key in wire order, on a
// const record for writing and on a mutable one for reading.
#define OSTREL_JSON_RECORD(Type)                                                          \
    [[maybe_unused]] constexpr std::string_view recordName(const Type*) { return #Type; } \
    template <class S, class F>                                                           \
    requires std::same_as<std::remove_const_t<S>, Type>                                   \
    void fields(S& p, F&& f)

OSTREL_JSON_RECORD(AckPayload) { f("transactionId", p.transactionId, kAlways); }

OSTREL_JSON_RECORD(ForceDisconnectPayload) { f("reason", p.reason, kAlways); }

OSTREL_JSON_RECORD(ConnectionRequestPayload) {
    f("transactionId", p.transactionId, kAlways);
    f("clientEphKey", p.clientEphKey, kAlways);
}

OSTREL_JSON_RECORD(JoinRequestPendingPayload) {
    f("uid", p.uid, kAlways);
    f("handshakeSessionId", p.handshakeSessionId, kAlways);
    f("prevTransactionId", p.prevTransactionId, kOmitEmpty);
    f("serverEphKey", p.serverEphKey, kAlways);
    f("signature", p.signature, kAlways);
}

OSTREL_JSON_RECORD(JoinRequestPayload) {
    f("uid", p.uid, kAlways);
    f("username", p.username, kAlways);
    f("roomName", p.roomName, kAlways);
    f("roomPassword", p.roomPassword, kOmitEmpty);
    f("transactionId", p.transactionId, kAlways);
    f("handshakeSessionId", p.handshakeSessionId, kAlways);
    f("prevTransactionId", p.prevTransactionId, kOmitEmpty);
    f("token", p.token, kOmitEmpty);
    f("protocol", p.protocol, kAlways);
    f("serverPassword", p.serverPassword, kOmitEmpty);
}

OSTREL_JSON_RECORD(JoinAcceptedPayload) {
    f("uid", p.uid, kAlways);
    f("transactionId", p.transactionId, kAlways);
    f("handshakeSessionId", p.handshakeSessionId, kAlways);
    f("prevTransactionId", p.prevTransactionId, kOmitEmpty);
    f("finalUsername", p.finalUsername, kOmitEmpty);
}

OSTREL_JSON_RECORD(ServerPasswordCheckPayload) {
    f("uid", p.uid, kAlways);
    f("serverPassword", p.serverPassword, kAlways);
    f("handshakeSessionId", p.handshakeSessionId, kAlways);
}

OSTREL_JSON_RECORD(ServerPasswordResultPayload) {
    f("success", p.success, kAlways);
    f("reason", p.reason, kOmitEmpty);
}

OSTREL_JSON_RECORD(StaleSessionProbePayload) {
    f("uid", p.uid, kAlways);
    f("new_identity", p.new_identity, kAlways);
}

OSTREL_JSON_RECORD(UnencryptedPongPayload) {
    f("name", p.name, kAlways);
    f("password_protected", p.password_protected, kAlways);
    f("version", p.version, kAlways);
    f("protocol", p.protocol, kAlways);
    f("is_public", p.is_public, kAlways);
}

OSTREL_JSON_RECORD(UserInListInfo) {
    f("uid", p.uid, kAlways);
    f("username", p.username, kAlways);
    f("publicKey", p.publicKey, kOmitEmpty);
    f("role", p.role, kAlways);
}

OSTREL_JSON_RECORD(ListSyncFragmentPayload) {
    f("transactionId", p.transactionId, kAlways);
    f("fragmentId", p.fragmentId, kAlways);
    f("isLast", p.isLast, kAlways);
    f("users", p.users, kAlways);
}

OSTREL_JSON_RECORD(IncrementalUpdatePayload) {
    f("event", p.event, kAlways);
    f("user", p.user, kAlways);
    f("transactionId", p.transactionId, kAlways);
}

OSTREL_JSON_RECORD(ClientListHashVerificationPayload) {
    f("uid", p.uid, kAlways);
    f("clientListHash", p.clientListHash, kAlways);
}

OSTREL_JSON_RECORD(PeriodicHashCheckPayload) {
    f("uid", p.uid, kAlways);
    f("clientListHash", p.clientListHash, kAlways);
}

OSTREL_JSON_RECORD(EncryptedSenderKeyEntry) {
    f("fromUid", p.fromUid, kAlways);
    f("encryptedKey", p.encryptedKey, kAlways);
}

OSTREL_JSON_RECORD(SendEncryptedSenderKeyPayload) {
    f("fromUid", p.fromUid, kAlways);
    f("toUid", p.toUid, kAlways);
    f("encryptedKey", p.encryptedKey, kAlways);
}

OSTREL_JSON_RECORD(InboxAddNotifyPayload) {
    f("transactionId", p.transactionId, kAlways);
    f("newEntry", p.newEntry, kAlways);
    f("newListVersion", p.newListVersion, kAlways);
    f("newListHash", p.newListHash, kAlways);
}

OSTREL_JSON_RECORD(InboxRemoveNotifyPayload) {
    f("transactionId", p.transactionId, kAlways);
    f("fromUidToRemove", p.fromUidToRemove, kAlways);
    f("newListVersion", p.newListVersion, kAlways);
    f("newListHash", p.newListHash, kAlways);
}

OSTREL_JSON_RECORD(InboxHashVerificationPayload) {
    f("uid", p.uid, kAlways);
    f("clientInboxHash", p.clientInboxHash, kAlways);
}

OSTREL_JSON_RECORD(InboxFullSyncRequestPayload) { f("uid", p.uid, kAlways); }

OSTREL_JSON_RECORD(InboxSyncFragmentPayload) {
    f("transactionId", p.transactionId, kAlways);
    f("fragmentId", p.fragmentId, kAlways);
    f("isLast", p.isLast, kAlways);
    f("keys", p.keys, kAlways);
    f("fullInboxVersion", p.fullInboxVersion, kAlways);
    f("fullInboxHash", p.fullInboxHash, kAlways);
}

OSTREL_JSON_RECORD(ShareTokenRequestPayload) {
    f("uid", p.uid, kAlways);
    f("roomName", p.roomName, kAlways);
    f("transactionId", p.transactionId, kAlways);
}

OSTREL_JSON_RECORD(ShareTokenResponsePayload) {
    f("token", p.token, kAlways);
    f("transactionId", p.transactionId, kAlways);
}

OSTREL_JSON_RECORD(PhoneCallNotifyPayload) {
    f("transactionId", p.transactionId, kOmitEmpty);
    f("username", p.username, kAlways);
}

OSTREL_JSON_RECORD(RoomManagementPayload) {
    f("transactionId", p.transactionId, kAlways);
    f("action", p.action, kAlways);
    f("targetUid", p.targetUid, kAlways);
    f("reason", p.reason, kOmitEmpty);
}

#undef OSTREL_JSON_RECORD

template <class T>
concept JsonRecord = requires(const T* p) {
    recordName(p);
};

template <class T>
concept UnsignedField = std::same_as<T, uint8_t> || std::same_as<T, uint16_t> || std::same_as<T, uint64_t>;

// ---- UTF-8 -------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence starting at p (n bytes available),
// or 0 when the byte at p does not start one.
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// ---- writer ------------------------------------------------------------------

// Bytes that can be copied into a JSON string as they are: printable ASCII
// other than the escaped characters. Everything else takes the slow path.
constexpr auto kPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out.append("\\\""); return;
        case '\\': out.append("\\\\"); return;
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        case '\t': out.append("\\t"); return;
        case '\b': out.append("\\b"); return;
        case '\f': out.append("\\f"); return;
        default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, sizeof esc);
        }
    }
}

template <std::integral I>
requires(!std::same_as<I, bool>) void encodeValue(std::string& out, I v) {
    char buf[24];
    // Widen so that an 8-bit field is printed as a number, not as a character.
    using Wide = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<Wide>(v));
    out.append(buf, r.ptr);
}

void encodeValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void encodeValue(std::string& out, const std::string& v) { appendJsonString(out, v); }

template <JsonRecord T>
void encodeValue(std::string& out, const T& v);

template <class E>
void encodeValue(std::string& out, const std::vector<E>& list) {
    out.push_back('[');
    bool first = true;
    for (const E& item : list) {
        if (!first) out.push_back(',');
        first = false;
        encodeValue(out, item);
    }
    out.push_back(']');
}

template <JsonRecord T>
void encodeValue(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    fields(v, [&](const auto& keyLiteral, const auto& member, Presence presence) {
        static_assert(sizeof(keyLiteral) < 60, "field names are short");
        const std::string_view key = keyLiteral;
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
            if (presence == kOmitEmpty && member.empty()) return;
        }
        // ,"key": in one append; field names are plain ASCII identifiers.
        char prefix[64];
        size_t len = 0;
        if (!first) prefix[len++] = ',';
        first = false;
        prefix[len++] = '"';
        std::memcpy(prefix + len, key.data(), key.size());
        len += key.size();
        prefix[len++] = '"';
        prefix[len++] = ':';
        out.append(prefix, len);
        encodeValue(out, member);
    });
    out.push_back('}');
}

// ---- reader ------------------------------------------------------------------

using simdjson::dom::element;
using simdjson::dom::element_type;

// Typed views of an element whose type has already been checked.
template <class T>
T as(element e) {
    T v{};
    [[maybe_unused]] const auto err = e.get<T>().get(v);
    return v;
}

// The chain of field names leading to the value being decoded, for error texts.
struct FieldPath {
    const FieldPath* parent;
    std::string_view name;
};

void appendPath(std::string& out, const FieldPath* path) {
    if (path == nullptr) return;
    if (path->parent != nullptr) {
        appendPath(out, path->parent);
        out.push_back('.');
    }
    out.append(path->name);
}

std::string_view kindName(element_type t) {
    switch (t) {
        case element_type::ARRAY: return "array";
        case element_type::OBJECT: return "object";
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE: return "number";
        case element_type::STRING: return "string";
        case element_type::BOOL: return "bool";
        case element_type::NULL_VALUE: return "null";
    }
    return "value";
}

// The value's kind, with the number itself for numeric values.
std::string describeValue(element e) {
    std::string text(kindName(e.type()));
    char buf[64];
    char* const end = buf + sizeof buf;
    std::to_chars_result r{buf, {}};
    switch (e.type()) {
        case element_type::INT64: r = std::to_chars(buf, end, as<int64_t>(e)); break;
        case element_type::UINT64: r = std::to_chars(buf, end, as<uint64_t>(e)); break;
        case element_type::DOUBLE: r = std::to_chars(buf, end, as<double>(e)); break;
        default: return text;
    }
    text.push_back(' ');
    text.append(buf, r.ptr);
    return text;
}

Error typeError(element e, const FieldPath* path, std::string_view typeName) {
    std::string text = "json: cannot unmarshal ";
    text += describeValue(e);
    if (path == nullptr) {
        text += " into value";
    } else {
        text += " into field ";
        appendPath(text, path);
    }
    text += " of type ";
    text += typeName;
    return Error{std::move(text)};
}

template <UnsignedField U>
constexpr std::string_view fieldTypeName() {
    if constexpr (std::same_as<U, uint8_t>) return "uint8";
    if constexpr (std::same_as<U, uint16_t>) return "uint16";
    return "uint64";
}

template <UnsignedField U>
Status decodeValue(element e, U& out, const FieldPath* path) {
    constexpr uint64_t kMax = std::numeric_limits<U>::max();
    switch (e.type()) {
        case element_type::INT64: {
            const int64_t v = as<int64_t>(e);
            if (v < 0 || static_cast<uint64_t>(v) > kMax) break;
            out = static_cast<U>(v);
            return {};
        }
        case element_type::UINT64: {
            const uint64_t v = as<uint64_t>(e);
            if (v > kMax) break;
            out = static_cast<U>(v);
            return {};
        }
        case element_type::NULL_VALUE: return {};
        default: break;
    }
    return typeError(e, path, fieldTypeName<U>());
}

Status decodeValue(element e, int64_t& out, const FieldPath* path) {
    switch (e.type()) {
        case element_type::INT64: out = as<int64_t>(e); return {};
        case element_type::NULL_VALUE: return {};
        default: return typeError(e, path, "int64");
    }
}

Status decodeValue(element e, bool& out, const FieldPath* path) {
    switch (e.type()) {
        case element_type::BOOL: out = as<bool>(e); return {};
        case element_type::NULL_VALUE: return {};
        default: return typeError(e, path, "bool");
    }
}

Status decodeValue(element e, std::string& out, const FieldPath* path) {
    switch (e.type()) {
        case element_type::STRING: out.assign(as<std::string_view>(e)); return {};
        case element_type::NULL_VALUE: return {};
        default: return typeError(e, path, "string");
    }
}

template <JsonRecord T>
Status decodeValue(element e, T& out, const FieldPath* path);

template <JsonRecord E>
Status decodeValue(element e, std::vector<E>& out, const FieldPath* path) {
    if (e.type() == element_type::NULL_VALUE) {
        out.clear();
        return {};
    }
    if (e.type() != element_type::ARRAY) {
        return typeError(e, path, "list of " + std::string(recordName(static_cast<const E*>(nullptr))));
    }
    out.clear();
    for (element item : as<simdjson::dom::array>(e)) {
        E value{};
        if (Status st = decodeValue(item, value, path); !st.ok()) return st;
        out.push_back(std::move(value));
    }
    return {};
}

template <JsonRecord T>
Status decodeValue(element e, T& out, const FieldPath* path) {
    if (e.type() == element_type::NULL_VALUE) return {};
    if (e.type() != element_type::OBJECT) {
        return typeError(e, path, recordName(static_cast<const T*>(nullptr)));
    }
    for (simdjson::dom::key_value_pair kv : as<simdjson::dom::object>(e)) {
        Status st;
        bool matched = false;
        fields(out, [&](std::string_view name, auto& member, Presence) {
            if (matched || !equalsIgnoreAsciiCase(name, kv.key)) return;
            matched = true;
            const FieldPath child{path, name};
            st = decodeValue(kv.value, member, &child);
        });
        if (!st.ok()) return st;
    }
    return {};
}

// Per-thread parser and padded input buffer, kept between calls.
struct ThreadDecoder {
    simdjson::dom::parser parser;
    std::string buffer;

    ThreadDecoder() {
        // Room for every datagram payload without growing; larger documents
        // (stored state) make the parser grow on demand.
        // (Should this fail, parse() allocates and reports any failure itself.)
        [[maybe_unused]] const auto err = parser.allocate(4096);
        buffer.reserve(4096 + simdjson::SIMDJSON_PADDING);
    }

    // Parses `json` (repairing invalid UTF-8) and returns its root element,
    // valid until the next call on this thread.
    Result<element> parse(std::string_view json) {
        if (json.empty()) return makeError("json: unexpected end of JSON input");
        buffer.clear();
        if (simdjson::validate_utf8(json.data(), json.size())) {
            buffer.append(json);
        } else {
            const auto* p = reinterpret_cast<const unsigned char*>(json.data());
            size_t i = 0;
            while (i < json.size()) {
                const size_t len = utf8SequenceLength(p + i, json.size() - i);
                if (len == 0) {
                    buffer.append(kReplacementChar);
                    ++i;
                } else {
                    buffer.append(json.substr(i, len));
                    i += len;
                }
            }
        }
        const size_t length = buffer.size();
        buffer.append(simdjson::SIMDJSON_PADDING, '\0');
        element root;
        if (auto err = parser.parse(buffer.data(), length, false).get(root); err) {
            return makeError(std::string("json: ") + simdjson::error_message(err));
        }
        return root;
    }
};

ThreadDecoder& threadDecoder() {
    thread_local ThreadDecoder decoder;
    return decoder;
}

}  // namespace

// ---- public entry points ---------------------------------------------------------

size_t jsonEncodedSize(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out.size() - 2;
}

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t start = 0;  // first byte not yet copied
    size_t i = 0;
    while (i < n) {
        while (i < n && kPlainByte[p[i]]) ++i;
        if (i == n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.append(text.data() + start, i - start);
            appendEscapedAscii(out, c);
            start = ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(p + i, n - i);
        if (len == 0) {
            out.append(text.data() + start, i - start);
            out.append(kReplacementChar);
            start = ++i;
            continue;
        }
        if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            out.append(text.data() + start, i - start);
            out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
            start = i + 3;
        }
        i += len;
    }
    out.append(text.data() + start, n - start);
    out.push_back('"');
}

#define OSTREL_JSON_RECORD_TYPES(X)      \
    X(AckPayload)                        \
    X(ForceDisconnectPayload)            \
    X(ConnectionRequestPayload)          \
    X(JoinRequestPendingPayload)         \
    X(JoinRequestPayload)                \
    X(JoinAcceptedPayload)               \
    X(ServerPasswordCheckPayload)        \
    X(ServerPasswordResultPayload)       \
    X(StaleSessionProbePayload)          \
    X(UnencryptedPongPayload)            \
    X(UserInListInfo)                    \
    X(ListSyncFragmentPayload)           \
    X(IncrementalUpdatePayload)          \
    X(ClientListHashVerificationPayload) \
    X(PeriodicHashCheckPayload)          \
    X(EncryptedSenderKeyEntry)           \
    X(SendEncryptedSenderKeyPayload)     \
    X(InboxAddNotifyPayload)             \
    X(InboxRemoveNotifyPayload)          \
    X(InboxHashVerificationPayload)      \
    X(InboxFullSyncRequestPayload)       \
    X(InboxSyncFragmentPayload)          \
    X(ShareTokenRequestPayload)          \
    X(ShareTokenResponsePayload)         \
    X(PhoneCallNotifyPayload)            \
    X(RoomManagementPayload)

#define OSTREL_DEFINE_APPEND(Type) \
    void appendJson(std::string& out, const Type& v) { encodeValue(out, v); }
OSTREL_JSON_RECORD_TYPES(OSTREL_DEFINE_APPEND)
#undef OSTREL_DEFINE_APPEND

void appendJson(std::string& out, const std::vector<UserInListInfo>& v) { encodeValue(out, v); }
void appendJson(std::string& out, const std::vector<EncryptedSenderKeyEntry>& v) { encodeValue(out, v); }

namespace {

// Top level of a record: an object, nothing else (not even null).
template <JsonRecord T>
Result<T> decodeTopLevel(element root) {
    if (root.type() != element_type::OBJECT) {
        return typeError(root, nullptr, recordName(static_cast<const T*>(nullptr)));
    }
    T value{};
    if (Status st = decodeValue(root, value, nullptr); !st.ok()) return st.error();
    return value;
}

// Top level of a list: an array, or null for no elements.
template <JsonRecord E>
Result<std::vector<E>> decodeTopLevelList(element root) {
    std::vector<E> value;
    if (Status st = decodeValue(root, value, nullptr); !st.ok()) return st.error();
    return value;
}

}  // namespace

template <class T>
Result<T> decodeJson(std::string_view json) {
    auto root = threadDecoder().parse(json);
    if (!root.ok()) return root.error();
    if constexpr (JsonRecord<T>) {
        return decodeTopLevel<T>(root.value());
    } else {
        return decodeTopLevelList<typename T::value_type>(root.value());
    }
}

#define OSTREL_INSTANTIATE_DECODE(Type) template Result<Type> decodeJson<Type>(std::string_view);
OSTREL_JSON_RECORD_TYPES(OSTREL_INSTANTIATE_DECODE)
OSTREL_INSTANTIATE_DECODE(std::vector<UserInListInfo>)
OSTREL_INSTANTIATE_DECODE(std::vector<EncryptedSenderKeyEntry>)
#undef OSTREL_INSTANTIATE_DECODE
#undef OSTREL_JSON_RECORD_TYPES

}  // namespace ostrel::wire
