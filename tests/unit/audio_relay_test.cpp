// The audio relay's batching across frames and its bound on late frames,
// driven through the dispatcher as the receive workers drive it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "metrics/server_metrics.h"
#include "server_world.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Datagrams as one receive batch hands them over: each frame sealed by its
// member's client, with the wait in the receive queue given.
struct BatchBuilder {
    std::map<uint16_t, client::ClientSession> sessions;
    std::vector<client::Bytes> bytes;
    std::vector<InDatagram> in;

    void audio(uint16_t uid, const std::string& payload, int64_t queuedNs) {
        auto [it, added] = sessions.try_emplace(uid, ServerWorld::keyOf(uid), uid);
        // The client's own UID field: the server overwrites it.
        const std::string inner = std::string("\0\0", 2) + payload;
        bytes.push_back(
            it->second.seal(client::ptype::Audio,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(inner.data()), inner.size())));
        in.push_back(InDatagram{nullptr, 0, ServerWorld::addrOf(uid), queuedNs});
    }
    std::span<const InDatagram> batch() {
        for (size_t i = 0; i < in.size(); ++i) {
            in[i].data = bytes[i].data();
            in[i].len = bytes[i].size();
        }
        return in;
    }
};

// Ten members each send a frame in one receive batch: 90 copies, more than one
// batched send holds. Every copy leaves before the batch's call returns, and
// every member hears the nine others in the order they spoke, with its own
// session's numbers counting up by one.
TEST(AudioRelay, CopiesOfOneReceiveBatchAllLeaveInOrder) {
    ServerWorld w;
    auto room = w.makeRoom("batch");
    for (uint16_t uid = 1; uid <= 10; ++uid) w.addMember(room, uid, "m" + std::to_string(uid));
    BatchBuilder b;
    for (uint16_t uid = 1; uid <= 10; ++uid) b.audio(uid, "frame-" + std::to_string(uid), 0);
    w.server->dispatcher().onBatch(b.batch());

    EXPECT_EQ(w.server->audioRelay().copiesRelayed(), 90u);
    for (uint16_t to = 1; to <= 10; ++to) {
        auto heard = ofType(w.repliesTo(to), client::ptype::Audio);
        ASSERT_EQ(heard.size(), 9u) << "member " << to;
        size_t i = 0;
        for (uint16_t from = 1; from <= 10; ++from) {
            if (from == to) continue;
            // The sender's UID stamped big-endian, the payload unchanged.
            EXPECT_EQ(heard[i].payload,
                      std::string("\0", 1) + static_cast<char>(from) + "frame-" + std::to_string(from));
            EXPECT_EQ(heard[i].seq, heard[0].seq + i);
            ++i;
        }
    }
}

// Frames that waited longer than relay.max_audio_delay_ms are dropped and
// counted, with one debounced line; those within the bound, and every frame
// when the bound is off, are relayed. Other packets are never dropped for
// their wait.
TEST(AudioRelay, FramesOlderThanTheBoundAreDroppedAndCounted) {
    struct Case {
        const char* name;
        int64_t boundMs;
        int64_t queuedNs;
        bool relayed;
    };
    const Case cases[] = {
        {"not measured", 60, 0, true},         {"just within", 60, 60'000'000, true},
        {"just over", 60, 60'000'001, false},  {"long over", 60, 2'000'000'000, false},
        {"bound off", 0, 2'000'000'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.Relay.MaxAudioDelayMs = c.boundMs;
        ServerWorld w(cfg);
        auto room = w.makeRoom("late");
        w.addMember(room, 1, "talker");
        w.addMember(room, 2, "listener");
        BatchBuilder b;
        for (int i = 0; i < 5; ++i) b.audio(1, "x", c.queuedNs);
        w.server->dispatcher().onBatch(b.batch());

        const size_t heard = ofType(w.repliesTo(2), client::ptype::Audio).size();
        EXPECT_EQ(heard, c.relayed ? 5u : 0u);
        EXPECT_EQ(w.server->audioRelay().droppedLate(), c.relayed ? 0u : 5u);
        const std::string metrics = metrics::renderServerMetrics({.view = w.server->view()});
        EXPECT_NE(metrics.find(std::string("\nostrel_audio_dropped_late_total ") + (c.relayed ? "0" : "5") + "\n"),
                  std::string::npos);
        EXPECT_EQ(w.capture->find("Audio dropped: it waited too long in the receive queue").size(),
                  c.relayed ? 0u : 1u);
        // A late heartbeat is still answered.
        b.bytes.clear();
        b.in.clear();
        b.bytes.push_back(b.sessions.at(1).seal(client::ptype::Heartbeat));
        b.in.push_back(InDatagram{nullptr, 0, ServerWorld::addrOf(1), 2'000'000'000});
        w.server->dispatcher().onBatch(b.batch());
        EXPECT_EQ(ofType(w.repliesTo(1), client::ptype::HeartbeatAck).size(), 1u);
    }
}

}  // namespace
}  // namespace ostrel
