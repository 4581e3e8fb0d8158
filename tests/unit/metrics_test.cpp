// The metrics text: the exposition writer's format, and the server's counters
// reaching their names when the events they count happen.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/server_metrics.h"
#include "net/rate_limiter.h"
#include "server_world.h"

namespace ostrel {
namespace {

using test_support::ServerWorld;

TEST(MetricsExposition, FamiliesSamplesAndEscaping) {
    metrics::Exposition e;
    e.counter("ostrel_a_total", "Help with a \\ backslash\nand a line feed.", 3);
    e.family("ostrel_b", "By label.", metrics::Exposition::Type::Gauge);
    e.sample("ostrel_b", {{"reason", "x"}, {"kind", "q\"uo\\te\nd"}}, 0.5);
    e.sample("ostrel_b", {{"reason", "y"}}, -2);
    EXPECT_EQ(e.text(),
              "# HELP ostrel_a_total Help with a \\\\ backslash\\nand a line feed.\n"
              "# TYPE ostrel_a_total counter\n"
              "ostrel_a_total 3\n"
              "# HELP ostrel_b By label.\n"
              "# TYPE ostrel_b gauge\n"
              "ostrel_b{reason=\"x\",kind=\"q\\\"uo\\\\te\\nd\"} 0.5\n"
              "ostrel_b{reason=\"y\"} -2\n");
}

TEST(MetricsExposition, ValuesTable) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {9007199254740991.0, "9007199254740991"},  // 2^53 - 1: every counter below it is exact
        {0.25, "0.25"},
        {1e-9, "1e-09"},
        {1797343084.5278773, "1797343084.5278773"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        metrics::Exposition e;
        e.sample("m", {}, c.value);
        EXPECT_EQ(e.text(), std::string("m ") + c.text + "\n") << c.text;
    }
}

// The value of one sample line ("name{labels} value") in the text; NaN when absent.
double sampleValue(const std::string& text, const std::string& series) {
    const std::string prefix = series + " ";
    size_t at = text.rfind("\n" + prefix);
    if (at == std::string::npos) return std::nan("");
    at += 1 + prefix.size();
    return std::stod(text.substr(at, text.find('\n', at) - at));
}

TEST(ServerMetrics, DropsTrafficAndRelayReachTheirSeries) {
    ServerWorld w;
    auto room = w.makeRoom("metrics");
    w.addMember(room, 1, "talker");
    w.addMember(room, 2, "listener");
    w.addMember(room, 3, "listener2");

    // Two audio frames, each relayed to the two other members.
    const std::string frame(40, 'a');
    w.fromMember(1, client::ptype::Audio, frame);
    w.fromMember(1, client::ptype::Audio, frame);

    // A replay: the same sealed datagram twice.
    client::ClientSession replayer(ServerWorld::keyOf(2), 2);
    const client::Bytes hb = replayer.seal(client::ptype::Heartbeat);
    w.server->dispatcher().onDatagram(hb.data(), hb.size(), ServerWorld::addrOf(2));
    w.server->dispatcher().onDatagram(hb.data(), hb.size(), ServerWorld::addrOf(2));

    // Member 3 over its own budget by 7.
    for (int i = 0; i < RateLimiter::kLimit + 7; ++i) w.fromMember(3, client::ptype::Heartbeat, "");

    // Junk from the members' address (127.0.0.1): 5 fail to open, then the
    // address's budget is used up (the replay above counted against it too).
    for (int i = 0; i < 5; ++i) w.undecryptableFromMember(1);
    const int addressBudgetLeft = RateLimiter::kLimit - 1 - 5;
    for (int i = 0; i < addressBudgetLeft + 11; ++i) w.undecryptableFromMember(1);

    const std::string text = metrics::renderServerMetrics({.view = w.server->view()});
    EXPECT_EQ(sampleValue(text, "ostrel_clients"), 3);
    EXPECT_EQ(sampleValue(text, "ostrel_rooms"), 1);
    EXPECT_EQ(sampleValue(text, "ostrel_audio_copies_relayed_total"), 4);
    EXPECT_EQ(sampleValue(text, "ostrel_audio_dropped_late_total"), 0);
    EXPECT_EQ(sampleValue(text, "ostrel_datagrams_dropped_total{reason=\"replay\"}"), 1);
    EXPECT_EQ(sampleValue(text, "ostrel_datagrams_dropped_total{reason=\"rate_limit_member\"}"), 7);
    EXPECT_EQ(sampleValue(text, "ostrel_datagrams_dropped_total{reason=\"decryption\"}"), 5 + addressBudgetLeft);
    EXPECT_EQ(sampleValue(text, "ostrel_datagrams_dropped_total{reason=\"rate_limit_address\"}"), 11);
    const double received = 2 + 2 + (RateLimiter::kLimit + 7) + 5 + addressBudgetLeft + 11;
    EXPECT_EQ(sampleValue(text, "ostrel_datagrams_received_total"), received);
    // Sent: 4 audio copies and one HEARTBEAT_ACK per admitted heartbeat.
    EXPECT_EQ(sampleValue(text, "ostrel_datagrams_sent_total"), 4 + 1 + RateLimiter::kLimit);
    EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 0);
}

}  // namespace
}  // namespace ostrel
