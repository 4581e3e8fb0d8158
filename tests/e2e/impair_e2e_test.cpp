// The server behind a bad link: members reach it through the impairment relay
// (tools/ostrel-impair), which loses, delays, reorders and duplicates their
// datagrams in both directions from a seeded generator. The members behave as
// a real client does: they repeat their handshake and join requests until
// answered, acknowledge every reliable packet (repeats too), keep their copy
// of the member list from fragments and incremental updates, prove it with
// the list hash (repeating the proof until answered), send a heartbeat every
// second and a periodic hash check every 3 s, and talk at 50 frames a second.
// Each frame carries the sender's frame number, so a listener can tell a
// frame it heard twice.
//
// Members that exchange sender keys also deposit theirs, sealed for each other
// member's public key from the list, and keep their own inbox the way a
// client does (see Member::stepInbox). One test runs the load generator
// (tools/ostrel-loadgen) through the relay instead of members.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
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

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_TEST_ASAN 1
#endif

namespace {

#ifdef OSTREL_TEST_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A tool run as a child process: standard output into a pipe the test reads,
// standard error into a file. Killed (SIGKILL) and reaped when destroyed.
class ToolProcess {
public:
    ToolProcess(std::vector<std::string> args, const std::filesystem::path& stderrFile) {
        pid_ = ostrel::e2e::spawnWithStdoutPipe(std::move(args), out_, stderrFile.string());
    }
    ~ToolProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool running() {
        collect(0ms);
        if (status_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        collect(0ms);
        return false;
    }
    // Waits for the end, reading its output; its exit status, or nullopt at the deadline.
    std::optional<int> wait(std::chrono::milliseconds bound) {
        const auto end = Clock::now() + bound;
        while (running() && Clock::now() < end) collect(100ms);
        return status_;
    }
    const std::string& output() const { return output_; }

private:
    void collect(std::chrono::milliseconds wait) {
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<size_t>(n));
            wait = 0ms;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    std::string output_;
};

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

    // DISCONNECT draws no answer, so it is sent three times 200 ms apart (a
    // repeat that finds the member gone draws a STALE_PROBE, which is harmless).
    void leave() {
        for (int i = 0; i < 3; ++i) {
            client_->sendEncryptedRaw(ptype::Disconnect);
            std::this_thread::sleep_for(200ms);
        }
    }

    // From now on deposits a sender key for every other member it lists and
    // keeps its own inbox in step.
    void exchangeSenderKeys() {
        exchangesKeys_ = true;
        randombytes_buf(senderKey_.data(), senderKey_.size());
    }

    // Reads what has arrived and does what is due; never waits.
    void step(Clock::time_point now, bool talk) {
        while (auto p = client_->recvPacket(0ms)) handle(*p);
        if (verifyingList_ && now - listVerifySentAt_ > 1s) sendListVerification(now);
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
        if (exchangesKeys_) stepInbox(now);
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

    // Sender keys. The copy of our inbox is in step when the server confirmed
    // its hash (INBOX_HASH_OK to a verification of the copy as it is now).
    const std::array<uint8_t, 32>& senderKey() const { return senderKey_; }
    std::string inboxHash() const {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& [from, key] : inbox_) entries.push_back({{"fromUid", from}, {"encryptedKey", key}});
        return ostrel::client::inboxHash(entries);
    }
    bool inboxInStep() const { return !syncWanted_ && confirmedHash_ == inboxHash(); }
    bool depositsDone() const {
        for (const auto& [owner, d] : deposits_)
            if (d.sends < kDepositSends) return false;
        return !deposits_.empty();
    }
    // The sender key that `from` deposited for us, opened; nullopt when our
    // copy holds none or it does not open with our key.
    std::optional<std::array<uint8_t, 32>> keyFrom(uint16_t from) const {
        auto it = inbox_.find(from);
        if (it == inbox_.end()) return std::nullopt;
        auto sealed = ostrel::client::base64Decode(it->second);
        std::array<uint8_t, 32> key{};
        if (!sealed || sealed->size() != crypto_box_SEALBYTES + key.size() ||
            crypto_box_seal_open(key.data(), sealed->data(), sealed->size(), client_->ephemeral().publicKey.data(),
                                 client_->ephemeral().secretKey.data()) != 0)
            return std::nullopt;
        return key;
    }
    size_t inboxSize() const { return inbox_.size(); }
    uint64_t inboxVersion() const { return inboxVersion_; }
    int fullSyncs() const { return fullSyncs_; }
    // Full syncs whose keys did not hash to the hash the fragments carried.
    int badSnapshots() const { return badSnapshots_; }

private:
    // A deposit draws no answer, so each is sent this many times, a second
    // apart: all four are lost on a 5 % link about once in 160,000 deposits.
    static constexpr int kDepositSends = 4;
    // Notices remembered to be applied again on top of a full sync's snapshot.
    static constexpr size_t kNoticeMemory = 64;

    struct Deposit {
        std::string sealed;  // the key sealed for the owner, sent as it is every time
        int sends = 0;
        Clock::time_point nextAt{};
    };
    struct Notice {
        bool add = true;
        uint16_t from = 0;
        std::string key;
    };

    // What a client does with its sender key and inbox, once per step:
    //  - deposits its key for every member in its list (sealed for the
    //    member's public key), kDepositSends times a second apart, since a
    //    deposit is never answered;
    //  - applies INBOX_ADD_NOTIFY and INBOX_REMOVE_NOTIFY in version order (a
    //    notice older than its copy is left alone); when a notice leaves the
    //    copy with another hash than the notice's, one was lost or is late,
    //    and it asks for the whole inbox;
    //  - after a full sync takes the snapshot and applies on top the notices
    //    it holds that are newer than the snapshot;
    //  - verifies its copy's hash 300 ms after a change and every 2 s, one
    //    verification outstanding at a time (an answer later than 1.5 s is
    //    not attributed); a mismatch asks for the whole inbox;
    //  - repeats INBOX_FULL_SYNC_REQUEST every 2 s until a full sync arrives.
    void stepInbox(Clock::time_point now) {
        for (const auto& u : list_) {
            const uint16_t owner = u.value("uid", uint16_t{0});
            if (owner == uid() || deposits_.count(owner)) continue;
            auto pk = ostrel::client::base64Decode(u.value("publicKey", std::string()));
            if (!pk || pk->size() != crypto_box_PUBLICKEYBYTES) continue;
            std::vector<uint8_t> sealed(crypto_box_SEALBYTES + senderKey_.size());
            crypto_box_seal(sealed.data(), senderKey_.data(), senderKey_.size(), pk->data());
            deposits_[owner] = Deposit{ostrel::client::base64Encode(sealed), 0, now};
        }
        for (auto& [owner, d] : deposits_) {
            if (d.sends >= kDepositSends || now < d.nextAt) continue;
            client_->sendEncrypted(ptype::SendEncryptedSenderKey,
                                   {{"fromUid", uid()}, {"toUid", owner}, {"encryptedKey", d.sealed}});
            ++d.sends;
            d.nextAt = now + 1s;
        }
        if (syncWanted_ && now >= nextSyncAsk_) {
            client_->sendEncrypted(ptype::InboxFullSyncRequest, {{"uid", uid()}});
            nextSyncAsk_ = now + 2s;
        }
        if (verifying_ && now - verifySentAt_ > 1500ms) verifying_ = false;  // answer lost
        if (!syncWanted_ && !verifying_ && now >= nextVerify_) {
            verifyingHash_ = inboxHash();
            client_->sendEncrypted(ptype::InboxHashVerification,
                                   {{"uid", uid()}, {"clientInboxHash", verifyingHash_}});
            verifying_ = true;
            verifySentAt_ = now;
            nextVerify_ = now + 2s;
        }
    }

    void wantFullSync() {
        if (!syncWanted_) nextSyncAsk_ = {};
        syncWanted_ = true;
    }

    void inboxChanged() { nextVerify_ = std::min(nextVerify_, Clock::now() + 300ms); }

    void applyNotice(const Notice& n) {
        if (n.add) {
            inbox_[n.from] = n.key;
        } else {
            inbox_.erase(n.from);
        }
    }

    void onInboxNotice(const nlohmann::json& j, bool add) {
        const uint64_t version = j.value("newListVersion", uint64_t{0});
        Notice n;
        n.add = add;
        if (add) {
            const auto& entry = j.contains("newEntry") ? j["newEntry"] : nlohmann::json::object();
            n.from = entry.value("fromUid", uint16_t{0});
            n.key = entry.value("encryptedKey", std::string());
        } else {
            n.from = j.value("fromUidToRemove", uint16_t{0});
        }
        notices_[version] = n;
        while (notices_.size() > kNoticeMemory) notices_.erase(notices_.begin());
        if (version <= inboxVersion_) return;
        applyNotice(n);
        inboxVersion_ = version;
        inboxChanged();
        if (inboxHash() != j.value("newListHash", std::string())) wantFullSync();
    }

    void onInboxFragment(const nlohmann::json& j) {
        const int64_t id = j.value("fragmentId", int64_t{-1});
        const uint64_t version = j.value("fullInboxVersion", uint64_t{0});
        if (id == 0) {
            fragments_.clear();
            fragmentsVersion_ = version;
        } else if (version != fragmentsVersion_ || fragments_.empty()) {
            return;  // a fragment of an earlier sync
        }
        fragments_[id] = j.contains("keys") && j["keys"].is_array() ? j["keys"] : nlohmann::json::array();
        if (!j.value("isLast", false)) return;
        for (int64_t k = 0; k <= id; ++k)
            if (!fragments_.count(k)) return;  // a lost one comes again
        std::map<uint16_t, std::string> snapshot;
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& [k, keys] : fragments_) {
            for (const auto& e : keys) {
                snapshot[e.value("fromUid", uint16_t{0})] = e.value("encryptedKey", std::string());
                entries.push_back(e);
            }
        }
        if (ostrel::client::inboxHash(entries) != j.value("fullInboxHash", std::string())) ++badSnapshots_;
        fragments_.clear();
        inbox_ = std::move(snapshot);
        inboxVersion_ = version;
        for (const auto& [v, n] : notices_) {
            if (v <= version) continue;
            applyNotice(n);
            inboxVersion_ = v;
        }
        syncWanted_ = false;
        ++fullSyncs_;
        inboxChanged();
    }

    void onInboxAnswer(bool ok) {
        if (!verifying_) return;
        verifying_ = false;
        if (ok) {
            confirmedHash_ = verifyingHash_;
        } else if (verifyingHash_ == inboxHash()) {
            wantFullSync();
        }
    }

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
                    sendListVerification(Clock::now());
                }
                break;
            }
            case ptype::ListSyncOk:
                synced_ = true;
                verifyingList_ = false;
                break;
            case ptype::ListSyncMismatch:
                // The list changed while it came: a hash check asks for it again.
                synced_ = false;
                verifyingList_ = false;
                client_->sendEncrypted(ptype::PeriodicHashCheck, {{"uid", uid()}, {"clientListHash", hash()}});
                break;
            case ptype::IncrementalUpdate: applyUpdate(p); break;
            case ptype::InboxAddNotify:
            case ptype::InboxRemoveNotify:
                if (auto j = p.json(); j && j->is_object()) onInboxNotice(*j, p.type == ptype::InboxAddNotify);
                break;
            case ptype::InboxSyncFragment:
                if (auto j = p.json(); j && j->is_object()) onInboxFragment(*j);
                break;
            case ptype::InboxHashOk: onInboxAnswer(true); break;
            case ptype::InboxHashMismatch: onInboxAnswer(false); break;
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

    // The answer (LIST_SYNC_OK or LIST_SYNC_MISMATCH) is sent once: without
    // one within a second the verification is sent again. A periodic hash
    // check would not do, since the server does not answer a matching one.
    void sendListVerification(Clock::time_point now) {
        client_->sendEncrypted(ptype::ListSyncHashVerification, {{"uid", uid()}, {"clientListHash", hash()}});
        verifyingList_ = true;
        listVerifySentAt_ = now;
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
    bool verifyingList_ = false;
    Clock::time_point listVerifySentAt_{};
    Clock::time_point nextHeartbeat_{}, nextHashCheck_{}, nextFrame_{};
    uint32_t framesSent_ = 0;
    std::map<uint16_t, std::set<uint32_t>> heard_;
    uint64_t heardTwice_ = 0;
    int staleProbes_ = 0;
    int disconnects_ = 0;

    bool exchangesKeys_ = false;
    std::array<uint8_t, 32> senderKey_{};
    std::map<uint16_t, Deposit> deposits_;   // by inbox owner
    std::map<uint16_t, std::string> inbox_;  // our copy: depositor -> sealed key
    uint64_t inboxVersion_ = 0;
    std::map<uint64_t, Notice> notices_;  // by the version they made
    std::map<int64_t, nlohmann::json> fragments_;
    uint64_t fragmentsVersion_ = 0;
    bool syncWanted_ = false;
    Clock::time_point nextSyncAsk_{}, nextVerify_{}, verifySentAt_{};
    bool verifying_ = false;
    std::string verifyingHash_, confirmedHash_;
    int fullSyncs_ = 0;
    int badSnapshots_ = 0;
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

    // Steps every member (silently) until each has made all its deposits and
    // holds a copy of its inbox that the server confirmed, with the sender key
    // of every other member in it (opened with its own key), or the bound
    // passes.
    ::testing::AssertionResult convergeInboxes(std::chrono::milliseconds bound) {
        auto holdsEveryKey = [this](const Member& owner) {
            for (auto& m : members_) {
                if (m.get() == &owner) continue;
                if (owner.keyFrom(m->uid()) != m->senderKey()) return false;
            }
            return owner.inboxSize() == members_.size() - 1;
        };
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            run(200ms, {});
            bool done = true;
            for (auto& m : members_) done = done && m->depositsDone() && m->inboxInStep() && holdsEveryKey(*m);
            if (done) return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure() << "inboxes did not converge:";
        for (auto& m : members_)
            failure << "\n  " << m->name() << " uid " << m->uid() << " deposits done " << m->depositsDone()
                    << " in step " << m->inboxInStep() << " holds " << m->inboxSize() << " keys, every one "
                    << holdsEveryKey(*m) << ", version " << m->inboxVersion() << ", full syncs " << m->fullSyncs();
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

// Members of a room deposit their sender keys for each other over the mobile
// link and keep their inboxes as a client does (Member::stepInbox): notices,
// hash verification, full syncs on a mismatch. Every inbox ends up holding
// every other member's key, the server confirms every member's copy, no full
// sync carries keys that do not match its own hash, and no reliable send
// (notice or fragment) is given up. Then one member leaves: its key goes out
// of every other inbox (a removal notice to each owner) and the copies
// converge again.
TEST_F(ImpairE2E, SenderKeyInboxesConvergeOnAMobileLink) {
    startServer();
    ImpairRelay link(port_, 20261218, "loss=0.05,delay=50,jitter=20,reorder=0.01,duplicate=0.01");
    constexpr int kMembers = 6;
    for (int i = 0; i < kMembers; ++i) {
        members_.push_back(std::make_unique<Member>(link.port(), "k" + std::to_string(i)));
        members_.back()->exchangeSenderKeys();
        ASSERT_TRUE(members_.back()->join("keys")) << members_.back()->name() << " (seed " << link.seed() << ")";
        run(100ms, {});
    }
    ASSERT_TRUE(converge(30s)) << "seed " << link.seed();
    ASSERT_TRUE(convergeInboxes(30s)) << "seed " << link.seed();
    // Read before anyone leaves: a send to a member that has left ends given up too.
    EXPECT_EQ(metric("ostrel_reliable_sends_given_up_total"), 0);

    std::unique_ptr<Member> leaver = std::move(members_.back());
    members_.pop_back();
    leaver->leave();
    ASSERT_TRUE(server_.waitForMetric(
        metricsPort_, "ostrel_clients", [](double v) { return v == kMembers - 1; }, 10s));
    EXPECT_TRUE(converge(30s)) << "seed " << link.seed();
    EXPECT_TRUE(convergeInboxes(30s)) << "after " << leaver->name() << " left; seed " << link.seed();

    int fullSyncs = 0;
    for (auto& m : members_) {
        EXPECT_EQ(m->badSnapshots(), 0) << m->name();
        EXPECT_EQ(m->staleProbes() + m->disconnects(), 0) << m->name();
        fullSyncs += m->fullSyncs();
    }
    const auto stats = link.stats();
    EXPECT_GT(stats["down"].value("lost", 0), 0) << "the link lost nothing: the check proved nothing";
    EXPECT_EQ(metric("ostrel_suspensions_total"), 0);
    EXPECT_EQ(metric("ostrel_clients"), kMembers - 1);
    // Notices that the link reorders or loses leave copies behind; the jitter
    // alone reorders many of the twenty notices a member gets within 3 s.
    EXPECT_GT(fullSyncs, 0) << "no copy needed a full sync: the repair went untried; " << stats.dump();
}

// The load generator through a link that loses 5 % each way with 50 +- 20 ms
// of delay: every join completes (it repeats unanswered join steps and
// acknowledges repeated reliable packets), the reliable sends of the joins
// all end acknowledged while its clients are still there, and the audio loss
// it reports is the link's: 1 - (1 - up) (1 - down) from the relay's counts.
TEST_F(ImpairE2E, TheLoadGeneratorJoinsAndMeasuresThroughALossyLink) {
    startServer();
    // Each client's upstream keeps the client's own address, as without the
    // relay, so the eight do not share one rate-limit window.
    ImpairRelay link(port_, 20261219, "loss=0.05,delay=50,jitter=20", {"--upstream-address", "client"});
    auto identity = TestClient("127.0.0.1", port_).fetchIdentity();
    ASSERT_TRUE(identity);
    constexpr int kClients = 8;
    const std::pair<std::string, std::string> options[] = {
        {"--server", "127.0.0.1:" + std::to_string(link.port())},
        {"--rooms", "1"},
        {"--clients-per-room", std::to_string(kClients)},
        {"--fps", "25"},
        {"--warmup", "1"},
        {"--duration", "8"},
        {"--drain", "0.5"},
        {"--join-retry", "0.5"},
        {"--join-timeout", "20"},
        {"--bind-base", "127.0.3.1"},
        {"--name-prefix", "lossy"},
        {"--identity", ostrel::client::base64Encode(*identity)},
    };
    std::vector<std::string> args = {OSTREL_LOADGEN_BIN, "--json"};
    for (const auto& [option, value] : options) {
        args.push_back(option);
        args.push_back(value);
    }
    ToolProcess loadgen(args, server_.dir() / "loadgen-stderr.txt");
    auto describe = [&] {
        return "seed " + std::to_string(link.seed()) + "; load generator's output:\n" + loadgen.output() +
               ostrel::e2e::readTextFile(server_.dir() / "loadgen-stderr.txt");
    };

    // Every client admitted; then, 5 s on (the joins' list synchronisations
    // and updates started within about a second, and an ACK the link lost
    // draws a repeat 3 s later), no reliable send may be left in flight while
    // the clients are still there: one would be a repeat left unacknowledged.
    ASSERT_TRUE(server_.waitForMetric(
        metricsPort_, "ostrel_clients", [](double v) { return v == kClients; }, 25s))
        << describe();
    std::this_thread::sleep_for(5s);
    bool sendsSettled = false;
    while (!sendsSettled && loadgen.running() && metric("ostrel_clients") == kClients) {
        sendsSettled = metric("ostrel_reliable_sends_in_flight") == 0;
        if (sendsSettled) {
            // Read now: when the clients leave, the notices of their leaving
            // to each other find no recipient and end given up.
            EXPECT_EQ(metric("ostrel_reliable_sends_given_up_total"), 0);
            EXPECT_EQ(metric("ostrel_suspensions_total"), 0);
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(sendsSettled) << "a reliable send was still in flight when the clients left; " << describe();
    ASSERT_EQ(loadgen.wait(30s), 0) << describe();

    const std::string& out = loadgen.output();
    const size_t lineStart = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    auto report =
        nlohmann::json::parse(out.substr(lineStart == std::string::npos ? 0 : lineStart + 1), nullptr, false);
    ASSERT_TRUE(report.is_object()) << describe();
    EXPECT_EQ(report.value("joined", 0), kClients) << describe();
    EXPECT_EQ(report.value("join_failed", -1), 0) << describe();
    EXPECT_EQ(report.value("stale_probes", -1), 0) << describe();

    const auto stats = link.stats();
    auto lostShare = [&](const char* dir) {
        const double received = stats[dir].value("received", 0.0);
        return received > 0 ? stats[dir].value("lost", 0.0) / received : 1.0;
    };
    const double expected = 1 - (1 - lostShare("up")) * (1 - lostShare("down"));
    // About 11,000 copies of 1,600 frames expected: one standard deviation of
    // the measured loss is about 0.6 points (a frame lost on the way up loses
    // all seven of its copies).
    EXPECT_GT(report.value("copies_expected", 0), 8000) << describe();
    EXPECT_NEAR(report.value("loss_pct", -100.0) / 100, expected, 0.03) << stats.dump() << "\n" << describe();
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
    // A struggle leaves no memory behind beyond allocator slack. Not under
    // AddressSanitizer: it keeps freed memory in quarantine (up to 256 MiB) on
    // purpose, so the server's VmRSS grows with everything it frees.
    if (!kAddressSanitizer) {
        EXPECT_LT(serverRssKiB() - rssBefore, 8 * 1024) << "VmRSS before " << rssBefore << " KiB";
    }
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
