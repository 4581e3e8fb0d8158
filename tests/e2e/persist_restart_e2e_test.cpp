// Session counters across restarts, seen from outside with the real binary:
// however the process ended (kill -9, SIGTERM with a slow public list) and
// whichever copy of data/ it starts from, a member never gets the same nonce
// twice, and after a restart every counter it gets lies above the ones it got
// from the run that the state came from. Also: kills at random moments of the
// periodic saves leave a whole database whose next start restores everything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "client/test_client.h"
#include "e2e/room_clients.h"
#include "e2e/server_process.h"
#include "e2e/state_db.h"
#include "unit/serverlist_service.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrel::client::Bytes;
using ostrel::client::Nonce12;
using ostrel::client::Packet;
using ostrel::client::TestClient;
namespace ptype = ostrel::client::ptype;
using ostrel::e2e::integrityCheck;
using ostrel::e2e::ServerProcess;
using ostrel::test_support::ServerListService;

namespace {

constexpr auto kJoinBound = 20s;
// One round of traffic: each member sends at most one frame and a few other
// datagrams a round, far below the 300 a second one source may send.
constexpr auto kRound = 10ms;

const std::string kRestoredBoth = "State restoration complete rooms=1 clients=2";
const std::string kSaves = "ostrel_state_saves_total";  // of this run of the server, successful or not

uint64_t nonceCounter(const Nonce12& n) {
    uint64_t v = 0;
    for (size_t i = 4; i < 12; ++i) v = (v << 8) | n[i];
    return v;
}

// One encrypted datagram a member got, with the run of the server that sent
// it (the runs of a test are numbered from 0).
struct Heard {
    int run = 0;
    uint8_t type = 0;
    uint64_t seq = 0;
    Nonce12 nonce{};
    bool accepted = true;  // the member's own replay window took it
    Bytes raw;
    uint8_t tag = 0;     // audio: the sender's tag
    uint32_t frame = 0;  // audio: the sender's frame number
};

// A member of a room that keeps every audio datagram it sent and everything
// it got from the server.
struct Member {
    std::unique_ptr<TestClient> client;
    std::vector<Bytes> frames;  // by frame number
    std::vector<Heard> heard;
    size_t undecryptable = 0;

    // An audio frame: the two bytes after the type become the sender's UID
    // on the way; the tag and the frame number follow them.
    void sendFrame(uint8_t tag) {
        const auto n = static_cast<uint32_t>(frames.size());
        const Bytes inner{ptype::Audio,
                          0,
                          0,
                          tag,
                          static_cast<uint8_t>(n >> 24),
                          static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
        frames.push_back(client->session().sealRaw(inner));
        client->sendDatagram(frames.back());
    }
    Bytes sendHeartbeat() {
        Bytes d = client->session().seal(ptype::Heartbeat);
        client->sendDatagram(d);
        return d;
    }
    void record(int run, const Packet& p) {
        if (!p.encrypted) return;
        if (p.decryptFailed) {
            ++undecryptable;
            return;
        }
        Heard h{run, p.type, p.seq, p.nonce, p.accepted, p.raw};
        if (p.type == ptype::Audio && p.payload.size() == 7) {
            h.tag = p.payload[2];
            h.frame = (uint32_t{p.payload[3]} << 24) | (uint32_t{p.payload[4]} << 16) |
                      (uint32_t{p.payload[5]} << 8) | p.payload[6];
        }
        heard.push_back(std::move(h));
    }
    // Records what arrives until `until`, and past it what is already there.
    void listen(int run, Clock::time_point until) {
        for (int i = 0; i < 10000; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            auto p = client->recvPacket(std::max(left, 0ms));
            if (!p) return;
            record(run, *p);
        }
    }
    size_t count(int run, const std::function<bool(const Heard&)>& pred) const {
        return static_cast<size_t>(
            std::count_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.run == run && pred(h); }));
    }
    size_t acks(int run) const {
        return count(run, [](const Heard& h) { return h.type == ptype::HeartbeatAck; });
    }
    size_t audio(int run, uint8_t tag) const {
        return count(run, [&](const Heard& h) { return h.type == ptype::Audio && h.tag == tag; });
    }
    // The lowest and the highest counter of a run (nullopt: nothing heard in it).
    std::optional<std::pair<uint64_t, uint64_t>> counters(int run) const {
        std::optional<std::pair<uint64_t, uint64_t>> r;
        for (const Heard& h : heard) {
            if (h.run != run) continue;
            if (!r) r.emplace(h.seq, h.seq);
            r->first = std::min(r->first, h.seq);
            r->second = std::max(r->second, h.seq);
        }
        return r;
    }
};

// Every counter `m` got from run `later` lies above every one it got from run `earlier`.
void expectAbove(const Member& m, const char* who, int earlier, int later) {
    const auto a = m.counters(earlier);
    const auto b = m.counters(later);
    ASSERT_TRUE(a && b) << who << " heard nothing from run " << (a ? later : earlier);
    EXPECT_GT(b->first, a->second) << who << ": run " << later << " starts at " << b->first << ", run " << earlier
                                   << " reached " << a->second;
}

// The nonce of each datagram is its label (four zero bytes for audio) and the
// counter it carries, and no nonce ever came with two different datagrams.
void expectEachNonceOnce(const Member& m, const char* who) {
    std::map<Nonce12, const Heard*> first;
    size_t malformed = 0;
    size_t reused = 0;
    std::string example;
    for (const Heard& h : m.heard) {
        const bool zeroLabel = h.nonce[0] == 0 && h.nonce[1] == 0 && h.nonce[2] == 0 && h.nonce[3] == 0;
        if (nonceCounter(h.nonce) != h.seq || (h.type == ptype::Audio && !zeroLabel)) ++malformed;
        auto [it, fresh] = first.emplace(h.nonce, &h);
        // The same datagram again (a reliable packet repeated) is no reuse.
        if (!fresh && it->second->raw != h.raw) {
            if (reused++ == 0) {
                example = "counter " + std::to_string(h.seq) + " in runs " + std::to_string(it->second->run) +
                          " and " + std::to_string(h.run);
            }
        }
    }
    EXPECT_EQ(malformed, 0u) << who << ": nonces that are not label and counter";
    EXPECT_EQ(reused, 0u) << who << ": nonces used for two datagrams, e.g. " << example;
    EXPECT_EQ(m.undecryptable, 0u) << who << ": datagrams that did not open under the session key";
}

// A consistent copy of the running server's data/: the database through
// SQLite (VACUUM INTO reads one committed state), the vault as it is.
std::string copyData(const std::filesystem::path& data, const std::filesystem::path& copy) {
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(data / "vault.bin", copy / "vault.bin");
    sqlite3* h = nullptr;
    std::string error;
    if (sqlite3_open_v2((data / "server_state.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open the database";
    } else {
        sqlite3_busy_timeout(h, 5000);
        const std::string sql = "VACUUM INTO '" + (copy / "server_state.db").string() + "'";
        char* msg = nullptr;
        if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
            error = msg ? msg : "VACUUM INTO failed";
        sqlite3_free(msg);
    }
    sqlite3_close(h);
    if (error.empty()) {
        std::filesystem::permissions(copy / "server_state.db",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    return error;
}

// data/ replaced by the copy, with nothing of the later runs left beside it.
void putBack(const std::filesystem::path& copy, const std::filesystem::path& data) {
    std::filesystem::remove_all(data);
    std::filesystem::copy(copy, data, std::filesystem::copy_options::recursive);
}

class PersistRestartE2E : public ::testing::Test {
protected:
    // A server in a directory of its own, on ports of its own (UDP and the
    // metrics endpoint), answering; it replaces the one before (logging at
    // DEBUG, which shows each save in the output kept for failures).
    void launch(std::string_view extraServerFields,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
        sp = std::make_unique<ServerProcess>();
        port = ServerProcess::freeUdpPort();
        metricsPort = ServerProcess::freeTcpPort();
        for (const auto& [k, v] : env) sp->setEnv(k, v);
        sp->writeConfig(
            ostrel::e2e::withMetrics(ostrel::e2e::minimalConfig(port, extraServerFields, "DEBUG"), metricsPort));
        startListening();
    }
    void startListening() {
        sp->start();
        ASSERT_TRUE(sp->waitUntilServing(port, 20s)) << sp->describe();
    }
    // Starts again in the same directory: the room and both members come
    // back, and no stored row failed to open.
    void restartRestoring() {
        ASSERT_NO_FATAL_FAILURE(startListening());
        ASSERT_TRUE(sp->waitForOutput(kRestoredBoth, 20s)) << sp->describe();
        const std::string out = sp->stdoutText();
        for (const char* bad : {"Failed to decrypt", "Failed to unmarshal", "damaged"}) {
            EXPECT_EQ(out.find(bad), std::string::npos) << out;
        }
    }
    // Two members of one room, with the announcements of their joins over.
    void joinPair(Member& a, Member& b, const std::string& room) {
        std::string error;
        a.client = ostrel::e2e::joinSynced(port, "anna", room, kJoinBound, error);
        ASSERT_TRUE(a.client) << error << "\n" << sp->describe();
        b.client = ostrel::e2e::joinSynced(port, "bert", room, kJoinBound, error);
        ASSERT_TRUE(b.client) << error << "\n" << sp->describe();
        ostrel::e2e::settle({a.client.get(), b.client.get()}, 700ms);
    }
    // The number of saves this run of the server has made so far (NaN when
    // the endpoint does not answer).
    double saves() const {
        const auto text = ostrel::e2e::scrapeMetrics(metricsPort);
        return text ? ostrel::e2e::sampleValue(*text, kSaves) : std::nan("");
    }
    // Waits until this run of the server has made `n` saves.
    ::testing::AssertionResult waitForSaves(double n, std::chrono::milliseconds bound) {
        return sp->waitForMetric(
            metricsPort, kSaves, [n](double v) { return v >= n; }, bound);
    }
    // Up to `rounds` rounds, one every kRound at most: step(i) sends (false
    // ends the exchange before the round), then each member records what
    // arrives until the round is over.
    static void exchange(const std::vector<Member*>& members, int run, int rounds,
                         const std::function<bool(int)>& step) {
        for (int i = 0; i < rounds; ++i) {
            const auto until = Clock::now() + kRound;
            if (!step(i)) return;
            for (Member* m : members) m->listen(run, until);
        }
    }
    // Both members talk for `rounds` rounds, each with a heartbeat every 25th.
    static void talk(Member& a, Member& b, int run, int rounds) {
        exchange({&a, &b}, run, rounds, [&](int i) {
            a.sendFrame('a');
            b.sendFrame('b');
            if (i % 25 == 0) {
                a.sendHeartbeat();
                b.sendHeartbeat();
            }
            return true;
        });
    }
    // Once the process has ended, whatever it sent already waits in the
    // members' sockets: it belongs to the run that ended.
    static void collectRest(Member& a, Member& b, int run) {
        for (int i = 0; i < 20; ++i) {
            const size_t before = a.heard.size() + b.heard.size();
            a.listen(run, Clock::now() + 100ms);
            b.listen(run, Clock::now());
            if (a.heard.size() + b.heard.size() == before) return;
        }
    }

    std::unique_ptr<ServerProcess> sp;
    uint16_t port = 0;
    uint16_t metricsPort = 0;
};

// A kill -9 loses what came after the last save, counters included: those
// the restored run uses must still lie above them. Once with saves every
// second, and once with a single save (a share token's) followed by 250
// frames each way that no save saw.
TEST_F(PersistRestartE2E, AfterAKillEveryCounterLiesAboveTheKilledRunsAndNoNonceComesTwice) {
    struct Case {
        const char* name;
        const char* fields;
        bool saveByToken;
    };
    const Case cases[] = {
        {"periodic saves", R"("state_save_interval": 1)", false},
        {"one save, then unsaved traffic", R"("state_save_interval": 0)", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(launch(k.fields));
        Member anna, bert;
        ASSERT_NO_FATAL_FAILURE(joinPair(anna, bert, "crash-room"));
        if (k.saveByToken) {
            // A share token is handed out only once the state is saved.
            ASSERT_TRUE(anna.client->sendEncrypted(
                ptype::ShareTokenRequest,
                {{"uid", anna.client->uid()}, {"roomName", "crash-room"}, {"transactionId", "crash-save"}}));
            ASSERT_TRUE(anna.client->waitFor(ptype::ShareTokenResponse, 10s)) << sp->describe();
            ASSERT_TRUE(waitForSaves(1, 5s)) << sp->describe();
        } else {
            // The second save from now began after both joins.
            const double n = saves();
            ASSERT_FALSE(std::isnan(n)) << sp->describe();
            ASSERT_TRUE(waitForSaves(n + 2, 15s)) << sp->describe();
        }

        talk(anna, bert, 0, 250);
        if (k.saveByToken) {
            EXPECT_EQ(saves(), 1) << "a save after the token's";
        }
        sp->signal(SIGKILL);
        ASSERT_EQ(sp->waitExit(10s), 128 + SIGKILL);
        collectRest(anna, bert, 0);

        ASSERT_NO_FATAL_FAILURE(restartRestoring());
        talk(anna, bert, 1, 100);
        sp->signal(SIGTERM);
        ASSERT_EQ(sp->waitExit(15s), 0) << sp->describe();
        collectRest(anna, bert, 1);

        for (auto [m, who, other] : {std::tuple{&anna, "anna", 'b'}, std::tuple{&bert, "bert", 'a'}}) {
            for (int run : {0, 1}) {
                EXPECT_GT(m->audio(run, other), 0u) << who << " heard no audio in run " << run;
                EXPECT_GT(m->acks(run), 0u) << who << " got no HEARTBEAT_ACK in run " << run;
            }
            expectAbove(*m, who, 0, 1);
            expectEachNonceOnce(*m, who);
        }
    }
}

// SIGTERM stops the traffic, saves, then unregisters from a public list that
// takes 4 s to answer while a member keeps talking: nothing is relayed after
// the save, the next run's counters lie above, and what the server took
// before the SIGTERM is a repeat for the restored run.
TEST_F(PersistRestartE2E, ASigtermWithASlowListSavesTheLastWordAndTheCountersGoOnAbove) {
    ServerListService list;
    std::atomic<int> deletes{0};
    list.respond([&](const ServerListService::Request& r) {
        if (r.path == "/delete" && deletes.fetch_add(1) == 0) std::this_thread::sleep_for(4s);
        return ServerListService::Answer{200, list.genuineReply(R"({"is_official":false})")};
    });
    // No periodic save: the one at the SIGTERM is all the next run has.
    ASSERT_NO_FATAL_FAILURE(launch(R"("public": true, "state_save_interval": 0)",
                                   {{"OSTREL_SERVERLIST_URL", list.baseUrl()},
                                    {"OSTREL_SERVERLIST_TOKEN", "E2eTokenE2eTokenE2eToken"},
                                    {"OSTREL_SERVERLIST_ROOT_KEY", list.rootKeyB64()},
                                    {"OSTREL_SERVERLIST_CA_FILE", list.caFile().string()}}));
    Member anna, bert;
    ASSERT_NO_FATAL_FAILURE(joinPair(anna, bert, "slow-room"));

    // Anna talks; Bert's heartbeat, once answered, is the last datagram of his
    // before the SIGTERM.
    Bytes bertBeat;
    exchange({&anna, &bert}, 0, 1000, [&](int i) {
        anna.sendFrame('a');
        if (i == 0) anna.sendHeartbeat();
        if (i == 50) bertBeat = bert.sendHeartbeat();
        return i <= 50 || bert.acks(0) == 0 || anna.acks(0) == 0;
    });
    ASSERT_EQ(bert.acks(0), 1u) << sp->describe();

    // Anna goes on through the shutdown. Once the final save is over (the
    // only save of this run), her frames are tagged 'L' and must never be
    // relayed.
    ASSERT_EQ(saves(), 0) << sp->describe();
    const auto t0 = Clock::now();
    sp->signal(SIGTERM);
    bool late = false;
    int lateSent = 0;
    exchange({&anna, &bert}, 0, 2000, [&](int i) {
        if (!late && i % 5 == 0) late = saves() >= 1;
        anna.sendFrame(late ? 'L' : 'a');
        lateSent += late ? 1 : 0;
        return sp->running();
    });
    const auto status = sp->waitExit(15s);
    const auto took = Clock::now() - t0;
    collectRest(anna, bert, 0);
    ASSERT_EQ(status, 0) << sp->describe();
    EXPECT_GE(took, 3500ms) << "the exit did not wait for the slow list";
    EXPECT_NE(sp->stdoutText().find("ServerList: server successfully unregistered"), std::string::npos)
        << sp->describe();
    EXPECT_GE(lateSent, 100) << "too few frames sent after the save to tell";
    EXPECT_EQ(bert.audio(0, 'L'), 0u) << "frames sent after the final save were relayed";

    // The last of Anna's frames that reached Bert was taken by the server.
    uint32_t lastRelayed = 0;
    for (const Heard& h : bert.heard) {
        if (h.type == ptype::Audio && h.tag == 'a') lastRelayed = std::max(lastRelayed, h.frame);
    }
    ASSERT_GT(lastRelayed, 0u);

    ASSERT_NO_FATAL_FAILURE(restartRestoring());
    // Sent again as they were: Bert's answered heartbeat and Anna's last
    // relayed frame. Then fresh ones, until both are answered.
    ASSERT_TRUE(bert.client->sendDatagram(bertBeat));
    ASSERT_TRUE(anna.client->sendDatagram(anna.frames.at(lastRelayed)));
    size_t freshBeats = 0;
    exchange({&anna, &bert}, 1, 1000, [&](int i) {
        if (bert.acks(1) >= freshBeats && bert.audio(1, 'f') > 0 && anna.acks(1) > 0) return false;
        if (i % 100 == 0) {
            bert.sendHeartbeat();
            ++freshBeats;
            anna.sendHeartbeat();
            anna.sendFrame('f');
        }
        return true;
    });
    ASSERT_GT(bert.audio(1, 'f'), 0u) << sp->describe();
    // The fresh ones are through; what the repeats would have drawn has had time to come.
    exchange({&anna, &bert}, 1, 30, [](int) { return true; });
    EXPECT_EQ(bert.acks(1), freshBeats) << "the heartbeat answered before the SIGTERM was answered again";
    EXPECT_EQ(
        bert.count(1,
                   [&](const Heard& h) { return h.type == ptype::Audio && h.tag == 'a' && h.frame == lastRelayed; }),
        0u)
        << "the frame relayed before the SIGTERM was relayed again";

    sp->signal(SIGTERM);
    ASSERT_EQ(sp->waitExit(15s), 0) << sp->describe();
    collectRest(anna, bert, 1);
    for (auto [m, who] : {std::pair{&anna, "anna"}, std::pair{&bert, "bert"}}) {
        expectAbove(*m, who, 0, 1);
        expectEachNonceOnce(*m, who);
    }
}

// A copy of data/ taken while the server runs, put back after more traffic,
// twice: each restore's counters lie above those of the run the copy came
// from, and the second restore (seconds after the first) lies above the
// first, so the members' windows keep accepting: the jump grows with the time
// since the save. (What the members sent after the copy was taken may be
// taken once more by a restored run; that stays out of this test.)
TEST_F(PersistRestartE2E, TwoRestoresOfOneOldCopyNeverRepeatANonce) {
    ASSERT_NO_FATAL_FAILURE(launch(R"("state_save_interval": 1)"));
    Member anna, bert;
    ASSERT_NO_FATAL_FAILURE(joinPair(anna, bert, "rollback-room"));
    const double n = saves();
    ASSERT_FALSE(std::isnan(n)) << sp->describe();
    ASSERT_TRUE(waitForSaves(n + 2, 15s)) << sp->describe();
    talk(anna, bert, 0, 100);
    const auto data = sp->dir() / "data";
    const auto copy = sp->dir() / "data-copy";
    ASSERT_EQ(copyData(data, copy), "");
    talk(anna, bert, 0, 100);
    sp->signal(SIGTERM);
    ASSERT_EQ(sp->waitExit(15s), 0) << sp->describe();
    collectRest(anna, bert, 0);

    for (int run : {1, 2}) {
        SCOPED_TRACE("restore " + std::to_string(run));
        putBack(copy, data);
        ASSERT_NO_FATAL_FAILURE(restartRestoring());
        talk(anna, bert, run, 100);
        sp->signal(SIGTERM);
        ASSERT_EQ(sp->waitExit(15s), 0) << sp->describe();
        collectRest(anna, bert, run);
    }

    for (auto [m, who, other] : {std::tuple{&anna, "anna", 'b'}, std::tuple{&bert, "bert", 'a'}}) {
        for (int run : {0, 1, 2}) EXPECT_GT(m->audio(run, other), 0u) << who << " heard no audio in run " << run;
        expectAbove(*m, who, 0, 1);
        expectAbove(*m, who, 1, 2);
        expectEachNonceOnce(*m, who);
    }
}

// Saves every second while audio flows; kill -9 at a random moment a little
// after the second save of each run, again and again: the database is whole
// every time, and each next start restores the room and both members.
TEST_F(PersistRestartE2E, KillsAtRandomMomentsOfPeriodicSavesLeaveAWholeDatabase) {
    // About 60 s on the 2-core machine, with the unit suite running beside it too.
    constexpr int kKills = 20;
    ASSERT_NO_FATAL_FAILURE(launch(R"("state_save_interval": 1)"));
    Member anna, bert;
    ASSERT_NO_FATAL_FAILURE(joinPair(anna, bert, "kill-room"));
    const auto db = sp->dir() / "data" / "server_state.db";

    // From here on a thread of its own talks for both members, so the rows
    // of every save differ; the clients are its alone until it stops. It
    // counts the audio Anna gets with a counter above `floor`: once a run is
    // killed, the floor goes 2^39 past the highest counter she got, which
    // leaves out what the killed run sent (and still waits in her socket) and
    // takes in what the next run sends, 2^40 or more past its saved counters.
    std::atomic<uint64_t> top{0};
    std::atomic<uint64_t> floor{0};
    std::atomic<uint64_t> fresh{0};
    std::jthread talker([&](std::stop_token stop) {
        for (int i = 0; i < 100000 && !stop.stop_requested(); ++i) {
            const auto until = Clock::now() + kRound;
            (i % 2 ? anna : bert).sendFrame('k');
            if (i % 100 == 0) {
                anna.sendHeartbeat();
                bert.sendHeartbeat();
            }
            for (Member* m : {&anna, &bert}) {
                while (auto p = m->client->recvPacket(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::max(until - Clock::now(), Clock::duration::zero())))) {
                    if (m == &anna && p->encrypted && !p->decryptFailed && p->type == ptype::Audio) {
                        top.store(std::max(top.load(), p->seq));
                        if (p->seq > floor.load()) fresh.fetch_add(1);
                    }
                    if (Clock::now() >= until) break;
                }
            }
        }
    });

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(0, 1500);
    // 20 kills take about 60 s here; a sanitizer build runs the server
    // slower, so past 75 s the loop ends once 10 were made (the test's limit
    // is 120 s).
    const auto budget = Clock::now() + 75s;
    int kills = 0;
    for (int i = 0; i < kKills && (i < 10 || Clock::now() < budget); ++i) {
        ++kills;
        const int delay = delayMs(rng);
        SCOPED_TRACE("kill " + std::to_string(i) + ", " + std::to_string(delay) + " ms after the second save");
        // The first run counts from the saves before the members joined.
        const double savesBefore = i == 0 ? saves() : 0;
        ASSERT_FALSE(std::isnan(savesBefore)) << sp->describe();
        if (i > 0) {
            ASSERT_NO_FATAL_FAILURE(restartRestoring());
        }
        // Audio relayed by this run, and two saves of it.
        const uint64_t freshBefore = fresh.load();
        const auto deadline = Clock::now() + 15s;
        while (fresh.load() == freshBefore && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_GT(fresh.load(), freshBefore) << "no audio from this run above the floor\n" << sp->describe();
        ASSERT_TRUE(waitForSaves(savesBefore + 2, 15s)) << sp->describe();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        sp->signal(SIGKILL);
        ASSERT_EQ(sp->waitExit(10s), 128 + SIGKILL);
        floor.store(top.load() + (uint64_t{1} << 39));
        ASSERT_EQ(integrityCheck(db), "ok");
    }
    ASSERT_NO_FATAL_FAILURE(restartRestoring());
    talker.request_stop();
    talker.join();
    sp->signal(SIGTERM);
    EXPECT_EQ(sp->waitExit(15s), 0) << sp->describe();
    std::printf("kills made: %d\n", kills);
}

}  // namespace
