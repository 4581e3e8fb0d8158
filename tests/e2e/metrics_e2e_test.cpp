// The metrics endpoint of the real binary, scraped over HTTP while members talk.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/test_client.h"
#include "e2e/room_clients.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::Packet;
using ostrel::client::TestClient;
using ostrel::e2e::sampleValue;
using ostrel::e2e::ServerProcess;
namespace ptype = ostrel::client::ptype;

namespace {

// Upper bound handed to both joins below, so a stuck handshake fails the test with the server's
// output instead of hanging it.
constexpr auto kJoinBound = 20s;

// minimalConfig with a "metrics" section.
std::string configWithMetrics(uint16_t udpPort, const std::string& listen) {
    return ostrel::e2e::withMetrics(ostrel::e2e::minimalConfig(udpPort), listen);
}

// The port in "Metrics endpoint listening address=127.0.0.1:PORT".
std::optional<uint16_t> metricsPort(const std::string& output) {
    // Only the loopback address matches, with its dots escaped, and the one capture group is the
    // port. Being static, the pattern is compiled once.
    static const std::regex line(R"(Metrics endpoint listening address=127\.0\.0\.1:(\d+) path=/metrics)");
    std::smatch m;
    if (!std::regex_search(output, m, line)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(m[1]));
}

// A TCP connection to 127.0.0.1:port that sends nothing.
int connectTcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // A non-fatal check, because gtest's ASSERT macros need a function returning void. The
    // descriptor is returned in either case and the caller must close it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

// promtool's verdict on the text, or nullopt when promtool is not installed.
std::optional<std::string> promtoolCheck(const std::filesystem::path& dir, const std::string& text) {
    // The shell's lookup exits non-zero when the tool is not on the PATH. That gives nullopt,
    // which the caller reports as a note and not as a failure.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
    const auto in = dir / "scrape.txt";
    const auto out = dir / "promtool.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command below reads it.
    std::ofstream(in) << text;
    const std::string cmd = "promtool check metrics < '" + in.string() + "' > '" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    // rc is the raw wait status, so on Linux an exit code of 1 shows as 256. Only a zero status
    // with nothing printed gives exactly "exit 0: ".
    return "exit " + std::to_string(rc) + ": " + ostrel::e2e::readTextFile(out);
}

// One running server serves the whole test, and the steps build on each other: two members join,
// one frame is relayed, the scrape is compared with that traffic, then bad requests and the
// connection limit are tried before a normal shutdown.
TEST(MetricsE2E, ScrapedWhileMembersTalkAndValidForPromtool) {
    ServerProcess sp;
    const uint16_t udpPort = ServerProcess::freeUdpPort();
    // Port 0 lets the system choose, so the real port has to be read back from the log.
    sp.writeConfig(configWithMetrics(udpPort, "127.0.0.1:0"));
    sp.start();
    ASSERT_TRUE(sp.waitUntilServing(udpPort, 20s)) << sp.describe();
    // The port the system picked is logged.
    ASSERT_TRUE(sp.waitForOutput("Metrics endpoint listening address=", 20s)) << sp.describe();
    const auto port = metricsPort(sp.stdoutText());
    ASSERT_TRUE(port) << sp.describe();

    std::string error;
    auto a = ostrel::e2e::joinSynced(udpPort, "anna", "metrics-room", kJoinBound, error);
    ASSERT_TRUE(a) << error << sp.describe();
    auto b = ostrel::e2e::joinSynced(udpPort, "bert", "metrics-room", kJoinBound, error);
    ASSERT_TRUE(b) << error << sp.describe();
    // The type byte, two zero bytes, then a four-byte payload.
    const Bytes frame = {ptype::Audio, 0, 0, 'o', 'p', 'u', 's'};
    ASSERT_TRUE(a->sendInner(frame));
    // Waiting until bert has accepted the frame puts the relay before the scrape; without it the
    // copy counter could still be 0.
    ASSERT_TRUE(b->waitFor([](const Packet& q) { return q.encrypted && q.accepted && q.type == ptype::Audio; }, 5s));

    httplib::Client http("127.0.0.1", *port);
    http.set_connection_timeout(5);
    http.set_read_timeout(5);
    auto res = http.Get("/metrics");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& text = res->body;
    // Exact values follow from the setup: two members in one room, and one frame with a single
    // other member to receive it makes one copy. The datagram count below is only a minimum, since
    // clients may send more than the test asks for.
    EXPECT_EQ(sampleValue(text, "ostrel_clients"), 2) << text;
    EXPECT_EQ(sampleValue(text, "ostrel_clients_max"), 100);
    EXPECT_EQ(sampleValue(text, "ostrel_rooms"), 1);
    EXPECT_EQ(sampleValue(text, "ostrel_audio_copies_relayed_total"), 1);
    EXPECT_GE(sampleValue(text, "ostrel_datagrams_received_total"), 6);  // two handshakes, the frame
    EXPECT_GE(sampleValue(text, "ostrel_received_bytes_total"),
              sampleValue(text, "ostrel_datagrams_received_total"));
    EXPECT_GE(sampleValue(text, "ostrel_sent_bytes_total"), sampleValue(text, "ostrel_datagrams_sent_total"));
    EXPECT_EQ(sampleValue(text, "ostrel_handshakes_in_progress"), 0);
    EXPECT_GT(sampleValue(text, "process_cpu_seconds_total"), 0);
    EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 1e6);
    EXPECT_NE(text.find("ostrel_build_info{version=\""), std::string::npos);
    // Every family has its HELP and TYPE; promtool checks names, units and format.
    if (auto verdict = promtoolCheck(sp.dir(), text)) {
        // Any text from promtool fails this too, even when its exit status is 0.
        EXPECT_EQ(*verdict, "exit 0: ") << text;
    } else {
        std::cout << "[ NOTE     ] promtool is not installed: the text was not checked with it\n";
    }

    // Other paths and methods; a request whose headers exceed the bound is refused.
    auto other = http.Get("/");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    auto post = http.Post("/metrics", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    httplib::Headers huge;
    // 64 values of 1000 bytes make 64000 bytes; names, separators and line ends bring the filler
    // to 64950.
    for (int i = 0; i < 64; ++i) huge.emplace("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
    auto tooBig = http.Get("/metrics", huge);
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->status, 431);
    // The endpoint still answers afterwards.
    auto again = http.Get("/metrics");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    // At most four connections from one address: with four held open, a fifth
    // gets no answer; once they close, scrapes are answered again.
    http.stop();
    // The first client was stopped just above so that a connection it kept open cannot take one of
    // the four places.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(connectTcp(*port));
    httplib::Client fifth("127.0.0.1", *port);
    fifth.set_read_timeout(3);
    // The result is false only when no response came at all; a reply with an error status would
    // count as an answer and fail here.
    EXPECT_FALSE(fifth.Get("/metrics"));
    // The server notices these closes in its own time, hence the retries for up to about 10 s
    // below.
    for (int fd : held) ::close(fd);
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        // A new client for each try, so a refused attempt leaves no connection behind to count
        // against the next one.
        httplib::Client later("127.0.0.1", *port);
        later.set_read_timeout(3);
        auto r = later.Get("/metrics");
        answered = r && r->status == 200;
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered);

    sp.signal(SIGTERM);
    EXPECT_EQ(sp.waitExit(30s), 0);
}

// A TCP port on 127.0.0.1 held open by the test.
struct HeldTcpPort {
    int fd = -1;
    uint16_t port = 0;
    // The bind address has port 0, so the system picks a free one. If bind or listen fails, port
    // stays 0, which the test checks before using it.
    HeldTcpPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) return;
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~HeldTcpPort() { ::close(fd); }
};

// Each case starts its own server and expects exit status 1, the matching message and no listening
// banner.
TEST(MetricsE2E, MalformedOrBusyListenAddressStopsTheStart) {
    HeldTcpPort held;
    ASSERT_NE(held.port, 0);
    struct Case {
        std::string listen;
        std::string output;
    };
    // The first two addresses fail as configuration: one has no port, the other a host name. The
    // third is well formed, so it fails only when the endpoint tries to take the held port, with a
    // different message.
    const Case cases[] = {
        {"127.0.0.1", "ERROR Invalid metrics configuration error=invalid metrics listen address \"127.0.0.1\""},
        {"metrics.example:9477", "ERROR Invalid metrics configuration error=invalid metrics listen address"},
        {"127.0.0.1:" + std::to_string(held.port), "Failed to start the metrics endpoint"},
    };
    for (const auto& c : cases) {
        ServerProcess sp;
        sp.writeConfig(configWithMetrics(ServerProcess::freeUdpPort(), c.listen));
        sp.start();
        EXPECT_EQ(sp.waitExit(30s), 1) << c.listen << sp.describe();
        // Both streams are joined, so the message may come on either one.
        EXPECT_NE((sp.stdoutText() + sp.stderrText()).find(c.output), std::string::npos)
            << c.listen << sp.describe();
        EXPECT_EQ(sp.stdoutText().find("THE SERVER IS LISTENING"), std::string::npos) << c.listen;
    }
}

}  // namespace
