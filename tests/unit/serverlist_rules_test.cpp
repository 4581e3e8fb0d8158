// The server list's pure rules: form encoding, the announced address and the
// signed text, the endpoint addresses, the checks of a reply (status, format,
// certificate, data) and the cadence of the success line.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "serverlist/announcement.h"
#include "serverlist/form.h"
#include "serverlist/reply.h"
#include "serverlist/settings.h"
#include "serverlist_service.h"

namespace ostrel::serverlist {
namespace {

using test_support::b64;
using test_support::signedResponse;

TEST(ServerListForm, KeysAscendingAndTheStandardEscaping) {
    struct Case {
        const char* name;
        FormFields fields;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"keys sorted by their bytes",
         {{"port", "1"}, {"ip", "2"}, {"clients", "3"}, {"Z", "4"}},
         "Z=4&clients=3&ip=2&port=1"},
        {"space as plus, hash and brackets as hex", {{"name", "Ostrel #1 (test)"}}, "name=Ostrel+%231+%28test%29"},
        {"unreserved characters kept", {{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
        {"separators and plus escaped", {{"k", "a+b&c=d/e?f%"}}, "k=a%2Bb%26c%3Dd%2Fe%3Ff%25"},
        {"UTF-8 bytes in upper-case hex", {{"k", "M\xC3\xB3j"}}, "k=M%C3%B3j"},
        {"control characters escaped", {{"k", "a\nb\t"}}, "k=a%0Ab%09"},
        {"empty value", {{"b", ""}, {"a", "x"}}, "a=x&b="},
        {"key escaped too", {{"a key", "v"}}, "a+key=v"},
        {"equal keys keep their order", {{"k", "2"}, {"k", "1"}}, "k=2&k=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formEncode(c.fields), c.body);
    }
}

TEST(ServerListAnnouncement, AnnouncedAddressAndSignedText) {
    struct Case {
        const char* name;
        std::string publicAddress, bindAddress;
        std::optional<std::string> ip;
    };
    const std::vector<Case> cases = {
        {"public address wins", "list.example.org", "127.0.0.1", "list.example.org"},
        {"public address trimmed", " 203.0.113.5 ", "0.0.0.0", "203.0.113.5"},
        {"white-space public address falls back to bind", " \t", "192.0.2.7", "192.0.2.7"},
        {"bind address trimmed", "", " 192.0.2.7\n", "192.0.2.7"},
        {"any-address bind: none", "", "0.0.0.0", std::nullopt},
        {"any-address bind with spaces: none", "", " 0.0.0.0 ", std::nullopt},
        {"nothing configured: none", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig s;
        s.PublicAddress = c.publicAddress;
        s.Address = c.bindAddress;
        EXPECT_EQ(announcedAddress(s), c.ip);
    }
    EXPECT_EQ(signedText("n-1", "", 5000, "My server"), "n-1||5000|My server");
    EXPECT_EQ(signedText("n-2", "203.0.113.5", 65535, "a|b"), "n-2|203.0.113.5|65535|a|b");
}

TEST(ServerListAnnouncement, PlatformNamesTheRunningSystem) {
    // Built and run on the same machine: the name matches what the kernel reports.
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    std::string os = u.sysname;
    std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::map<std::string, std::string> arch = {{"x86_64", "amd64"},
                                                     {"aarch64", "arm64"},
                                                     {"riscv64", "riscv64"},
                                                     {"s390x", "s390x"},
                                                     {"ppc64le", "ppc64le"}};
    const auto it = arch.find(u.machine);
    if (it == arch.end()) GTEST_SKIP() << "no expected name for " << u.machine;
    EXPECT_EQ(platformName(), os + "/" + it->second);
}

TEST(ServerListSettings, EndpointUnderAnHttpsBaseAddressOnly) {
    struct Case {
        const char* base;
        std::optional<std::string> url;  // nullopt: the request cannot be built
    };
    const std::vector<Case> cases = {
        {"https://list.example.org", "https://list.example.org/announce"},
        {"https://list.example.org/", "https://list.example.org/announce"},
        {" https://127.0.0.1:8443 ", "https://127.0.0.1:8443/announce"},
        {"https://example.org/api/", "https://example.org/api/announce"},
        {"HTTPS://list.example.org", "HTTPS://list.example.org/announce"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"http://list.example.org", std::nullopt},
        {"ftp://list.example.org", std::nullopt},
        {"list.example.org", std::nullopt},
        {"https://", std::nullopt},
        {"https://list.example.org/?x=1", std::nullopt},
        {"https://list.example.org/#top", std::nullopt},
        {"https://list.example.org\r\nX-Injected: 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        Result<std::string> url = endpointUrl(c.base, "/announce");
        if (c.url) {
            ASSERT_TRUE(url.ok()) << url.error().text;
            EXPECT_EQ(*url, *c.url);
        } else {
            ASSERT_FALSE(url.ok()) << *url;
            EXPECT_FALSE(url.error().text.empty());
        }
    }
}

TEST(ServerListReply, EachCheckInTurn) {
    const auto root = crypto::ed25519Generate();
    const auto signer = crypto::ed25519Generate();
    const auto otherRoot = crypto::ed25519Generate();
    const std::string rootKey = b64(root.publicKey);
    const auto genuine = [&](std::string_view data) { return signedResponse(data, data, signer, root); };
    const auto certSig = b64(crypto::ed25519Sign(root.secretKey, std::span<const uint8_t>(signer.publicKey)));
    const auto sigOf = [&](std::string_view data) { return b64(crypto::ed25519Sign(signer.secretKey, data)); };

    using V = ReplyVerdict;
    struct Case {
        const char* name;
        long status;
        std::string body;
        V verdict;
        bool official = false;
        std::string root = "";  // empty: the test root
    };
    const std::vector<Case> cases = {
        {"official", 200, genuine(R"({"is_official":true})"), V::Verified, true},
        {"not official", 200, genuine(R"({"is_official":false,"listed":3})"), V::Verified, false},
        {"is_official missing", 200, genuine(R"({"note":"x"})"), V::Verified, false},
        {"is_official null", 200, genuine(R"({"is_official":null})"), V::Verified, false},
        {"key of is_official in another case", 200, genuine(R"({"IS_OFFICIAL":true})"), V::Verified, true},
        {"data with its own spacing, signed as it stands", 200,
         "{ \"data\" :  { \"is_official\" : true }  ,\"data_sig\":\"" + sigOf(R"({ "is_official" : true })") +
             "\",\"signing_key\":\"" + b64(signer.publicKey) + "\",\"cert_sig\":\"" + certSig + "\"}",
         V::Verified, true},
        {"members in any order and case, others ignored", 200,
         "{\"Cert_Sig\":\"" + certSig + "\",\"extra\":[1,2],\"DATA\":{\"is_official\":true},\"SIGNING_KEY\":\"" +
             b64(signer.publicKey) + "\",\"data_sig\":\"" + sigOf(R"({"is_official":true})") + "\"}",
         V::Verified, true},
        {"status 403", 403, "forbidden", V::Rejected},
        {"status 201 with a genuine body", 201, genuine(R"({"is_official":true})"), V::Rejected},
        {"status 500", 500, "", V::Rejected},
        {"not JSON", 200, "<html>bad gateway</html>", V::BadFormat},
        {"empty body", 200, "", V::BadFormat},
        {"an array", 200, "[1,2,3]", V::BadFormat},
        {"text after the object", 200, genuine(R"({"is_official":true})") + "x", V::BadFormat},
        {"invalid JSON inside data", 200, signedResponse("{\"a\":tru}", "{\"a\":tru}", signer, root), V::BadFormat},
        {"a signature that is a number", 200,
         "{\"data\":{},\"data_sig\":5,\"signing_key\":\"" + b64(signer.publicKey) + "\",\"cert_sig\":\"" + certSig +
             "\"}",
         V::BadFormat},
        {"certificate by another root", 200,
         signedResponse(R"({"is_official":true})", R"({"is_official":true})", signer, otherRoot), V::BadCertificate},
        {"no root key configured", 200, genuine(R"({"is_official":true})"), V::BadCertificate, false, "-"},
        {"root key that is not Base64", 200, genuine(R"({"is_official":true})"), V::BadCertificate, false, "%%%"},
        {"certificate members missing", 200, R"({"data":{"is_official":true}})", V::BadCertificate},
        {"signing key of 31 bytes", 200,
         "{\"data\":{},\"data_sig\":\"\",\"signing_key\":\"" +
             b64(std::span<const uint8_t>(signer.publicKey).first(31)) + "\",\"cert_sig\":\"" + certSig + "\"}",
         V::BadCertificate},
        {"tampered data", 200, signedResponse(R"({"is_official":true})", R"({"is_official":false})", signer, root),
         V::Tampered},
        {"re-serialised data", 200,
         signedResponse(R"({"is_official": true})", R"({"is_official":true})", signer, root), V::Tampered},
        {"data signed by another key than the certified one", 200,
         "{\"data\":{},\"data_sig\":\"" + b64(crypto::ed25519Sign(otherRoot.secretKey, "{}")) +
             "\",\"signing_key\":\"" + b64(signer.publicKey) + "\",\"cert_sig\":\"" + certSig + "\"}",
         V::Tampered},
        {"signature that is not Base64", 200,
         "{\"data\":{},\"data_sig\":\"!!\",\"signing_key\":\"" + b64(signer.publicKey) + "\",\"cert_sig\":\"" +
             certSig + "\"}",
         V::Tampered},
        {"data an array", 200, genuine("[true]"), V::VerifiedUnreadable},
        {"data a string", 200, genuine(R"("official")"), V::VerifiedUnreadable},
        {"data a number with spaces after it", 200,
         "{\"data\":5 ,\"data_sig\":\"" + sigOf("5") + "\",\"signing_key\":\"" + b64(signer.publicKey) +
             "\",\"cert_sig\":\"" + certSig + "\"}",
         V::VerifiedUnreadable},
        {"data null", 200, genuine("null"), V::VerifiedUnreadable},
        {"is_official a string", 200, genuine(R"({"is_official":"yes"})"), V::VerifiedUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = c.root.empty() ? rootKey : (c.root == "-" ? "" : c.root);
        const ReplyCheck check = checkAnnounceReply(c.status, c.body, key);
        EXPECT_EQ(static_cast<int>(check.verdict), static_cast<int>(c.verdict));
        if (c.verdict == V::Verified) {
            EXPECT_EQ(check.official, c.official);
        }
        if (c.verdict == V::BadFormat || c.verdict == V::VerifiedUnreadable) {
            EXPECT_FALSE(check.error.empty());
        }
    }
}

TEST(ServerListReply, SuccessLineAtTheFirstAndEveryThirtieth) {
    std::vector<uint64_t> logged;
    for (uint64_t n = 0; n <= 150; ++n) {
        if (logsSuccess(n)) logged.push_back(n);
    }
    EXPECT_EQ(logged, (std::vector<uint64_t>{1, 30, 60, 90, 120, 150}));
}

}  // namespace
}  // namespace ostrel::serverlist
