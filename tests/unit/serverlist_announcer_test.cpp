// The server-list announcer against a loopback HTTPS service: the requests as
// the service receives them (fields, order, escaping, headers, signature), the
// log line of every kind of reply, the success count, the unregister request,
// and a list that never answers.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "capture_log.h"
#include "common/version.h"
#include "serverlist/announcer.h"
#include "serverlist_service.h"

namespace ostrel::serverlist {
namespace {

using namespace std::chrono_literals;
using test_support::attr;
using test_support::CaptureHandler;
using test_support::pollUntil;
using test_support::ServerListService;
using test_support::SilentListener;

// The bearer token of every rig. The bad-reply test also searches the log records for this text,
// so it has to stay distinctive enough not to occur in an ordinary log line.
constexpr const char* kToken = "Tok3nTok3nTok3nTok3nTok3";

// An announcer aimed at a loopback list, with its own blocking pool.
struct Rig {
    // The settings point at this service in three ways: its base URL, its root key for the signed
    // replies and its CA file for TLS. A test that changes one of them changes which check fails.
    ServerListService service;
    // Shared by the loggers of all announcers a rig makes, so records of several announcers add up
    // in one list. Tests that look at a single step take the size before it or count over the
    // whole rig.
    std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
    // Two threads, so that a request holding one of them still leaves the other for posted work;
    // the test with the held request relies on this.
    asio::thread_pool pool{2};
    crypto::Ed25519KeyPair identity = crypto::ed25519Generate();
    // Tests change these settings and the server config below before calling make(), so that the
    // announcer is built from the changed values.
    ServerListSettings settings;
    ServerConfig server;

    Rig() {
        settings.baseUrl = service.baseUrl();
        settings.token = kToken;
        settings.rootKey = service.rootKeyB64();
        settings.caFile = service.caFile().string();
        server.ServerListEnabled = true;
        server.Port = 7777;
        server.Address = "127.0.0.1";
        server.ServerName = "Ostrel #1 (test)";
    }
    // The destructor body runs before the members are destroyed, so work left in the pool ends
    // while the service and the capture still exist. A test may have joined the pool itself; the
    // second join then has nothing to wait for.
    ~Rig() { pool.join(); }

    // Each call builds an announcer with a Logger of its own over the shared capture. Calling it
    // again after a change to the settings gives an announcer that uses the new ones.
    std::unique_ptr<ServerListAnnouncer> make() {
        return std::make_unique<ServerListAnnouncer>(settings, server, identity, std::make_shared<Logger>(capture),
                                                     pool.get_executor());
    }
    // Every record whose message starts with prefix.
    std::vector<LogRecord> linesStartingWith(std::string_view prefix) const {
        std::vector<LogRecord> out;
        for (const auto& r : capture->all()) {
            if (std::string_view(r.message).starts_with(prefix)) out.push_back(r);
        }
        return out;
    }
    // The prefix stops before the part that varies, so both the plain line and the "AS OFFICIAL"
    // line are found. The "successfully unregistered" line does not match.
    std::vector<LogRecord> successLines() const {
        return linesStartingWith("ServerList: server successfully registered");
    }
};

// The keys of a form body in the order they stand.
std::vector<std::string> keysOf(const std::string& body) {
    std::vector<std::string> keys;
    size_t pos = 0;
    // The bound is inclusive, so an empty piece counts as a key: "a=1&" gives "a" and "", and an
    // empty body gives one empty key. For "a=1&b=2" (7 characters) pos goes 0, 4, 8 and the loop
    // ends.
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string::npos) amp = body.size();
        const std::string pair = body.substr(pos, amp - pos);
        // Without a '=' find returns npos, and substr then keeps the whole piece as the key.
        keys.push_back(pair.substr(0, pair.find('=')));
        pos = amp + 1;
    }
    return keys;
}

bool signatureVerifies(const crypto::Ed25519KeyPair& identity, const std::string& text, const std::string& sigB64) {
    const auto sig = crypto::base64Decode(sigB64);
    // Text that does not decode as base64 gives false, and the empty optional is never
    // dereferenced.
    return sig && crypto::ed25519Verify(identity.publicKey, text, *sig);
}

// count ERROR lines with the message, each with a non-empty `error`.
void expectErrorLines(const CaptureHandler& capture, std::string_view message, size_t count) {
    const auto lines = capture.find(message);
    // An ASSERT leaves only this helper, not the test that called it; the caller goes on with its
    // next line after a wrong count.
    ASSERT_EQ(lines.size(), count) << message;
    for (const auto& r : lines) {
        EXPECT_EQ(r.level, LogLevel::Error);
        EXPECT_FALSE(attr(r, "error").empty());
        // The placeholder for an absent attribute is itself non-empty, so the check above alone
        // would let it pass.
        EXPECT_NE(attr(r, "error"), "<missing>");
    }
}

// The agent is a parameter because the two requests name themselves differently: "Ostrel/..." when
// announcing and "Ostrel-Server/..." when unregistering.
void expectCommonHeaders(const ServerListService::Request& r, const std::string& agent) {
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("User-Agent"), agent);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Sends two announcements and one unregister request through a single announcer, then compares
// what arrived field by field. A second announcer, aimed at a raw recorder, shows the header that
// the service's parser does not keep.
TEST(ServerListAnnouncer, AnnounceAndUnregisterRequestsAsTheListReceivesThem) {
    Rig rig;
    // The space, '&' and '=' would break the form body apart if they were sent unescaped.
    rig.server.OfficialToken = "off token&=1";
    rig.server.ServerPasswordEnabled = true;
    auto announcer = rig.make();
    announcer->announceNow({3, 2});
    // Only the client count differs from the first call, so any other difference between the two
    // requests comes from the announcer itself.
    announcer->announceNow({4, 2});
    announcer->unregister();

    const auto requests = rig.service.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& a = requests[0];
    EXPECT_EQ(a.path, "/announce");
    expectCommonHeaders(a, "Ostrel/0.97.1-beta");
    // The keys stand in alphabetical order. Comparing the whole vector also catches a missing,
    // extra or repeated field, which lookups by name would not.
    const std::vector<std::string> keys = {"clients",
                                           "identity_key",
                                           "ip",
                                           "min_protocol",
                                           "name",
                                           "nonce",
                                           "official_token",
                                           "password_protected",
                                           "platform",
                                           "port",
                                           "protocol",
                                           "rooms",
                                           "signature",
                                           "version"};
    EXPECT_EQ(keysOf(a.body), keys);
    // Escaped on the wire, decoded back by the service to what was configured.
    EXPECT_NE(a.body.find("&name=Ostrel+%231+%28test%29&"), std::string::npos) << a.body;
    // The '&' on both sides pins the complete field: the space becomes '+', '&' becomes %26 and
    // '=' becomes %3D.
    EXPECT_NE(a.body.find("&official_token=off+token%26%3D1&"), std::string::npos) << a.body;
    EXPECT_EQ(a.field("name"), "Ostrel #1 (test)");
    EXPECT_EQ(a.field("official_token"), "off token&=1");
    EXPECT_EQ(a.field("clients"), "3");
    EXPECT_EQ(a.field("rooms"), "2");
    EXPECT_EQ(a.field("identity_key"), test_support::b64(rig.identity.publicKey));
    // Base64 turns every started group of 3 bytes into 4 characters: a 32-byte public key takes 11
    // groups, so 44 characters. The 64-byte signature below takes 22 groups, so 88.
    EXPECT_EQ(a.field("identity_key").size(), 44u);
    EXPECT_EQ(a.field("ip"), "127.0.0.1");
    EXPECT_EQ(a.field("min_protocol"), "5");
    EXPECT_EQ(a.field("password_protected"), "true");
    EXPECT_EQ(a.field("platform"), platformName());
    EXPECT_EQ(a.field("port"), "7777");
    EXPECT_EQ(a.field("protocol"), "6");
    EXPECT_EQ(a.field("version"), "0.97.1-beta");
    const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.field("nonce"), uuidV4)) << a.field("nonce");
    EXPECT_EQ(a.field("signature").size(), 88u);
    // The signed text is nonce|ip|port|name with the name as configured, not in its form-escaped
    // shape. A change to the order, the separator or the escaping makes the verification fail.
    EXPECT_TRUE(signatureVerifies(rig.identity, a.field("nonce") + "|127.0.0.1|7777|Ostrel #1 (test)",
                                  a.field("signature")));
    // A new nonce, and so a new signature, for every announcement.
    EXPECT_NE(requests[1].field("nonce"), a.field("nonce"));
    EXPECT_EQ(requests[1].field("clients"), "4");
    EXPECT_TRUE(signatureVerifies(rig.identity, requests[1].field("nonce") + "|127.0.0.1|7777|Ostrel #1 (test)",
                                  requests[1].field("signature")));

    const auto& d = requests[2];
    EXPECT_EQ(d.path, "/delete");
    expectCommonHeaders(d, "Ostrel-Server/0.97.1-beta");
    // Comparing the whole body shows that the unregister request carries no identity key, nonce or
    // signature, just these four fields in alphabetical order.
    EXPECT_EQ(d.body, "ip=127.0.0.1&name=Ostrel+%231+%28test%29&official_token=off+token%26%3D1&port=7777");

    // One success line (the first), then the unregister lines.
    const auto ok = rig.capture->find("ServerList: server successfully registered (heartbeat)");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].level, LogLevel::Info);
    EXPECT_EQ(attr(ok[0], "status"), "200");
    EXPECT_EQ(attr(ok[0], "total_successes"), "1");
    // Both announcements counted although only the first was logged, and the unregister request
    // left the count alone.
    EXPECT_EQ(announcer->successCount(), 2u);
    EXPECT_EQ(rig.capture->find("ServerList: Attempting to unregister server...").size(), 1u);
    EXPECT_EQ(rig.capture->find("ServerList: server successfully unregistered (clean shutdown)").size(), 1u);

    // The empty Expect header (the service's parser drops it) as it stands on the wire.
    test_support::RawHeadRecorder recorder(rig.service.certificate());
    // The recorder presents the service's certificate, so the CA file already in the settings
    // still fits and only the address has to change.
    rig.settings.baseUrl = recorder.baseUrl();
    auto raw = rig.make();
    raw->announceNow({0, 0});
    raw->unregister();
    const auto heads = recorder.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("POST /announce HTTP/1.1\r\n")) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("POST /delete HTTP/1.1\r\n")) << heads[1];
    for (const auto& head : heads) {
        // The header name is followed directly by the line end: present, but without a value. With
        // the value 100-continue, HTTP lets a client hold back the body until the server sends an
        // interim answer.
        EXPECT_NE(head.find("\r\nExpect:\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("100-continue"), std::string::npos) << head;
    }
}

// Checks that one address is chosen for both requests and for the signed text: the trimmed public
// address first, then the bind address, and none at all for 0.0.0.0.
TEST(ServerListAnnouncer, AnnouncedAddressInTheFieldsAndTheSignedText) {
    struct Case {
        const char* name;
        std::string publicAddress, bindAddress;
        // Empty means that the field must be absent from the requests, not that it is sent with an
        // empty value.
        std::optional<std::string> ip;
    };
    const std::vector<Case> cases = {
        {"bound to 0.0.0.0, no public address: no ip", "", "0.0.0.0", std::nullopt},
        {"public address with spaces around it", " 203.0.113.5 ", "0.0.0.0", "203.0.113.5"},
        {"bind address when no public address", "", "127.0.0.1", "127.0.0.1"},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.server.PublicAddress = c.publicAddress;
        rig.server.Address = c.bindAddress;
        // One rig serves all cases and its service keeps every request, so each case finds its own
        // two from this offset on.
        const size_t before = rig.service.count();
        auto announcer = rig.make();
        announcer->announceNow({0, 0});
        announcer->unregister();
        const auto requests = rig.service.requests();
        ASSERT_EQ(requests.size(), before + 2);
        const auto& a = requests[before];
        const auto& d = requests[before + 1];
        const std::string nonce = a.field("nonce");
        // Without an address the signed text keeps the empty place: nonce||7777|Ostrel #1 (test).
        // Dropping the separator along with the address would change the signed bytes.
        EXPECT_TRUE(signatureVerifies(rig.identity, nonce + "|" + c.ip.value_or("") + "|7777|Ostrel #1 (test)",
                                      a.field("signature")));
        if (c.ip) {
            EXPECT_EQ(a.field("ip"), *c.ip);
            EXPECT_EQ(d.field("ip"), *c.ip);
        } else {
            EXPECT_EQ(a.form.count("ip"), 0u);
            EXPECT_EQ(a.body.find("ip="), std::string::npos) << a.body;
            // No official token is set in this test, so that field is missing as well and only the
            // name and port remain.
            EXPECT_EQ(d.body, "name=Ostrel+%231+%28test%29&port=7777");
        }
    }
}

// Each case sends one genuine reply and then one bad reply, and checks the log line, its
// attributes and what became of the counts.
TEST(ServerListAnnouncer, EachBadReplyLogsItsLineAndKeepsOrResetsTheCount) {
    struct Case {
        const char* name;
        // A function rather than a ready answer, because the signed replies need the signer and
        // root of a service that is created later, anew for each case.
        std::function<ServerListService::Answer(const ServerListService&)> answer;
        LogLevel level;
        std::string message;
        std::vector<std::pair<std::string, std::string>> attrs;  // "*": any non-empty value
        // Three outcomes are told apart: 0 means the rejection reset the count, 1 means it was
        // kept, and 2 means the reply was counted as another success.
        uint64_t countAfter;                                     // starting from 1
    };
    // A root other than the one whose key is in the settings; a certificate it issues must fail
    // the root check.
    const auto otherRoot = crypto::ed25519Generate();
    const std::vector<Case> cases = {
        {"403 with a body",
         [](const auto&) {
             return ServerListService::Answer{403, "token refused"};
         },
         LogLevel::Warn,
         "ServerList: request rejected",
         {{"status", "403"},
          {"status_text", "403 Forbidden"},
          {"response", "token refused"},
          {"response_bytes", "13"}},
         0},
        {"403 whose body breaks off: what arrived",
         [](const auto&) {
             // Only the 9 bytes of "token ref" arrive out of the 100 promised. The line must still
             // give the status and the partial text, and response_bytes must be 9.
             return ServerListService::Answer{403, "token ref", 100};
         },
         LogLevel::Warn,
         "ServerList: request rejected",
         {{"status", "403"}, {"status_text", "403 Forbidden"}, {"response", "token ref"}, {"response_bytes", "9"}},
         0},
        {"tampered data",
         [](const auto& s) {
             return ServerListService::Answer{
                 200, test_support::signedResponse(R"({"is_official":true})", R"({"is_official":false})", s.signer,
                                                   s.root)};
         },
         LogLevel::Error,
         "SECURITY ALERT: ServerList response data was tampered with!",
         {},
         1},
        {"re-serialised data",
         [](const auto& s) {
             // Both texts are the same JSON value and differ only in spaces. The signature covers
             // the bytes, so parsing the data and writing it out again before the check would not
             // do.
             return ServerListService::Answer{
                 200, test_support::signedResponse("{ \"is_official\": false }", R"({"is_official":false})",
                                                   s.signer, s.root)};
         },
         LogLevel::Error,
         "SECURITY ALERT: ServerList response data was tampered with!",
         {},
         1},
        {"certificate by another root",
         [&otherRoot](const auto& s) {
             // The two data texts are equal here, so the data itself is not at fault and the
             // failure comes from the certificate's root alone.
             return ServerListService::Answer{
                 200, test_support::signedResponse(R"({"is_official":true})", R"({"is_official":true})", s.signer,
                                                   otherRoot)};
         },
         LogLevel::Error,
         "SECURITY ALERT: ServerList provided an invalid certificate! Root verification failed.",
         {},
         1},
        {"unparsable body",
         [](const auto&) {
             return ServerListService::Answer{200, "<html>gateway</html>"};
         },
         LogLevel::Error,
         "ServerList: invalid signed response format",
         {{"error", "*"}},
         1},
        {"data that is not an object",
         [](const auto& s) {
             // Properly signed, so the reply passes verification and fails only when an array
             // turns up where an object is needed.
             return ServerListService::Answer{200, s.genuineReply("[1,2]")};
         },
         LogLevel::Error,
         "ServerList: failed to parse verified data",
         {{"error", "*"}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps counts, records and the debouncing of log lines from
        // carrying over to the next.
        Rig rig;
        auto announcer = rig.make();
        announcer->announceNow({1, 1});  // a genuine reply first: the count is 1
        ASSERT_EQ(announcer->successCount(), 1u);
        // Replaces the genuine answer from here on. The captured references stay valid because
        // announceNow returns only after the reply has been dealt with, within this pass of the
        // loop.
        rig.service.respond([&](const ServerListService::Request&) { return c.answer(rig.service); });
        const size_t before = rig.capture->all().size();
        announcer->announceNow({1, 1});

        auto records = rig.capture->all();
        // Drops the records of the genuine announcement, so that records[0] is the first line
        // about the bad reply.
        records.erase(records.begin(), records.begin() + static_cast<long>(before));
        ASSERT_GE(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].message, c.message);
        // The loop below checks only the expected keys; comparing the sizes also catches an
        // additional attribute. The security alerts are expected to carry none.
        EXPECT_EQ(records[0].attrs.size(), c.attrs.size());
        for (const auto& [key, value] : c.attrs) {
            if (value == "*") {
                EXPECT_NE(attr(records[0], key), "<missing>") << key;
                EXPECT_FALSE(attr(records[0], key).empty()) << key;
            } else {
                EXPECT_EQ(attr(records[0], key), value) << key;
            }
        }
        if (c.message == "ServerList: invalid signed response format") {
            // The body follows at DEBUG, for diagnosis.
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[1].level, LogLevel::Debug);
            EXPECT_EQ(records[1].message, "ServerList: full response content");
            EXPECT_EQ(attr(records[1], "raw_body"), "<html>gateway</html>");
        } else {
            EXPECT_EQ(records.size(), 1u);
        }
        EXPECT_EQ(announcer->successCount(), c.countAfter);
        // The totals never go back: a verified reply counts as a success even
        // when its data is unreadable; everything else as a failure.
        const bool verified = c.countAfter == 2;
        EXPECT_EQ(announcer->announcedTotal(), verified ? 2u : 1u);
        EXPECT_EQ(announcer->failedTotal(), verified ? 0u : 1u);
        EXPECT_EQ(rig.successLines().size(), 1u);  // only the first announcement's
        for (const auto& r : rig.capture->all()) {
            // Whatever the reply was, the bearer token must not turn up in a message or in an
            // attribute value.
            EXPECT_EQ(r.message.find(kToken), std::string::npos);
            for (const auto& a : r.attrs) EXPECT_EQ(a.value.find(kToken), std::string::npos);
        }
    }
}

// Sends five requests that are each refused with a 1 MiB body, and bounds both the number of lines
// and the bytes that reach the log.
TEST(ServerListAnnouncer, AnErrorBodyIsQuotedByItsStartAndItsLineIsDebounced) {
    Rig rig;
    const std::string body(1024 * 1024, 'x');
    rig.service.answer(500, body);
    auto announcer = rig.make();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) announcer->announceNow({0, 0});
    const auto took = std::chrono::steady_clock::now() - started;
    // Failures are counted even when their line is held back, so this shows that all five took
    // place.
    ASSERT_EQ(announcer->failedTotal(), 5u);  // every announcement got its answer
    std::vector<ostrel::LogRecord> rejected;
    size_t loggedBytes = 0;
    for (const auto& r : rig.capture->all()) {
        loggedBytes += r.message.size();
        for (const auto& a : r.attrs) loggedBytes += a.value.size();
        if (r.message == "ServerList: request rejected") rejected.push_back(r);
    }
    // Five rejections: one line per 3 s window of the debouncer (one line when
    // they all came within 3 s), each quoting 256 bytes.
    ASSERT_GE(rejected.size(), 1u);
    // The time is measured because a slow run may cross windows. Dividing the durations truncates:
    // 7 s / 3 s is 2, which allows up to 3 lines, while a run under 3 s allows just 1.
    EXPECT_LE(rejected.size(), 1u + static_cast<size_t>(took / std::chrono::seconds(3)));
    EXPECT_EQ(attr(rejected[0], "response"), std::string(256, 'x'));
    EXPECT_EQ(attr(rejected[0], "response_bytes"), "1048576");
    // The sum takes in the records of every message, not only the rejections. A body logged whole
    // under any other message would go far past the 2048 bytes allowed per rejection line.
    EXPECT_LT(loggedBytes, 2048u * rejected.size());
}

// Follows the count through 1, 30 and 31, then a reset, to show which successes get a line.
TEST(ServerListAnnouncer, SuccessLineAtTheFirstAndThirtiethAndAgainAfterARejection) {
    Rig rig;
    auto announcer = rig.make();
    // Successes 2 to 29 are silent, so the one line found is still that of the first.
    for (int i = 0; i < 29; ++i) announcer->announceNow({0, 0});
    auto lines = rig.successLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(attr(lines[0], "total_successes"), "1");

    announcer->announceNow({0, 0});
    lines = rig.successLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, "ServerList: server successfully registered (heartbeat)");
    EXPECT_EQ(attr(lines[1], "status"), "200");
    EXPECT_EQ(attr(lines[1], "total_successes"), "30");

    announcer->announceNow({0, 0});  // 31: no line
    EXPECT_EQ(rig.successLines().size(), 2u);

    rig.service.answer(503, "maintenance");
    announcer->announceNow({0, 0});
    // The rejection puts the count back to 0, so the next success is number 1 again and gets a
    // line without waiting for the thirtieth.
    EXPECT_EQ(announcer->successCount(), 0u);

    rig.service.answer(200, rig.service.genuineReply(R"({"is_official":true})"));
    announcer->announceNow({0, 0});
    lines = rig.successLines();
    ASSERT_EQ(lines.size(), 3u);
    // The is_official value in the verified data selects this wording.
    EXPECT_EQ(lines[2].message, "ServerList: server successfully registered AS OFFICIAL (heartbeat)");
    EXPECT_EQ(attr(lines[2], "total_successes"), "1");
}

TEST(ServerListAnnouncer, NotPublicSendsNothingAndLogsNothing) {
    Rig rig;
    rig.server.ServerListEnabled = false;
    auto announcer = rig.make();
    announcer->announce({1, 1});
    announcer->announceNow({1, 1});
    announcer->unregister();
    // announce() may leave work in the pool. Joining first makes sure it has run; otherwise the
    // checks for nothing sent and nothing logged could pass too early.
    rig.pool.join();
    EXPECT_EQ(rig.service.count(), 0u);
    EXPECT_TRUE(rig.capture->all().empty());
}

TEST(ServerListAnnouncer, WithoutAUsableBaseAddressEachAttemptLogsAndSendsNothing) {
    // A plain http address is refused just like text that is no address; there is no falling back
    // to an unencrypted connection.
    for (const char* base : {"", "http://127.0.0.1:1", "not an address"}) {
        SCOPED_TRACE(base);
        Rig rig;
        rig.settings.baseUrl = base;
        auto announcer = rig.make();
        announcer->announceNow({0, 0});
        announcer->announceNow({0, 0});
        announcer->unregister();
        // Two announcements and one unregister request make three lines. Unlike the rejection
        // line, this one is not held back when it repeats within a short time.
        expectErrorLines(*rig.capture, "ServerList: failed to create request", 3);
        EXPECT_EQ(rig.capture->find("ServerList: Attempting to unregister server...").size(), 1u);
        EXPECT_EQ(rig.service.count(), 0u);
    }
}

// Covers two ways of getting no connection, a failed certificate check and a port without a
// listener, which share one log message.
TEST(ServerListAnnouncer, NoConnectionWhenTheListsCertificateIsNotTrustedOrNobodyListens) {
    Rig rig;
    test_support::TempDir dir;
    test_support::TestCertificate stranger;
    stranger.writePem(dir.path() / "other.pem");
    // The service's own certificate is not in this file, so the TLS handshake fails and no request
    // reaches the service.
    rig.settings.caFile = (dir.path() / "other.pem").string();
    auto untrusting = rig.make();
    untrusting->announceNow({0, 0});
    untrusting->unregister();  // no reply: no line after the attempt
    EXPECT_EQ(rig.service.count(), 0u);

    rig.settings.caFile = rig.service.caFile().string();
    rig.settings.baseUrl = "https://127.0.0.1:1";
    rig.make()->announceNow({0, 0});

    // One line comes from the untrusting announcer and one from the closed port. The failed
    // unregister request adds none, or there would be three.
    expectErrorLines(*rig.capture, "ServerList: no connection to server list", 2);
    EXPECT_TRUE(rig.capture->find("ServerList: server successfully unregistered (clean shutdown)").empty());
    EXPECT_EQ(untrusting->successCount(), 0u);
}

TEST(ServerListAnnouncer, UnregisterLogsTheCleanShutdownLineWhateverTheStatus) {
    Rig rig;
    rig.service.answer(503, "down for maintenance");
    rig.make()->unregister();
    const auto all = rig.capture->all();
    // Exactly two records: the 503 causes no warning here, although the same status would be
    // logged as a rejection when announcing.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message, "ServerList: Attempting to unregister server...");
    EXPECT_EQ(all[1].message, "ServerList: server successfully unregistered (clean shutdown)");
    EXPECT_EQ(all[1].level, LogLevel::Info);
    ASSERT_EQ(rig.service.count(), 1u);
    EXPECT_EQ(rig.service.requests()[0].path, "/delete");
}

// Checks that ticks arriving during a request are merged instead of queued: five calls end in two
// requests, the first with 1 client and the last with 5.
TEST(ServerListAnnouncer, TicksDuringARequestLeaveOneFollowUpWithTheLatestCounts) {
    Rig rig;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rig.service.respond([&](const ServerListService::Request&) {
        // Every request passes this gate. Once released it stays open, so the follow-up is
        // answered at once. The time limit lets the service go on even if the test ends before the
        // release.
        released.wait_for(5s);
        return ServerListService::Answer{200, rig.service.genuineReply("{}")};
    });
    auto announcer = rig.make();
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 1; i <= 5; ++i) announcer->announce({i, 0});
    // Never waits for the list, which holds the first request for 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_TRUE(pollUntil([&] { return rig.service.count() == 1; }));
    // While the request is held, the pool still runs other work at once.
    std::promise<void> ran;
    asio::post(rig.pool, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(1s), std::future_status::ready);
    release.set_value();
    // Two successes are the held request and its follow-up.
    ASSERT_TRUE(pollUntil([&] { return announcer->successCount() == 2; }));
    // Once the pool has run everything it holds, no third request was made.
    rig.pool.join();
    const auto requests = rig.service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].field("clients"), "1");
    EXPECT_EQ(requests[1].field("clients"), "5");
}

TEST(ServerListAnnouncer, AListThatNeverAnswersHoldsOnlyItsOwnRequestForTheLimit) {
    Rig rig;
    SilentListener silent;
    rig.settings.baseUrl = silent.baseUrl();
    // Shortened to keep the test quick. The lower bounds of 1800 ms leave some tolerance and still
    // prove that the request waited instead of failing at once.
    rig.settings.requestLimit = 2s;
    auto announcer = rig.make();

    const auto t0 = std::chrono::steady_clock::now();
    announcer->announce({0, 0});
    // Returns at once: well within the limit that the request waits for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Waits up to 6 s, longer than the 4 s allowed below, so a somewhat late failure is still seen
    // and reported by the time check.
    ASSERT_TRUE(
        pollUntil([&] { return !rig.capture->find("ServerList: no connection to server list").empty(); }, 6s));
    const auto failedAfter = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(failedAfter, 1800ms);
    EXPECT_LT(failedAfter, 4s);

    // The unregister request waits at most the limit, then the shutdown goes on without a line.
    const auto t1 = std::chrono::steady_clock::now();
    // The announcement has already failed by now, so the time measured is that of the unregister
    // request alone. It blocks the caller, unlike announce().
    announcer->unregister();
    const auto unregisterTook = std::chrono::steady_clock::now() - t1;
    EXPECT_GE(unregisterTook, 1800ms);
    EXPECT_LT(unregisterTook, 4s);
    EXPECT_TRUE(rig.capture->find("ServerList: server successfully unregistered (clean shutdown)").empty());
}

// Stopping has to cut off the running request, drop the waiting follow-up and ignore later ticks,
// all without a log line.
TEST(ServerListAnnouncer, StoppingAbandonsTheRunningRequestQuietlyAndEndsTheAnnouncements) {
    Rig rig;
    SilentListener silent;
    rig.settings.baseUrl = silent.baseUrl();  // the 10 s limit
    auto announcer = rig.make();
    announcer->announce({0, 0});
    announcer->announce({0, 0});  // a follow-up, dropped by the stop
    // Gives the first request time to get under way, so that the stop meets a running request and
    // not just one still waiting in the pool.
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    announcer->stop();
    // Comes after the stop and must have no effect. If it started a request, the silent listener
    // would hold the join below for the full limit, past the 3 s allowed.
    announcer->announce({0, 0});
    rig.pool.join();  // the abandoned request ends well before its limit
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // A request that runs into its limit logs "no connection to server list"; one abandoned by a
    // stop must not.
    EXPECT_TRUE(rig.capture->all().empty());
}

}  // namespace
}  // namespace ostrel::serverlist
