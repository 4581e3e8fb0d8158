/*
 * Decides whether a reply to an announcement is genuine and what it says. checkAnnounceReply()
 * goes through fixed steps: HTTP status, JSON envelope, certificate of the signing key, signature
 * of the data, and only then the content of the data. Trust runs from the configured root key to
 * the signing key in the reply and from there to the data, so the order of the two signature
 * checks matters. The functions keep no state between calls.
 */
#include "serverlist/reply.h"

#include <simdjson.h>

#include <optional>
#include <vector>

#include "common/text.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"

namespace ostrel::serverlist {

namespace {

std::string jsonError(simdjson::error_code err) {
    return std::string("invalid JSON: ") + simdjson::error_message(err);
}

// Cuts the four characters JSON allows as white space, and only at the end, since the raw text
// already starts at the value's first character.
std::string_view trimJsonSpace(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The value's text exactly as it stands in the document. Objects and arrays
// end where the next token begins, so the white space before it is cut off.
simdjson::simdjson_result<std::string_view> rawValue(simdjson::ondemand::value value) {
    simdjson::ondemand::json_type type;
    if (auto err = value.type().get(type)) return err;
    std::string_view raw;
    simdjson::error_code err = simdjson::SUCCESS;
    // The signature covers bytes, so the value is taken as written and not serialised again: {"a":
    // 1} and {"a":1} are different messages to it.
    switch (type) {
        case simdjson::ondemand::json_type::object: {
            simdjson::ondemand::object object;
            err = value.get_object().get(object);
            if (!err) err = object.raw_json().get(raw);
            break;
        }
        case simdjson::ondemand::json_type::array: {
            simdjson::ondemand::array array;
            err = value.get_array().get(array);
            if (!err) err = array.raw_json().get(raw);
            break;
        }
        // Strings, numbers, booleans and null are single tokens. A string keeps its quotes and its
        // escapes stay undecoded.
        default: raw = value.raw_json_token(); break;
    }
    if (err) return err;
    return trimJsonSpace(raw);
}

// A string member: null leaves it empty, any other type is an error.
Status readString(simdjson::ondemand::value value, std::string_view key, std::string& out) {
    bool isNull = false;
    if (value.is_null().get(isNull) == simdjson::SUCCESS && isNull) {
        // Matters for repeated members: a later null wipes what an earlier one stored.
        out.clear();
        return Status{};
    }
    std::string_view text;
    if (value.get_string().get(text)) return makeError("member " + std::string(key) + " is not a string");
    out.assign(text);
    return Status{};
}

// Gives nullopt both for text that does not decode and for a wrong length, so an empty string,
// left by a missing member, fails here too.
std::optional<std::vector<uint8_t>> decodeSized(std::string_view b64, size_t size) {
    auto bytes = crypto::base64Decode(b64);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

bool verifyWith(std::string_view keyB64, std::span<const uint8_t> message, std::string_view sigB64) {
    const auto key = decodeSized(keyB64, crypto::kEd25519PublicKeySize);
    const auto sig = decodeSized(sigB64, crypto::kEd25519SignatureSize);
    if (!key || !sig) return false;
    crypto::Ed25519PublicKey pub{};
    std::copy(key->begin(), key->end(), pub.begin());
    return crypto::ed25519Verify(pub, message, *sig);
}

}  // namespace

Result<SignedResponse> parseSignedResponse(std::string_view body) {
    // simdjson may read past the end of its input, so it gets a copy with padding, which both
    // parsers share.
    const simdjson::padded_string padded(body);
    // The DOM parser checks the whole text (also inside `data`, which the
    // on-demand pass below only skips over to take its raw bytes).
    simdjson::dom::parser validator;
    simdjson::dom::element root;
    if (auto err = validator.parse(padded).get(root)) return makeError(jsonError(err));
    if (!root.is_object()) return makeError("signed response is not a JSON object");

    // The DOM tree does not keep the source text, so a second, on-demand pass fetches the raw
    // bytes of `data`.
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (auto err = parser.iterate(padded).get(doc)) return makeError(jsonError(err));
    simdjson::ondemand::object object;
    if (auto err = doc.get_object().get(object)) return makeError(jsonError(err));

    SignedResponse out;
    for (auto field : object) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return makeError(jsonError(err));
        simdjson::ondemand::value value;
        if (auto err = field.value().get(value)) return makeError(jsonError(err));
        // A later member of the same name replaces an earlier one.
        if (equalsIgnoreAsciiCase(key, "data")) {
            std::string_view raw;
            if (auto err = rawValue(value).get(raw)) return makeError(jsonError(err));
            out.data.assign(raw);
        } else if (equalsIgnoreAsciiCase(key, "data_sig")) {
            if (Status st = readString(value, "data_sig", out.dataSig); !st) return st.error();
        } else if (equalsIgnoreAsciiCase(key, "signing_key")) {
            if (Status st = readString(value, "signing_key", out.signingKey); !st) return st.error();
        } else if (equalsIgnoreAsciiCase(key, "cert_sig")) {
            if (Status st = readString(value, "cert_sig", out.certSig); !st) return st.error();
        }
    }
    // Missing keys and signatures are no error at this point; they fail the size checks of
    // certificateValid() and dataAuthentic().
    return out;
}

bool certificateValid(std::string_view rootKeyB64, std::string_view signingKeyB64, std::string_view certSigB64) {
    const auto signingKey = decodeSized(signingKeyB64, crypto::kEd25519PublicKeySize);
    if (!signingKey) return false;
    // The signed message is the decoded key, not its Base64 text.
    return verifyWith(rootKeyB64, *signingKey, certSigB64);
}

bool dataAuthentic(std::string_view signingKeyB64, std::string_view data, std::string_view dataSigB64) {
    return verifyWith(signingKeyB64, asBytes(data), dataSigB64);
}

Result<bool> parseIsOfficial(std::string_view data) {
    const simdjson::padded_string padded(data);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto err = parser.parse(padded).get(root)) return makeError(jsonError(err));
    simdjson::dom::object object;
    if (root.get_object().get(object)) return makeError("verified data is not a JSON object");
    bool official = false;
    // Goes on after a match, so the last is_official decides: true followed by null gives false. A
    // wrong type ends the loop with an error wherever it stands.
    for (const auto member : object) {
        if (!equalsIgnoreAsciiCase(member.key, "is_official")) continue;
        if (member.value.is_null()) {
            official = false;
        } else if (member.value.is_bool()) {
            // Needs no error check, as is_bool() has just confirmed the type.
            official = member.value.get_bool().value_unsafe();
        } else {
            return makeError("member is_official is not a boolean");
        }
    }
    return official;
}

ReplyCheck checkAnnounceReply(long status, std::string_view body, std::string_view rootKeyB64) {
    // Other success codes such as 204 are rejected as well, and the body is not parsed.
    if (status != 200) return {ReplyVerdict::Rejected, "", false};
    Result<SignedResponse> signedReply = parseSignedResponse(body);
    if (!signedReply) return {ReplyVerdict::BadFormat, signedReply.error().text, false};
    const SignedResponse& r = *signedReply;
    // Has to come before the data check: the signing key arrives in the reply itself, so a
    // signature made with it proves nothing until the root key has vouched for it.
    if (!certificateValid(rootKeyB64, r.signingKey, r.certSig)) return {ReplyVerdict::BadCertificate, "", false};
    if (!dataAuthentic(r.signingKey, r.data, r.dataSig)) return {ReplyVerdict::Tampered, "", false};
    Result<bool> official = parseIsOfficial(r.data);
    if (!official) return {ReplyVerdict::VerifiedUnreadable, official.error().text, false};
    return {ReplyVerdict::Verified, "", *official};
}

// 1, 30, 60 and 90 get a line, 2 to 29 do not. Zero needs its own test because 0 % 30 is 0.
bool logsSuccess(uint64_t successes) { return successes == 1 || (successes != 0 && successes % 30 == 0); }

}  // namespace ostrel::serverlist
