// The server behind a bad link: members reach it through the impairment relay
// (tools/ostrel-impair), which loses, delays, reorders and duplicates their
// datagrams in both directions from a seeded generator. The members behave as
// a real client does: they repeat their handshake and join requests until
// answered, acknowledge every reliable packet (repeats too), keep their copy
// of the member list from fragments and incremental updates, prove it with
// the list hash, send a heartbeat every second and a periodic hash check
// every 3 s, and talk at 50 frames a second. Each frame carries the sender's
// frame number, so a listener can tell a frame it heard twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/test_client.h"
#include "e2e/impair_relay.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::Packet;
using ostrel::client::TestClient;
namespace ptype = ostrel::client::ptype;
using ostrel::e2e::ImpairRelay;
using ostrel::e2e::ServerProcess;
using Clock = std::chrono::steady_clock;

namespace {

// A member of the room with a client's habits (see the top of the file).
class Member {
public:
    Member(uint16_t port, std::string name) : name_(std::move(name)) {
        TestClient::Options o;
        o.autoAck = true;
        o.timeout = 20s;
        o.repeat = 500ms;
        client_ = std::make_unique<TestClient>("127.0.0.1", port, o);
    }

    bool join(const std::string& room) { return client_->connectAndJoin(name_, room); }

    // Reads what has arrived and does what is due; never waits.
    void step(Clock::time_point now, bool talk) {
        while (auto p = client_->recvPacket(0ms)) handle(*p);
        if (now >= nextHeartbeat_) {
            client_->sendEncryptedRaw(ptype::Heartbeat);
            nextHeartbeat_ = now + 1s;
        }
        if (now >= nextHashCheck_) {
            client_->sendEncrypted(ptype::PeriodicHashCheck, {{"uid", uid()}, {"clientListHash", hash()}});
            nextHashCheck_ = now + 3s;
        }
        if (talk && now >= nextFrame_) {
            Bytes frame = {ptype::Audio, 0, 0};
            for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(framesSent_ >> shift));
            frame.resize(60, 0x5a);
            client_->sendInner(frame);
            ++framesSent_;
            nextFrame_ = std::max(nextFrame_ + 20ms, now - 100ms);
        }
    }

    uint16_t uid() const { return client_->uid(); }
    uint16_t localPort() { return client_->socket().localPort(); }
    const std::string& name() const { return name_; }
    std::string hash() const { return ostrel::client::listHash(list_); }
    std::set<uint16_t> listedUids() const {
        std::set<uint16_t> uids;
        for (const auto& u : list_) uids.insert(u.value("uid", uint16_t{0}));
        return uids;
    }
    bool synced() const { return synced_; }
    uint32_t framesSent() const { return framesSent_; }
    // Distinct frames heard from a sender, and frames heard a second time.
    size_t framesHeardFrom(uint16_t sender) const {
        auto it = heard_.find(sender);
        return it == heard_.end() ? 0 : it->second.size();
    }
    uint64_t framesHeardTwice() const { return heardTwice_; }
    // STALE_PROBEs (a reliable send to it was given up) and FORCE_DISCONNECTs.
    int staleProbes() const { return staleProbes_; }
    int disconnects() const { return disconnects_; }
    void forgetFrames() { heard_.clear(); }

private:
    void handle(const Packet& p) {
        if (!p.encrypted) {
            if (p.type == ptype::StaleProbe) ++staleProbes_;
            if (p.type == ptype::ForceDisconnect) ++disconnects_;
            return;
        }
        if (p.decryptFailed || !p.accepted) return;  // a duplicate the link made: seen already
        switch (p.type) {
            case ptype::JoinAccepted:
                // A repeat: our earlier ACK was lost.
                if (auto j = p.json()) client_->sendAck(j->value("transactionId", std::string()));
                break;
            case ptype::ListSyncFragment: {
                auto j = p.json();
                if (!j) break;
                if (j->value("fragmentId", -1) == 0) building_ = nlohmann::json::array();
                for (const auto& u : (*j)["users"]) building_.push_back(u);
                if (j->value("isLast", false)) {
                    list_ = building_;
                    client_->sendEncrypted(ptype::ListSyncHashVerification,
                                           {{"uid", uid()}, {"clientListHash", hash()}});
                }
                break;
            }
            case ptype::ListSyncOk: synced_ = true; break;
            case ptype::ListSyncMismatch:
                // The list changed while it came: a hash check asks for it again.
                synced_ = false;
                client_->sendEncrypted(ptype::PeriodicHashCheck, {{"uid", uid()}, {"clientListHash", hash()}});
                break;
            case ptype::IncrementalUpdate: applyUpdate(p); break;
            case ptype::Audio: {
                if (p.payload.size() < 6) break;
                const uint16_t sender = static_cast<uint16_t>(p.payload[0] << 8 | p.payload[1]);
                const uint32_t number = static_cast<uint32_t>(p.payload[2]) << 24 |
                                        static_cast<uint32_t>(p.payload[3]) << 16 |
                                        static_cast<uint32_t>(p.payload[4]) << 8 | p.payload[5];
                if (!heard_[sender].insert(number).second) ++heardTwice_;
                break;
            }
            default: break;
        }
    }

    void applyUpdate(const Packet& p) {
        auto j = p.json();
        if (!j || !j->contains("user")) return;
        const auto& user = (*j)["user"];
        const uint16_t subject = user.value("uid", uint16_t{0});
        auto at = std::find_if(list_.begin(), list_.end(), [subject](const nlohmann::json& u) {
            return u.value("uid", uint16_t{0}) == subject;
        });
        switch (j->value("event", -1)) {
            case 0:
                if (at == list_.end()) list_.push_back(user);
                break;
            case 1:
                if (at != list_.end()) list_.erase(at);
                break;
            case 2:
                if (at != list_.end()) (*at)["role"] = user.value("role", 0);
                break;
            default: break;
        }
    }

    std::string name_;
    std::unique_ptr<TestClient> client_;
    nlohmann::json list_ = nlohmann::json::array();
    nlohmann::json building_ = nlohmann::json::array();
    bool synced_ = false;
    Clock::time_point nextHeartbeat_{}, nextHashCheck_{}, nextFrame_{};
    uint32_t framesSent_ = 0;
    std::map<uint16_t, std::set<uint32_t>> heard_;
    uint64_t heardTwice_ = 0;
    int staleProbes_ = 0;
    int disconnects_ = 0;
};

class ImpairE2E : public ::testing::Test {
protected:
    void startServer() {
        port_ = ServerProcess::freeUdpPort();
        metricsPort_ = ServerProcess::freeTcpPort();
        server_.writeConfig(ostrel::e2e::withMetrics(ostrel::e2e::minimalConfig(port_), metricsPort_));
        server_.start();
        ASSERT_TRUE(server_.waitUntilServing(port_, 20s)) << server_.describe();
    }

    long serverRssKiB() {
        std::ifstream status("/proc/" + std::to_string(server_.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    double metric(const std::string& series) {
        auto text = ostrel::e2e::scrapeMetrics(metricsPort_);
        return text ? ostrel::e2e::sampleValue(*text, series) : -1;
    }

    // Steps every member for the duration (the ones in `talkers` talk).
    void run(std::chrono::milliseconds duration, const std::set<Member*>& talkers) {
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            const auto now = Clock::now();
            for (auto& m : members_) m->step(now, talkers.count(m.get()) != 0);
            std::this_thread::sleep_for(2ms);
        }
    }

    // Steps every member (silently) until all hold the same verified list of
    // exactly the members that joined, or the bound passes.
    ::testing::AssertionResult converge(std::chrono::milliseconds bound) {
        std::set<uint16_t> expected;
        for (auto& m : members_) expected.insert(m->uid());
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            run(200ms, {});
            bool same = true;
            for (auto& m : members_)
                same = same && m->synced() && m->listedUids() == expected && m->hash() == members_[0]->hash();
            if (same) return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure() << "lists did not converge:";
        for (auto& m : members_)
            failure << "\n  " << m->name() << " uid " << m->uid() << " synced " << m->synced() << " hash "
                    << m->hash() << " holds " << m->listedUids().size() << " of " << expected.size();
        return failure;
    }

    ServerProcess server_;
    uint16_t port_ = 0;
    uint16_t metricsPort_ = 0;
    std::vector<std::unique_ptr<Member>> members_;
};

// A usual mobile link: 5 % loss, 50 ms +- 20 ms, 1 % reordered, 1 % duplicated,
// in both directions. Everyone gets in, the lists agree, no reliable send is
// given up, nobody is dropped, audio loses about what the link loses, and no
// frame reaches a listener twice although the link duplicates datagrams.
TEST_F(ImpairE2E, AMobileLinkLosesOnlyWhatTheLinkLoses) {
    startServer();
    ImpairRelay link(port_, 20261217, "loss=0.05,delay=50,jitter=20,reorder=0.01,duplicate=0.01");
    constexpr int kMembers = 6;
    for (int i = 0; i < kMembers; ++i) {
        members_.push_back(std::make_unique<Member>(link.port(), "m" + std::to_string(i)));
        ASSERT_TRUE(members_.back()->join("impaired")) << members_.back()->name() << " (seed " << link.seed() << ")";
        run(100ms, {});
    }
    ASSERT_TRUE(converge(30s)) << "seed " << link.seed();

    for (auto& m : members_) m->forgetFrames();
    std::map<Member*, uint32_t> sentBefore;
    for (auto& m : members_) sentBefore[m.get()] = m->framesSent();
    std::set<Member*> talkers;
    for (auto& m : members_) talkers.insert(m.get());
    const double copiesBefore = metric("ostrel_audio_copies_relayed_total");
    run(8s, talkers);
    run(500ms, {});  // frames in flight arrive
    const double copies = metric("ostrel_audio_copies_relayed_total") - copiesBefore;

    // Each direction loses 5 % (about 12,000 copies here, so the margins are
    // many standard deviations wide): the server must relay every frame that
    // reached it to the 5 others, and listeners must hear what it relayed
    // less the down link's loss.
    double sent = 0, heard = 0;
    for (auto& listener : members_) {
        for (auto& speaker : members_) {
            if (speaker == listener) continue;
            const double fromSpeaker = speaker->framesSent() - sentBefore[speaker.get()];
            const double heardFromSpeaker = static_cast<double>(listener->framesHeardFrom(speaker->uid()));
            sent += fromSpeaker;
            heard += heardFromSpeaker;
            EXPECT_GT(heardFromSpeaker / fromSpeaker, 0.8)
                << listener->name() << " heard " << heardFromSpeaker << " of " << fromSpeaker << " frames of "
                << speaker->name();
        }
        EXPECT_EQ(listener->framesHeardTwice(), 0u) << listener->name();
        EXPECT_EQ(listener->staleProbes() + listener->disconnects(), 0) << listener->name();
    }
    EXPECT_GT(copies / sent, 0.95 - 0.05) << copies << " copies relayed for " << sent << " sent";
    EXPECT_GT(heard / copies, 0.95 - 0.05) << heard << " heard of " << copies << " relayed";
    EXPECT_TRUE(converge(20s)) << "seed " << link.seed();

    const auto stats = link.stats();
    EXPECT_GT(stats["up"].value("duplicated", 0), 0) << "the link duplicated nothing: the check proved nothing";
    EXPECT_GT(stats["down"].value("reordered", 0), 0) << stats.dump();
    EXPECT_EQ(metric("ostrel_reliable_sends_given_up_total"), 0);
    EXPECT_EQ(metric("ostrel_suspensions_total"), 0);
    EXPECT_EQ(metric("ostrel_clients"), kMembers);
}

// Two members lose 30 % of their datagrams each way for 20 s while the room
// talks and newcomers join; then their link is clean again. Whatever was
// suspended on the way is synchronised again: every list converges, nobody
// was dropped, and no reliable send or handshake is left behind.
TEST_F(ImpairE2E, AFewSecondsInATunnelEndWithEveryoneInStep) {
    startServer();
    ImpairRelay good(port_, 11, "delay=20,jitter=5");
    ImpairRelay tunnel(port_, 12, "delay=20,jitter=5");
    for (auto [relay, name] : {std::pair{&good, "street1"}, std::pair{&good, "street2"},
                               std::pair{&tunnel, "tunnel1"}, std::pair{&tunnel, "tunnel2"}}) {
        members_.push_back(std::make_unique<Member>(relay->port(), name));
        ASSERT_TRUE(members_.back()->join("tunnel")) << name;
    }
    ASSERT_TRUE(converge(30s));
    const long rssBefore = serverRssKiB();

    ASSERT_TRUE(tunnel.set("both", "loss=0.3,delay=20,jitter=5"));
    std::set<Member*> talkers;
    for (auto& m : members_) talkers.insert(m.get());
    // A newcomer every 4 s: each join is announced reliably to the members
    // in the tunnel, whose lost updates their hash checks then find.
    for (int i = 0; i < 5; ++i) {
        run(4s, talkers);
        members_.push_back(std::make_unique<Member>(good.port(), "newcomer" + std::to_string(i)));
        ASSERT_TRUE(members_.back()->join("tunnel"));
    }
    ASSERT_TRUE(tunnel.set("both", "delay=20,jitter=5"));

    EXPECT_TRUE(converge(45s)) << "suspensions: " << metric("ostrel_suspensions_total");
    EXPECT_EQ(metric("ostrel_clients"), 9);
    // A member may have been suspended on the way (all six attempts of a
    // reliable send lost): it was then sent a STALE_PROBE. Only the tunnel's
    // members, and never more than the server counted.
    int probes = 0;
    for (auto& m : members_) {
        EXPECT_EQ(m->disconnects(), 0) << m->name();
        if (m->name().rfind("tunnel", 0) != 0) {
            EXPECT_EQ(m->staleProbes(), 0) << m->name();
        }
        probes += m->staleProbes();
    }
    EXPECT_LE(probes, metric("ostrel_suspensions_total"));
    EXPECT_GT(tunnel.stats()["down"].value("lost", 0), 100) << "the tunnel lost nothing: the check proved nothing";
    EXPECT_GT(metric("ostrel_reliable_retransmissions_total"), 0) << "no reliable send was ever repeated";
    // Queues at rest: every reliable send has ended, acknowledged or given up.
    EXPECT_TRUE(server_.waitForMetric(
        metricsPort_, "ostrel_reliable_sends_in_flight", [](double v) { return v == 0; }, 25s));
    EXPECT_EQ(metric("ostrel_handshakes_in_progress"), 0);
    // A struggle leaves no memory behind beyond allocator slack.
    EXPECT_LT(serverRssKiB() - rssBefore, 8 * 1024) << "VmRSS before " << rssBefore << " KiB";
}

// A member whose address changes under loss (a new port, then a new address)
// keeps its session: the others still hear it and it still hears them.
TEST_F(ImpairE2E, AMemberThatRoamsUnderLossKeepsItsSession) {
    startServer();
    ImpairRelay link(port_, 7, "loss=0.05,delay=20,jitter=5");
    for (const char* name : {"stays", "roams"}) {
        members_.push_back(std::make_unique<Member>(link.port(), name));
        ASSERT_TRUE(members_.back()->join("roaming")) << name << " (seed " << link.seed() << ")";
    }
    ASSERT_TRUE(converge(30s)) << "seed " << link.seed();
    Member& stays = *members_[0];
    Member& roams = *members_[1];
    for (const char* how : {"port", "address"}) {
        // The relay knows the member by its own socket's address.
        auto reply = link.command(std::string("roam 127.0.0.1:") + std::to_string(roams.localPort()) + " " + how);
        ASSERT_TRUE(reply && reply->rfind("OK", 0) == 0) << (reply ? *reply : "no answer");
        stays.forgetFrames();
        roams.forgetFrames();
        run(3s, {&stays, &roams});
        run(300ms, {});
        EXPECT_GT(stays.framesHeardFrom(roams.uid()), 100u) << "after roaming to a new " << how;
        EXPECT_GT(roams.framesHeardFrom(stays.uid()), 100u) << "after roaming to a new " << how;
    }
    EXPECT_EQ(roams.staleProbes() + roams.disconnects(), 0);
    EXPECT_EQ(metric("ostrel_clients"), 2);
}

}  // namespace
