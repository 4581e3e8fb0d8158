#pragma once
// JSON encoding and decoding of the payload records of wire/packets.h.
//
// Writing: compact objects, keys in record order, omitempty texts left out
// when empty, numbers in plain decimal. Lists are always written as arrays
// ("[]" when empty), never as null: readers take both as "no elements", and an
// inbox fragment must carry an empty array. Encoding never fails: invalid
// UTF-8 in a text is written as U+FFFD.
//
// Reading: the top level must be an object; keys match without regard to
// ASCII letter case; unknown keys are ignored; missing keys leave the zero
// value; a value of the wrong JSON type or out of the field's range makes the
// whole payload invalid. See json_codec.cpp for the details.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/packets.h"

namespace ostrel::wire {

// Appends `text` as a JSON string literal (quotes included). Escapes '"', '\\',
// control characters (\n \r \t \b \f, the rest as \u00XX), '<', '>', '&'
// (\u003c \u003e \u0026) and U+2028/U+2029; invalid UTF-8 becomes U+FFFD.
// Shared by the other JSON writers of the server.
void appendJsonString(std::string& out, std::string_view text);

// The bytes `text` takes inside a JSON string literal as the server writes it
// (escapes counted, quotes not): what a client-chosen text costs in a datagram.
size_t jsonEncodedSize(std::string_view text);

// Appends the compact JSON object of a record. Allocates only when `out` has to grow.
void appendJson(std::string& out, const AckPayload& v);
void appendJson(std::string& out, const ForceDisconnectPayload& v);
void appendJson(std::string& out, const ConnectionRequestPayload& v);
void appendJson(std::string& out, const JoinRequestPendingPayload& v);
void appendJson(std::string& out, const JoinRequestPayload& v);
void appendJson(std::string& out, const JoinAcceptedPayload& v);
void appendJson(std::string& out, const ServerPasswordCheckPayload& v);
void appendJson(std::string& out, const ServerPasswordResultPayload& v);
void appendJson(std::string& out, const StaleSessionProbePayload& v);
void appendJson(std::string& out, const UnencryptedPongPayload& v);
void appendJson(std::string& out, const UserInListInfo& v);
void appendJson(std::string& out, const ListSyncFragmentPayload& v);
void appendJson(std::string& out, const IncrementalUpdatePayload& v);
void appendJson(std::string& out, const ClientListHashVerificationPayload& v);
void appendJson(std::string& out, const PeriodicHashCheckPayload& v);
void appendJson(std::string& out, const EncryptedSenderKeyEntry& v);
void appendJson(std::string& out, const SendEncryptedSenderKeyPayload& v);
void appendJson(std::string& out, const InboxAddNotifyPayload& v);
void appendJson(std::string& out, const InboxRemoveNotifyPayload& v);
void appendJson(std::string& out, const InboxHashVerificationPayload& v);
void appendJson(std::string& out, const InboxFullSyncRequestPayload& v);
void appendJson(std::string& out, const InboxSyncFragmentPayload& v);
void appendJson(std::string& out, const ShareTokenRequestPayload& v);
void appendJson(std::string& out, const ShareTokenResponsePayload& v);
void appendJson(std::string& out, const PhoneCallNotifyPayload& v);
void appendJson(std::string& out, const RoomManagementPayload& v);
// Arrays of list entries (the stored member list and inbox use them too).
void appendJson(std::string& out, const std::vector<UserInListInfo>& v);
void appendJson(std::string& out, const std::vector<EncryptedSenderKeyEntry>& v);

template <class T>
std::string toJson(const T& value) {
    std::string out;
    out.reserve(256);
    appendJson(out, value);
    return out;
}

// Decodes one record from a JSON text. T is any record of wire/packets.h, or
// std::vector<UserInListInfo> / std::vector<EncryptedSenderKeyEntry>, whose
// top level is an array or null. The error text starts with "json: ", e.g.
// "json: cannot unmarshal string into field uid of type uint16".
// Uses one parser per thread; safe to call from any thread.
template <class T>
Result<T> decodeJson(std::string_view json);

}  // namespace ostrel::wire
