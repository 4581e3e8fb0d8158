#pragma once
// Checks of the server list's reply to an announcement. A genuine reply is a
// JSON object carrying a signing key certified by the deployment's root key
// (`cert_sig` over the key's 32 raw bytes) and `data` signed by that signing
// key (`data_sig` over the bytes of `data` exactly as they stand in the body).
// Pure functions, so each failure can be tested from a table of bodies.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrel::serverlist {

struct SignedResponse {
    std::string data;  // the raw bytes of `data`, from its first to its last character
    std::string dataSig;
    std::string signingKey;
    std::string certSig;
};

// Decodes the body: a JSON object whose keys match without regard to letter
// case; missing members stay empty, other members are ignored, and a member of
// the wrong type (a signature that is not a string) is an error.
Result<SignedResponse> parseSignedResponse(std::string_view body);

// True when certSigB64 is the root key's Ed25519 signature over the decoded
// 32-byte signing key. Keys and signatures are standard Base64; anything that
// does not decode, or decodes to the wrong length, fails.
bool certificateValid(std::string_view rootKeyB64, std::string_view signingKeyB64, std::string_view certSigB64);

// True when dataSigB64 is the signing key's Ed25519 signature over data.
bool dataAuthentic(std::string_view signingKeyB64, std::string_view data, std::string_view dataSigB64);

// `is_official` of the verified data: it must be a JSON object; a missing
// (or null) `is_official` means false, any other non-boolean is an error.
Result<bool> parseIsOfficial(std::string_view data);

// The outcome of one reply, from the status check to the data check.
enum class ReplyVerdict {
    Rejected,            // status other than 200
    BadFormat,           // not the signed-response object
    BadCertificate,      // signing key not certified by the root key
    Tampered,            // data not signed by the signing key
    VerifiedUnreadable,  // genuine, but data is not an object with a boolean is_official
    Verified,
};

struct ReplyCheck {
    ReplyVerdict verdict = ReplyVerdict::Rejected;
    std::string error;      // BadFormat, VerifiedUnreadable
    bool official = false;  // Verified
};

ReplyCheck checkAnnounceReply(long status, std::string_view body, std::string_view rootKeyB64);

// Verified announcements since start (or since the last rejection) that get a
// success line: the first, then every 30th (30 minutes at the default period).
bool logsSuccess(uint64_t successes);

}  // namespace ostrel::serverlist
