/*
 * Reads the server-list settings from the environment, with build-time defaults, and joins the
 * base address with a request path. Reading checks nothing: a wrong address shows up only when
 * endpointUrl() is called for a request.
 */
#include "serverlist/settings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "common/text.h"

#ifndef OSTREL_SERVERLIST_DEFAULT_URL
#define OSTREL_SERVERLIST_DEFAULT_URL ""
#endif
#ifndef OSTREL_SERVERLIST_DEFAULT_TOKEN
#define OSTREL_SERVERLIST_DEFAULT_TOKEN ""
#endif
#ifndef OSTREL_SERVERLIST_DEFAULT_ROOT_KEY
#define OSTREL_SERVERLIST_DEFAULT_ROOT_KEY ""
#endif

namespace ostrel::serverlist {

namespace {

// A variable that is set but empty still overrides the build default; only an unset one falls back
// to it.
std::string fromEnv(const char* name, const char* buildDefault) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string(buildDefault);
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of the parsed address, empty when it has none.
std::string urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    // curl allocated the text, so curl_free() has to release it once it is copied.
    curl_free(text);
    return out;
}

}  // namespace

ServerListSettings serverListSettingsFromEnvironment() {
    ServerListSettings s;
    s.baseUrl = fromEnv("OSTREL_SERVERLIST_URL", OSTREL_SERVERLIST_DEFAULT_URL);
    s.token = fromEnv("OSTREL_SERVERLIST_TOKEN", OSTREL_SERVERLIST_DEFAULT_TOKEN);
    s.rootKey = fromEnv("OSTREL_SERVERLIST_ROOT_KEY", OSTREL_SERVERLIST_DEFAULT_ROOT_KEY);
    s.caFile = fromEnv("OSTREL_SERVERLIST_CA_FILE", "");
    return s;
}

Result<std::string> endpointUrl(std::string_view baseUrl, std::string_view path) {
    std::string base(trimSpace(baseUrl));
    if (base.empty()) return makeError("server-list address is not set");
    if (!headerSafe(base)) return makeError("server-list address holds control characters");
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return makeError("cannot parse the server-list address");
    // With no flags set, curl refuses an address without a scheme instead of guessing one.
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
        return makeError(std::string("invalid server-list address: ") + curl_url_strerror(rc));
    }
    if (urlPart(url.get(), CURLUPART_SCHEME) != "https") {
        return makeError("server-list address is not an https address");
    }
    if (urlPart(url.get(), CURLUPART_HOST).empty()) return makeError("server-list address has no host");
    // The path is appended as plain text, so after a query it would become part of it: ?a=1 would
    // turn into ?a=1/announce.
    if (!urlPart(url.get(), CURLUPART_QUERY).empty() || !urlPart(url.get(), CURLUPART_FRAGMENT).empty()) {
        return makeError("server-list address has a query or a fragment");
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // With the trailing slashes gone, a base ending in /api// and the path /announce give
    // /api/announce.
    return base + std::string(path);
}

bool headerSafe(std::string_view text) {
    for (const char ch : text) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
        // signed and be refused as below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace ostrel::serverlist
