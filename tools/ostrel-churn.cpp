// ostrel-churn: membership and control churn against a running server, with
// audio latency probes, for long soak runs.
//
//   ostrel-churn --server HOST:PORT --duration T [--seed S] [--rate 4]
//                [--rooms 8] [--max-members 60] [--interval 60]
//                [--ctl PATH --control-socket PATH] [--probes 2] [--json]
//
// Churn: --rate times a second a seeded generator picks one action, by weight
// (--weights changes them):
//
//   join        a new member joins one of --rooms password rooms with the room
//               password and, half the time when the tool holds one, a share
//               token issued earlier for that room (a valid token admits without
//               the password check); full join up to LIST_SYNC_OK
//   leave       a member sends DISCONNECT
//   vanish      a member closes its socket without a word (the server's client
//               time-out removes it)
//   admin-kick  the member the tool believes to be the room's admin sends
//               ROOM_MANAGEMENT "kick" for another member
//   ctl-kick    `ostrel-ctl --socket PATH kick UID` (only with --ctl)
//   token       SHARE_TOKEN_REQUEST; the tokens received are used by later joins
//   deposit     SEND_ENCRYPTED_SENDER_KEY from a member into the inbox of another
//               member of its room (or its own)
//   call        PHONE_CALL, and PHONE_CALL_END for an earlier call
//   close       every member of one room sends DISCONNECT: the conversation
//               ends, and the server deletes the room with its tokens and
//               inboxes within about 10 s (the tool joins nobody to it for 12 s)
//
// Members acknowledge every reliable packet, answer a repeated list
// synchronisation with their list hash, send a HEARTBEAT after 10 s of silence,
// follow their own role from the member-list updates, and count what reaches
// them (ACKs, tokens, inbox and call notices, kick notices). A kicked member is
// dropped when its kick notice (INVALID_PASSWORD) arrives; one that has none
// after 3 s leaves with DISCONNECT.
//
// Probes: --probes members in a room of their own, on a thread of their own,
// send AUDIO at --probe-fps with a CLOCK_MONOTONIC send stamp in each frame and
// time every copy that reaches the others: the one-way latency of the relay,
// client scheduling included, on this machine's clock.
//
// Every --interval seconds a JSON line with that interval's action counts and
// the probes' latency quantiles; at the end a line with the totals ("final":
// true). Counts: "*_sent" are requests made, the others what came back.
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/test_client.h"
#include "tools/support/cli.h"
#include "tools/support/member_join.h"
#include "tools/support/options.h"

extern char** environ;

namespace {

using namespace ostrel::client;
using ostrel::tools::monoNs;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// How long a member's client waits for any one answer.
constexpr std::chrono::milliseconds kMemberTimeout{10000};

// A member's client on the source address ip (then moved on to the next one):
// acknowledges reliable packets and repeats its requests like a real client.
TestClient::Options memberOptions(uint32_t& ip) {
    TestClient::Options co;
    co.bindHost = ostrel::tools::addressText(ip);
    ip = ostrel::tools::nextSourceAddress(ip);
    co.autoAck = true;
    co.repeat = std::chrono::milliseconds(500);
    co.timeout = kMemberTimeout;
    return co;
}

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

constexpr int kRoleAdmin = 2;
constexpr uint64_t kHeartbeatAfterNs = 10'000'000'000ull;
constexpr uint64_t kKickNoticeWaitNs = 3'000'000'000ull;
constexpr size_t kTokensPerRoom = 8;
constexpr uint64_t kClosedQuietNs = 12'000'000'000ull;

// The actions, in the order of their weights.
enum class Action { Join, Leave, Vanish, AdminKick, CtlKick, Token, Deposit, Call, Close };
constexpr std::array<const char*, 9> kActions{"join",  "leave",   "vanish", "admin-kick", "ctl-kick",
                                              "token", "deposit", "call",   "close"};

struct Options {
    ostrel::tools::HostPort server;
    double duration = 60;
    int seed = 1;
    double rate = 4;
    int rooms = 8;
    int maxMembers = 60;
    double interval = 60;
    std::string roomPassword = "soak";
    std::string ctl;
    std::string controlSocket;
    int probes = 2;
    double probeFps = 50;
    int probePayload = 100;
    std::string base = "127.60.0.1";
    std::string probeBase = "127.59.0.1";
    std::string weightsText;
    std::array<int, kActions.size()> weights{30, 12, 3, 6, 6, 10, 20, 10, 1};
    bool json = false;
};

// "name=W,..." over the default weights; false for an unknown name or a bad weight.
bool parseWeights(const std::string& text, std::array<int, kActions.size()>& weights) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        const auto it = std::find_if(kActions.begin(), kActions.end(),
                                     [&](const char* n) { return item.compare(0, eq, n) == 0 && n[eq] == '\0'; });
        char* stop = nullptr;
        const long w = std::strtol(item.c_str() + eq + 1, &stop, 10);
        if (it == kActions.end() || eq + 1 == item.size() || *stop != '\0' || w < 0 || w > 1000) return false;
        weights[static_cast<size_t>(it - kActions.begin())] = static_cast<int>(w);
        at = end + 1;
    }
    int total = 0;
    for (int w : weights) total += w;
    return total > 0;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    const ostrel::tools::Option table[] = {
        {"server", &o.server, "HOST:PORT", "server address (required)"},
        {"duration", &o.duration, "T", "seconds of churn (default 60)"},
        {"seed", &o.seed, "S", "seed of the action generator (default 1)"},
        {"rate", &o.rate, "R", "actions per second (default 4)"},
        {"rooms", &o.rooms, "N", "churn rooms (default 8)"},
        {"max-members", &o.maxMembers, "N", "members at most in all churn rooms together (default 60)"},
        {"interval", &o.interval, "T", "seconds between report lines (default 60)"},
        {"room-password", &o.roomPassword, "TEXT", "password of the churn rooms (default soak)"},
        {"ctl", &o.ctl, "PATH", "ostrel-ctl binary; enables kicks through the control socket"},
        {"control-socket", &o.controlSocket, "PATH", "the server's control socket (with --ctl)"},
        {"probes", &o.probes, "N", "latency probe members, 0 for none (default 2)"},
        {"probe-fps", &o.probeFps, "R", "frames per second of each probe (default 50)"},
        {"probe-payload", &o.probePayload, "P", "audio bytes per probe frame, at least 16 (default 100)"},
        {"base", &o.base, "IP", "address of the first churn member, one more for each (default 127.60.0.1)"},
        {"probe-base", &o.probeBase, "IP", "address of the first probe (default 127.59.0.1)"},
        {"weights", &o.weightsText, "LIST",
         "action weights over the defaults, e.g. token=0,call=5 (join=30 leave=12 vanish=3 admin-kick=6 "
         "ctl-kick=6 token=10 deposit=20 call=10 close=1)"},
        {"json", &o.json, "", "print only the JSON lines on stdout"},
    };
    ostrel::tools::parseOptions("ostrel-churn", argc, argv, table);
    if (o.server.port == 0 || !(o.duration > 0) || !(o.rate > 0) || o.rate > 1000 || o.rooms < 1 || o.rooms > 1000 ||
        o.maxMembers < 2 || !(o.interval > 0) || o.probes < 0 || o.probes > 16 ||
        (o.probes > 0 && (o.probes < 2 || !(o.probeFps > 0) || o.probeFps > 1000)) || o.probePayload < 16 ||
        o.probePayload > 1000 || (o.ctl.empty() != o.controlSocket.empty()) ||
        !parseWeights(o.weightsText, o.weights)) {
        ostrel::tools::badOptions("ostrel-churn", table,
                                  "--server is required; --ctl and --control-socket go together; a value is out "
                                  "of range (--probes is 0 or 2..16)");
    }
    return o;
}

// Text from the server (a refusal's reason) with its control characters shown as '?'.
std::string printable(std::string text) {
    for (char& ch : text) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    }
    return text;
}

// ---- counts ---------------------------------------------------------------------------

// One set of counters; the report prints them in this order.
struct Counts {
    uint64_t joins = 0, joinFailures = 0, tokenJoins = 0;
    uint64_t leaves = 0, vanishes = 0, roomCloses = 0;
    uint64_t adminKicksSent = 0, ctlKicksSent = 0, ctlKickFailures = 0, kickNotices = 0, kicksUnnoticed = 0;
    uint64_t tokensSent = 0, tokensReceived = 0;
    uint64_t depositsSent = 0, inboxAddNotices = 0, inboxRemoveNotices = 0;
    uint64_t callsSent = 0, callEndsSent = 0, callNotices = 0;
    uint64_t acks = 0, forcedOut = 0, staleProbes = 0, listResyncs = 0;

    std::string jsonFields() const {
        char b[1024];
        std::snprintf(
            b, sizeof b,
            "\"joins\":%" PRIu64 ",\"join_failures\":%" PRIu64 ",\"token_joins\":%" PRIu64 ",\"leaves\":%" PRIu64
            ",\"vanishes\":%" PRIu64 ",\"room_closes\":%" PRIu64 ",\"admin_kicks_sent\":%" PRIu64
            ",\"ctl_kicks_sent\":%" PRIu64 ",\"ctl_kick_failures\":%" PRIu64 ",\"kick_notices\":%" PRIu64
            ",\"kicks_unnoticed\":%" PRIu64 ",\"tokens_sent\":%" PRIu64 ",\"tokens_received\":%" PRIu64
            ",\"deposits_sent\":%" PRIu64 ",\"inbox_add_notices\":%" PRIu64 ",\"inbox_remove_notices\":%" PRIu64
            ",\"calls_sent\":%" PRIu64 ",\"call_ends_sent\":%" PRIu64 ",\"call_notices\":%" PRIu64
            ",\"acks\":%" PRIu64 ",\"forced_out\":%" PRIu64 ",\"stale_probes\":%" PRIu64
            ",\"list_resyncs\":%" PRIu64,
            joins, joinFailures, tokenJoins, leaves, vanishes, roomCloses, adminKicksSent, ctlKicksSent,
            ctlKickFailures, kickNotices, kicksUnnoticed, tokensSent, tokensReceived, depositsSent, inboxAddNotices,
            inboxRemoveNotices, callsSent, callEndsSent, callNotices, acks, forcedOut, staleProbes, listResyncs);
        return b;
    }
    void add(const Counts& o) {
        joins += o.joins, joinFailures += o.joinFailures, tokenJoins += o.tokenJoins;
        leaves += o.leaves, vanishes += o.vanishes, roomCloses += o.roomCloses;
        adminKicksSent += o.adminKicksSent, ctlKicksSent += o.ctlKicksSent, ctlKickFailures += o.ctlKickFailures;
        kickNotices += o.kickNotices, kicksUnnoticed += o.kicksUnnoticed;
        tokensSent += o.tokensSent, tokensReceived += o.tokensReceived;
        depositsSent += o.depositsSent, inboxAddNotices += o.inboxAddNotices;
        inboxRemoveNotices += o.inboxRemoveNotices;
        callsSent += o.callsSent, callEndsSent += o.callEndsSent, callNotices += o.callNotices;
        acks += o.acks, forcedOut += o.forcedOut, staleProbes += o.staleProbes, listResyncs += o.listResyncs;
    }
};

// ---- probes ---------------------------------------------------------------------------

// Latencies of the probes' copies since the last take(), and the frames sent.
struct ProbeStats {
    std::mutex mu;
    std::vector<double> latUs;
    uint64_t sent = 0;
    uint64_t received = 0;

    struct Taken {
        std::vector<double> latUs;
        uint64_t sent = 0;
        uint64_t received = 0;
    };
    Taken take() {
        std::lock_guard<std::mutex> lock(mu);
        Taken t{std::move(latUs), sent, received};
        latUs.clear();
        sent = received = 0;
        return t;
    }
};

void putU64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The probes join their room, then send stamped AUDIO on an absolute schedule
// and time the copies that reach them until stop is set.
void runProbes(const Options& opt, std::vector<std::unique_ptr<TestClient>>& probes, ProbeStats& stats,
               const std::atomic<bool>& stop) {
    const uint64_t periodNs = static_cast<uint64_t>(1e9 / opt.probeFps);
    const uint64_t t0 = monoNs();
    std::vector<uint64_t> sentCount(probes.size(), 0);
    std::vector<uint8_t> frame(3 + static_cast<size_t>(opt.probePayload), 0);
    frame[0] = ptype::Audio;
    std::vector<pollfd> fds(probes.size());
    for (size_t i = 0; i < probes.size(); ++i) fds[i] = pollfd{probes[i]->socket().fd(), POLLIN, 0};
    std::vector<double> batch;
    while (!stop.load() && !gStop) {
        const uint64_t now = monoNs();
        uint64_t sentNow = 0;
        for (size_t i = 0; i < probes.size(); ++i) {
            const uint64_t due = (now - t0) / periodNs + 1;
            while (sentCount[i] < due) {
                putU64(&frame[3], monoNs());
                probes[i]->sendInner(frame);
                ++sentCount[i];
                ++sentNow;
            }
        }
        const uint64_t next = t0 + (*std::min_element(sentCount.begin(), sentCount.end())) * periodNs;
        const uint64_t after = monoNs();
        const int waitMs = next > after ? static_cast<int>((next - after + 999'999) / 1'000'000) : 0;
        ::poll(fds.data(), fds.size(), std::max(waitMs, 0));
        batch.clear();
        for (auto& p : probes) {
            while (auto pkt = p->recvPacket(std::chrono::milliseconds(0))) {
                if (!pkt->encrypted || pkt->decryptFailed || pkt->type != ptype::Audio) continue;
                if (pkt->payload.size() < 2 + 8) continue;
                const uint64_t stamp = getU64(&pkt->payload[2]);
                const uint64_t at = monoNs();
                if (stamp <= at) batch.push_back(static_cast<double>(at - stamp) / 1e3);
            }
        }
        if (sentNow > 0 || !batch.empty()) {
            std::lock_guard<std::mutex> lock(stats.mu);
            stats.sent += sentNow;
            stats.received += batch.size();
            stats.latUs.insert(stats.latUs.end(), batch.begin(), batch.end());
        }
    }
}

// ---- churn members ----------------------------------------------------------------------

struct Member {
    std::unique_ptr<TestClient> c;
    int room = 0;
    std::string name;
    int role = 0;
    uint64_t lastSendNs = 0;
    uint64_t kickDeadlineNs = 0;  // non-zero: kicked, waiting for the notice
    bool gone = false;            // removed by the server or by us: dropped after this pass
    json list = json::array();    // member list of a repeated synchronisation
};

class Churn {
public:
    explicit Churn(const Options& opt) : opt_(opt), rng_(static_cast<uint32_t>(opt.seed)) {
        nextIp_ = ostrel::tools::parseAddress(opt.base);
        tokens_.resize(static_cast<size_t>(opt.rooms));
        quietUntil_.resize(static_cast<size_t>(opt.rooms), 0);
    }

    bool validBase() const { return nextIp_ != 0; }
    Counts& counts() { return interval_; }
    size_t members() const { return members_.size(); }

    // One action chosen by weight.
    void act() {
        int total = 0;
        for (int w : opt_.weights) total += w;
        int pick = std::uniform_int_distribution<int>(0, total - 1)(rng_);
        auto a = Action::Join;
        for (size_t i = 0; i < kActions.size(); ++i) {
            if (pick < opt_.weights[i]) {
                a = static_cast<Action>(i);
                break;
            }
            pick -= opt_.weights[i];
        }
        // Too few members to act on: join; too many: someone leaves.
        if (liveCount() < 2) a = Action::Join;
        if (a == Action::Join && liveCount() >= static_cast<size_t>(opt_.maxMembers)) a = Action::Leave;
        if (a == Action::CtlKick && opt_.ctl.empty()) a = Action::AdminKick;
        switch (a) {
            case Action::Join: join(); break;
            case Action::Leave: leave(false); break;
            case Action::Vanish: leave(true); break;
            case Action::AdminKick: adminKick(); break;
            case Action::CtlKick: ctlKick(); break;
            case Action::Token: requestToken(); break;
            case Action::Deposit: deposit(); break;
            case Action::Call: call(); break;
            case Action::Close: close(); break;
        }
    }

    // Reads what reached the members, for at most waitMs.
    void pump(int waitMs) {
        std::vector<pollfd> fds;
        fds.reserve(members_.size());
        bool queued = false;
        for (const auto& m : members_) {
            fds.push_back(pollfd{m->c->socket().fd(), POLLIN, 0});
            queued = queued || m->c->queued() > 0;
        }
        ::poll(fds.data(), fds.size(), queued ? 0 : waitMs);
        for (size_t i = 0; i < members_.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0 && members_[i]->c->queued() == 0) continue;
            while (auto p = members_[i]->c->recvPacket(std::chrono::milliseconds(0))) handle(*members_[i], *p);
        }
        housekeeping();
    }

    // Everyone still here leaves.
    void leaveAll() {
        for (auto& m : members_) m->c->sendEncryptedRaw(ptype::Disconnect);
        members_.clear();
    }

private:
    size_t liveCount() const {
        return static_cast<size_t>(std::count_if(members_.begin(), members_.end(),
                                                 [](const auto& m) { return !m->gone && m->kickDeadlineNs == 0; }));
    }
    std::vector<Member*> live(int room = -1) {
        std::vector<Member*> out;
        for (auto& m : members_) {
            if (!m->gone && m->kickDeadlineNs == 0 && (room < 0 || m->room == room)) out.push_back(m.get());
        }
        return out;
    }
    Member* anyLive(int room = -1) {
        auto l = live(room);
        if (l.empty()) return nullptr;
        return l[std::uniform_int_distribution<size_t>(0, l.size() - 1)(rng_)];
    }
    std::string roomName(int room) const { return "soak-churn-" + std::to_string(room); }
    bool send(Member& m, uint8_t type, const ojson& payload) {
        m.lastSendNs = monoNs();
        return m.c->sendEncrypted(type, payload);
    }

    void join() {
        const int room = std::uniform_int_distribution<int>(0, opt_.rooms - 1)(rng_);
        // A room closed a moment ago stays empty until the server has deleted it.
        if (monoNs() < quietUntil_[static_cast<size_t>(room)]) return;
        auto m = std::make_unique<Member>();
        m->c = std::make_unique<TestClient>(opt_.server.host, opt_.server.port, memberOptions(nextIp_));
        m->room = room;
        m->name = "churn-" + std::to_string(serial_++);
        ostrel::tools::JoinParams params{m->name, roomName(room), opt_.roomPassword, "", kMemberTimeout};
        auto& roomTokens = tokens_[static_cast<size_t>(room)];
        const bool byToken = !roomTokens.empty() && std::bernoulli_distribution(0.5)(rng_);
        if (byToken) {
            // The password goes along: a token of a room deleted since (it was
            // empty for a while) no longer admits, and the password then decides.
            params.token = roomTokens[std::uniform_int_distribution<size_t>(0, roomTokens.size() - 1)(rng_)];
        }
        // The first member of an empty room becomes its admin.
        const bool first = live(room).empty();
        const auto j = ostrel::tools::joinTimed(*m->c, params);
        if (!j.listed) {
            ++interval_.joinFailures;
            std::fprintf(stderr, "ostrel-churn: %s: %s\n", m->name.c_str(), printable(j.error).c_str());
            if (j.accepted) m->c->sendEncryptedRaw(ptype::Disconnect);
            return;
        }
        ++interval_.joins;
        if (byToken) ++interval_.tokenJoins;
        m->role = first ? kRoleAdmin : 0;
        m->lastSendNs = monoNs();
        members_.push_back(std::move(m));
    }

    void leave(bool vanish) {
        Member* m = anyLive();
        if (m == nullptr) return;
        if (vanish) {
            ++interval_.vanishes;
        } else {
            m->c->sendEncryptedRaw(ptype::Disconnect);
            ++interval_.leaves;
        }
        drop(m);
    }

    void adminKick() {
        Member* target = anyLive();
        if (target == nullptr) return;
        Member* admin = nullptr;
        for (Member* m : live(target->room)) {
            if (m != target && m->role == kRoleAdmin) admin = m;
        }
        if (admin == nullptr) return;
        send(*admin, ptype::RoomManagement,
             {{"transactionId", randomUuid()}, {"action", "kick"}, {"targetUid", target->c->uid()}});
        ++interval_.adminKicksSent;
        target->kickDeadlineNs = monoNs() + kKickNoticeWaitNs;
    }

    // ostrel-ctl kick UID, waited for at most 5 s.
    void ctlKick() {
        Member* target = anyLive();
        if (target == nullptr) return;
        const std::string uid = std::to_string(target->c->uid());
        std::vector<std::string> args{opt_.ctl, "--socket", opt_.controlSocket, "kick", uid, "soak churn"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, opt_.ctl.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ++interval_.ctlKicksSent;
        bool ok = false;
        if (rc == 0) {
            const uint64_t deadline = monoNs() + 5'000'000'000ull;
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && monoNs() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (done == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            ok = done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!ok) ++interval_.ctlKickFailures;
        target->kickDeadlineNs = monoNs() + kKickNoticeWaitNs;
    }

    void requestToken() {
        Member* m = anyLive();
        if (m == nullptr) return;
        send(*m, ptype::ShareTokenRequest,
             {{"uid", m->c->uid()}, {"roomName", roomName(m->room)}, {"transactionId", randomUuid()}});
        ++interval_.tokensSent;
    }

    void deposit() {
        Member* from = anyLive();
        if (from == nullptr) return;
        Member* to = anyLive(from->room);
        std::array<uint8_t, 48> key{};
        randombytes_buf(key.data(), key.size());
        send(*from, ptype::SendEncryptedSenderKey,
             {{"fromUid", from->c->uid()}, {"toUid", to->c->uid()}, {"encryptedKey", base64Encode(key)}});
        ++interval_.depositsSent;
    }

    void call() {
        Member* m = anyLive();
        if (m == nullptr) return;
        // Every other call of a member ends the one before.
        const bool end = std::bernoulli_distribution(0.5)(rng_);
        send(*m, end ? ptype::PhoneCallEnd : ptype::PhoneCall,
             {{"transactionId", randomUuid()}, {"username", m->name}});
        ++(end ? interval_.callEndsSent : interval_.callsSent);
    }

    void close() {
        Member* any = anyLive();
        if (any == nullptr) return;
        const int room = any->room;
        for (Member* m : live(room)) {
            m->c->sendEncryptedRaw(ptype::Disconnect);
            ++interval_.leaves;
            drop(m);
        }
        ++interval_.roomCloses;
        // The room's tokens go with it; no join for long enough that the
        // server's empty-room check (every 5 s, 5 s of emptiness) deletes it.
        tokens_[static_cast<size_t>(room)].clear();
        quietUntil_[static_cast<size_t>(room)] = monoNs() + kClosedQuietNs;
    }

    void handle(Member& m, const Packet& p) {
        if (!p.encrypted) {
            if (p.type == ptype::StaleProbe) {
                ++interval_.staleProbes;
                gone(&m);
            } else if (p.type == ptype::ForceDisconnect) {
                ++interval_.forcedOut;
                gone(&m);
            }
            return;
        }
        if (p.decryptFailed || !p.accepted) return;
        switch (p.type) {
            case ptype::Ack: ++interval_.acks; return;
            case ptype::ShareTokenResponse: {
                auto j = p.json();
                if (!j || !j->is_object() || !(*j)["token"].is_string()) return;
                ++interval_.tokensReceived;
                auto& list = tokens_[static_cast<size_t>(m.room)];
                if (list.size() >= kTokensPerRoom) list.erase(list.begin());
                list.push_back((*j)["token"].get<std::string>());
                return;
            }
            case ptype::InboxAddNotify: ++interval_.inboxAddNotices; return;
            case ptype::InboxRemoveNotify: ++interval_.inboxRemoveNotices; return;
            case ptype::PhoneCallNotify:
            case ptype::PhoneCallEndNotify: ++interval_.callNotices; return;
            case ptype::InvalidPassword:
            case ptype::ForceDisconnect:
                ++(p.type == ptype::InvalidPassword ? interval_.kickNotices : interval_.forcedOut);
                gone(&m);
                return;
            case ptype::IncrementalUpdate: {
                auto j = p.json();
                if (!j || !j->is_object() || j->value("event", -1) != 2) return;
                const auto& u = (*j)["user"];
                if (u.is_object() && u.value("uid", -1) == m.c->uid()) m.role = u.value("role", 0);
                return;
            }
            case ptype::ListSyncFragment: {
                auto j = p.json();
                if (!j || !j->is_object()) return;
                if (j->value("fragmentId", -1) == 0) m.list = json::array();
                if (auto users = j->find("users"); users != j->end() && users->is_array()) {
                    for (const auto& u : *users) m.list.push_back(u);
                }
                if (j->value("isLast", false)) {
                    for (const auto& u : m.list) {
                        if (u.is_object() && u.value("uid", -1) == m.c->uid()) m.role = u.value("role", 0);
                    }
                    ++interval_.listResyncs;
                    send(m, ptype::ListSyncHashVerification,
                         {{"uid", m.c->uid()}, {"clientListHash", listHash(m.list)}});
                }
                return;
            }
            case ptype::ListSyncMismatch:
                send(m, ptype::PeriodicHashCheck, {{"uid", m.c->uid()}, {"clientListHash", "0"}});
                return;
            default: return;
        }
    }

    // Heartbeats, and kicked members whose notice never came.
    void housekeeping() {
        const uint64_t now = monoNs();
        for (auto& m : members_) {
            if (m->gone) continue;
            if (m->kickDeadlineNs != 0 && now >= m->kickDeadlineNs) {
                ++interval_.kicksUnnoticed;
                m->c->sendEncryptedRaw(ptype::Disconnect);
                gone(m.get());
            } else if (now - m->lastSendNs >= kHeartbeatAfterNs) {
                m->c->sendEncryptedRaw(ptype::Heartbeat);
                m->lastSendNs = now;
            }
        }
        sweep();
    }

    // A member removed by the server or by us: taken out after the current pass.
    static void gone(Member* m) { m->gone = true; }
    static void drop(Member* m) { gone(m); }
    void sweep() {
        members_.erase(std::remove_if(members_.begin(), members_.end(), [](const auto& m) { return m->gone; }),
                       members_.end());
    }

    const Options& opt_;
    std::mt19937 rng_;
    uint32_t nextIp_ = 0;
    uint64_t serial_ = 0;
    std::vector<std::unique_ptr<Member>> members_;
    std::vector<std::vector<std::string>> tokens_;  // share tokens received, per room
    std::vector<uint64_t> quietUntil_;              // per room: no joins before (closed)
    Counts interval_;
};

// ---- report -----------------------------------------------------------------------------

// Each probe frame is relayed to the other probes: copies expected = frames x (probes - 1).
std::string probeFields(const ProbeStats::Taken& t, int probes) {
    char b[256];
    const double expected = static_cast<double>(t.sent) * std::max(probes - 1, 1);
    const double ratio = expected == 0 ? 0 : 100.0 * static_cast<double>(t.received) / expected;
    std::snprintf(b, sizeof b,
                  "\"probe_sent\":%" PRIu64 ",\"probe_copies\":%" PRIu64
                  ",\"probe_p50_us\":%.0f,\"probe_p99_us\":%.0f,\"probe_max_us\":%.0f,\"probe_copy_ratio_pct\":%.2f",
                  t.sent, t.received, ostrel::tools::quantile(t.latUs, 0.50), ostrel::tools::quantile(t.latUs, 0.99),
                  t.latUs.empty() ? 0.0 : *std::max_element(t.latUs.begin(), t.latUs.end()), ratio);
    return b;
}

int run(const Options& opt) {
    if (sodium_init() < 0) return 1;
    ostrel::tools::onStopSignals(onSignal);
    Churn churn(opt);
    uint32_t probeIp = ostrel::tools::parseAddress(opt.probeBase);
    if (!churn.validBase() || probeIp == 0) {
        std::fprintf(stderr, "ostrel-churn: bad --base or --probe-base\n");
        return 2;
    }

    // The probes join first, in a room of their own.
    std::vector<std::unique_ptr<TestClient>> probes;
    for (int i = 0; i < opt.probes; ++i) {
        probes.push_back(std::make_unique<TestClient>(opt.server.host, opt.server.port, memberOptions(probeIp)));
        const auto j = ostrel::tools::joinTimed(
            *probes.back(),
            ostrel::tools::JoinParams{"probe-" + std::to_string(i), "soak-probe", "", "", kMemberTimeout});
        if (!j.listed) {
            std::fprintf(stderr, "ostrel-churn: probe %d could not join: %s\n", i, j.error.c_str());
            return 1;
        }
    }
    ProbeStats probeStats;
    std::atomic<bool> probeStop{false};
    std::thread probeThread;
    if (!probes.empty()) probeThread = std::thread([&] { runProbes(opt, probes, probeStats, probeStop); });

    Counts total;
    ProbeStats::Taken probeTotal;
    const uint64_t t0 = monoNs();
    const uint64_t tEnd = t0 + static_cast<uint64_t>(opt.duration * 1e9);
    const uint64_t actNs = static_cast<uint64_t>(1e9 / opt.rate);
    const uint64_t intervalNs = static_cast<uint64_t>(opt.interval * 1e9);
    uint64_t actions = 0;  // slots of the schedule used or skipped
    uint64_t skipped = 0;  // slots skipped because the tool fell behind
    uint64_t nextReport = t0 + intervalNs;
    int index = 0;
    uint64_t lastReport = t0;
    auto report = [&](uint64_t now, bool final) {
        const bool line = !final || now - lastReport > 1'000'000'000ull;
        lastReport = now;
        auto taken = probeStats.take();
        Counts& c = churn.counts();
        probeTotal.sent += taken.sent;
        probeTotal.received += taken.received;
        probeTotal.latUs.insert(probeTotal.latUs.end(), taken.latUs.begin(), taken.latUs.end());
        total.add(c);
        if (line)
            std::printf("{\"interval\":%d,\"t_s\":%.1f,\"members\":%zu,%s,%s}\n", ++index,
                        static_cast<double>(now - t0) / 1e9, churn.members(), c.jsonFields().c_str(),
                        probeFields(taken, opt.probes).c_str());
        c = Counts{};
        if (final) {
            std::printf("{\"final\":true,\"seed\":%d,\"t_s\":%.1f,\"actions\":%" PRIu64
                        ",\"actions_skipped\":%" PRIu64 ",%s,%s}\n",
                        opt.seed, static_cast<double>(now - t0) / 1e9, actions - skipped, skipped,
                        total.jsonFields().c_str(), probeFields(probeTotal, opt.probes).c_str());
        }
        std::fflush(stdout);
    };

    for (uint64_t now = t0; now < tEnd && !gStop; now = monoNs()) {
        // One action per pass, so that replies are read and reports come on
        // time; a backlog of more than a second (slow joins) is dropped.
        const uint64_t due = (now - t0) / actNs + 1;
        if (due > actions + static_cast<uint64_t>(opt.rate) + 1) {
            skipped += due - 1 - actions;
            actions = due - 1;
        }
        if (actions < due) {
            churn.act();
            ++actions;
        }
        const uint64_t next = std::min({t0 + actions * actNs, nextReport, tEnd});
        const uint64_t after = monoNs();
        churn.pump(next > after ? static_cast<int>(std::min<uint64_t>((next - after) / 1'000'000, 50)) : 0);
        if (monoNs() >= nextReport) {
            report(monoNs(), false);
            nextReport += intervalNs;
        }
    }
    probeStop = true;
    if (probeThread.joinable()) probeThread.join();
    // The last, possibly short, interval with the totals.
    report(monoNs(), true);
    churn.leaveAll();
    for (auto& p : probes) p->sendEncryptedRaw(ptype::Disconnect);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(parseOptions(argc, argv)); }
