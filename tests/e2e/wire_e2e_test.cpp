// Discovery, stale-session probes, the per-address rate limit and resilience
// against malformed datagrams, against the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "client/wire_client.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::UdpSocket;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::ServerProcess;

namespace {

// The hex escape ends at the brace, which is no hex digit, so the text starts with the single byte
// 0x99 = 153, the reply type. The comparison is byte for byte, so member order and spacing count
// as well as the values.
const std::string kPong =
    "\x99{\"name\":\"Ostrel E2E\",\"password_protected\":false,\"version\":\"0.97.1-beta\",\"protocol\":6,"
    "\"is_public\":false}";

using Running = ostrel::e2e::ListeningServer;

// The search resumes one character after the start of each match, so overlapping matches count:
// "aa" is found twice in "aaa".
size_t countOccurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Receives until `quiet` passes without a datagram.
std::vector<Bytes> drain(UdpSocket& s, std::chrono::milliseconds quiet) {
    // The quiet time starts afresh with each datagram, so a steady stream can keep this running
    // well past `quiet`.
    std::vector<Bytes> out;
    while (auto d = s.recv(quiet)) out.push_back(std::move(d->bytes));
    return out;
}

}  // namespace

TEST(Discovery, PingIsAnsweredWithTheExactPong) {
    Running srv;
    UdpSocket sock("127.0.0.2");
    // The second ping has bytes after its type byte; the same reply is expected, so they must not
    // matter.
    for (Bytes ping : {Bytes{152}, Bytes{152, 1, 2, 3, 'x', '{'}}) {
        sock.send("127.0.0.1", srv.port, ping);
        auto reply = sock.recv(5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(std::string(reply->bytes.begin(), reply->bytes.end()), kPong);
    }
}

TEST(Discovery, UnknownClearTypesAndShortEnvelopesGetNoAnswer) {
    Running srv;
    UdpSocket sock("127.0.0.3");
    sock.send("127.0.0.1", srv.port, Bytes{99, '{', '}'});
    sock.send("127.0.0.1", srv.port, Bytes{254, 0});
    // One wait covers both datagrams, since a reply to either would arrive on this socket. The log
    // lines checked next show that the server did receive them, so the silence is not mere packet
    // loss.
    EXPECT_FALSE(sock.recv(700ms).has_value());
    ASSERT_TRUE(srv.sp.waitForOutput("An unexpected, unencrypted packet was received. type=99 from=127.0.0.3:", 5s))
        << srv.sp.describe();
    ASSERT_TRUE(srv.sp.waitForOutput("Too short encrypted packet received from=127.0.0.3:", 5s));
}

TEST(Discovery, UnknownUidGetsStaleProbeWithIdentity) {
    Running srv;
    UdpSocket sock("127.0.0.4");
    // After the type byte 254 comes the UID, high byte first: 0x01 0x02 is 1 * 256 + 2 = 258, the
    // number expected in the reply and in the log line. The padding to 60 bytes keeps the datagram
    // from being refused as too short, as the two-byte one above is.
    Bytes env = {254, 0x01, 0x02};
    env.resize(60, 0xAB);
    sock.send("127.0.0.1", srv.port, env);
    auto reply = sock.recv(5s);
    ASSERT_TRUE(reply.has_value());
    auto pkt = ostrel::client::parseClear(reply->bytes);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->type, 8);
    std::string text(pkt->payload.begin(), pkt->payload.end());
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    ASSERT_EQ(text.rfind("{\"uid\":258,\"new_identity\":\"", 0), 0u) << text;
    auto json = ostrel::client::parseJson(pkt->payload);
    ASSERT_TRUE(json);
    auto key = ostrel::client::base64Decode((*json)["new_identity"].get<std::string>());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_TRUE(srv.sp.waitForOutput(
        "Received encrypted packet from unknown UID. Sending STALE_PROBE, uid: 258 from=127.0.0.4:", 5s));
}

TEST(RateLimit, The301stDatagramInASecondIsDroppedAndLoggedOnce) {
    ServerProcess sp;
    const uint16_t port = ServerProcess::freeUdpPort();
    const uint16_t metricsPort = ServerProcess::freeTcpPort();
    sp.writeConfig(ostrel::e2e::withMetrics(minimalConfig(port), metricsPort));
    sp.start();
    ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
    const std::string dropped = R"(ostrel_datagrams_dropped_total{reason="rate_limit_address"})";
    UdpSocket a("127.0.0.5");
    UdpSocket b("127.0.0.5");  // same address, another port: the window is shared
    // 200 + 110 = 310 datagrams against 300 per window leave ten to refuse. Neither socket passes
    // 300 alone, so refusals appear only if both count towards one window. The start-up pings come
    // from another address and use up none of it.
    for (int i = 0; i < 200; ++i) a.send("127.0.0.1", port, Bytes{152});
    for (int i = 0; i < 110; ++i) b.send("127.0.0.1", port, Bytes{152});
    // The limiter refuses exactly ten. The replies may lose a few more to the
    // sockets' default buffers on a loaded machine, but never exceed 300.
    ASSERT_TRUE(sp.waitForMetric(
        metricsPort, dropped, [](double v) { return v >= 10; }, 10s));
    size_t answered = drain(a, 700ms).size() + drain(b, 300ms).size();
    EXPECT_LE(answered, 300u);
    EXPECT_GE(answered, 290u);
    // A new window opens more than a second after the first began.
    std::this_thread::sleep_for(1100ms);
    a.send("127.0.0.1", port, Bytes{152});
    EXPECT_TRUE(a.recv(5s).has_value());
    auto metrics = ostrel::e2e::scrapeMetrics(metricsPort);
    ASSERT_TRUE(metrics);
    // Still ten after the extra ping, so the new window accepted it without another refusal.
    EXPECT_EQ(ostrel::e2e::sampleValue(*metrics, dropped), 10.0);
    ASSERT_TRUE(sp.waitForOutput("Rate limit exceeded ip=127.0.0.5", 5s));
    // Ten refusals but a single line: the log must not grow with the flood.
    EXPECT_EQ(countOccurrences(sp.stdoutText(), "Rate limit exceeded ip=127.0.0.5"), 1u);
    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(10s), 0);
}

TEST(Robustness, MalformedBurstLeavesTheServerAnswering) {
    Running srv;
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    // Spread over addresses so that the rate limit does not hide the inputs.
    for (int addr = 10; addr < 20; ++addr) {
        UdpSocket sock("127.0.1." + std::to_string(addr));
        // 250 datagrams per address stay below the limit of 300, and ten addresses make 2500 in
        // all.
        for (int i = 0; i < 250; ++i) {
            auto random = [&](size_t n) {
                Bytes d(n);
                for (auto& c : d) c = static_cast<uint8_t>(byte(rng));
                return d;
            };
            Bytes d;
            // The index picks the kind of input, so each address sends all six in turn. In the
            // default case the length also follows the index: i = 5 gives 6 bytes, i = 239 gives
            // 80.
            switch (i % 6) {
                case 0: d = {254}; break;  // truncated envelope
                case 1:
                    d = random(30);
                    d[0] = 254;
                    break;                        // too short to open
                case 2: d = random(2048); break;  // 2 KiB junk
                case 3:
                    d = random(3000);
                    d[0] = 254;
                    break;                                                    // longer than the buffer
                case 4: d = {1, '{', '"'}; break;                             // broken JSON payload
                default: d = random(1 + static_cast<size_t>(i % 80)); break;  // random bytes
            }
            sock.send("127.0.0.1", srv.port, d);
        }
    }
    UdpSocket probe("127.0.0.6");
    bool answered = false;
    // UDP may lose a ping or its reply while the burst is still being worked off, hence up to ten
    // attempts. Replies of other types are read and skipped.
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        probe.send("127.0.0.1", srv.port, Bytes{152});
        while (auto d = probe.recv(1s)) {
            if (!d->bytes.empty() && d->bytes[0] == 153) answered = true;
        }
    }
    EXPECT_TRUE(answered);
    // Signal 0 delivers nothing; the call only checks that the process id exists.
    EXPECT_EQ(::kill(srv.sp.pid(), 0), 0) << "server died";
}
