/*
 * Builds the form bodies for announcing a server to a public list and for removing it again. Both
 * bodies take their address from announcedAddress(), so they name the server alike. The announce
 * body also signs the text from signedText() and carries the signature beside the public key.
 * Nothing is sent or stored here; the results depend on the arguments and the build target.
 */
#include "serverlist/announcement.h"

#include "common/text.h"
#include "common/version.h"
#include "crypto/base64.h"
#include "serverlist/form.h"

namespace ostrel::serverlist {

namespace {

constexpr std::string_view kOs =
#if defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#elif defined(__APPLE__)
    "darwin";
#else
    "unknown";
#endif

// Order matters: the little-endian tests precede the plain ones, and mips64 precedes mips because
// 64-bit MIPS compilers define __mips__ too. Otherwise a mips64le build would be named "mips".
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
        "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        "ppc64le";
#elif defined(__powerpc64__)
        "ppc64";
#elif defined(__s390x__)
        "s390x";
#elif defined(__loongarch64)
        "loong64";
#elif defined(__mips__) && defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        "mips64le";
#elif defined(__mips__) && defined(__mips64)
        "mips64";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        "mipsle";
#elif defined(__mips__)
        "mips";
#else
        "unknown";
#endif

}  // namespace

std::optional<std::string> announcedAddress(const ServerConfig& server) {
    const std::string_view pub = trimSpace(server.PublicAddress);
    if (!pub.empty()) return std::string(pub);
    const std::string_view bind = trimSpace(server.Address);
    if (!bind.empty() && bind != "0.0.0.0") return std::string(bind);
    return std::nullopt;
}

std::string signedText(std::string_view nonce, std::string_view ip, int64_t port, std::string_view name) {
    std::string text;
    // The extra 24 covers three separators and the longest int64_t, 20 characters with its sign,
    // so the appends need no second allocation.
    text.reserve(nonce.size() + ip.size() + name.size() + 24);
    text.append(nonce).append("|").append(ip).append("|").append(std::to_string(port)).append("|").append(name);
    return text;
}

std::string announceBody(const ServerConfig& server, AnnounceCounts counts, const crypto::Ed25519KeyPair& identity,
                         std::string_view nonce) {
    const std::optional<std::string> ip = announcedAddress(server);
    // A missing address is signed as an empty part: nonce "n1", port 9000 and name "Lobby" give
    // "n1||9000|Lobby". The text uses the raw values, before any form encoding.
    const std::string text = signedText(nonce, ip.value_or(""), server.Port, server.ServerName);
    const crypto::Ed25519Signature signature = crypto::ed25519Sign(identity.secretKey, text);

    FormFields fields = {
        {"clients", std::to_string(counts.clients)},
        {"identity_key", crypto::base64Encode(std::span<const uint8_t>(identity.publicKey))},
        {"min_protocol", std::to_string(kMinProtocolVersion)},
        {"name", server.ServerName},
        {"nonce", std::string(nonce)},
        {"password_protected", server.ServerPasswordEnabled ? "true" : "false"},
        {"platform", platformName()},
        {"port", std::to_string(server.Port)},
        {"protocol", std::to_string(kProtocolVersion)},
        {"rooms", std::to_string(counts.rooms)},
        {"signature", crypto::base64Encode(std::span<const uint8_t>(signature))},
        {"version", kServerVersion},
    };
    // This is the same value that went into the signed text; the two must stay equal for the
    // signature to match the fields.
    if (ip) fields.emplace_back("ip", *ip);
    if (!server.OfficialToken.empty()) fields.emplace_back("official_token", server.OfficialToken);
    return formEncode(std::move(fields));
}

std::string unregisterBody(const ServerConfig& server) {
    FormFields fields = {
        {"name", server.ServerName},
        {"port", std::to_string(server.Port)},
    };
    if (const auto ip = announcedAddress(server)) fields.emplace_back("ip", *ip);
    if (!server.OfficialToken.empty()) fields.emplace_back("official_token", server.OfficialToken);
    return formEncode(std::move(fields));
}

std::string platformName() { return std::string(kOs) + "/" + std::string(kArch); }

}  // namespace ostrel::serverlist
