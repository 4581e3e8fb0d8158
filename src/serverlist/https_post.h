#pragma once
// One HTTPS POST through libcurl (OpenSSL), blocking the calling thread for
// at most the request's time limit (connection, TLS, sending and the whole
// reply). Only https addresses are used, redirects are not followed, and the
// peer's certificate and host name are checked against the system's CA store
// or, when caFile is set, against that bundle alone.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace ostrel::serverlist {

struct HttpsPost {
    std::string url;
    std::vector<std::string> headers;  // "Name: value" lines, or "Name;" for an empty value
    std::string body;
    std::string caFile;  // empty: the system's CA store
    std::chrono::milliseconds limit{10'000};
    bool readBody = true;  // false: the reply's body is discarded unread
    // When set and it turns true, the transfer is abandoned (within about a
    // second) and the result is the error kAborted.
    const std::atomic<bool>* abort = nullptr;
};

struct HttpsReply {
    long status = 0;
    std::string statusText;  // the status line after the protocol: "403 Forbidden"
    std::string body;
};

inline constexpr const char* kAborted = "request abandoned";

// The largest reply body kept; the rest of a longer one is not read.
inline constexpr size_t kMaxReplyBody = 1 << 20;

// The reply, whatever its status, or the error that kept it from arriving. A
// reply whose body breaks off after the headers keeps what was read.
Result<HttpsReply> httpsPost(const HttpsPost& request);

}  // namespace ostrel::serverlist
