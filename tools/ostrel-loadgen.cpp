// ostrel-loadgen: load generator and meter for an Ostrel server.
//
// N clients in each of M rooms run the whole join as a real client does
// (CONNECTION_REQUEST, signature check, JOIN_REQUEST, ACK of JOIN_ACCEPTED,
// list synchronisation ending in a verified list hash), acknowledge every
// reliable packet the server sends, then send AUDIO frames at a fixed rate or
// flat out and measure what comes back: join times, copies received against
// copies expected, one-way latency (a CLOCK_MONOTONIC send stamp rides in each
// frame) and, given the server's pid, the server's CPU time per relayed copy.
//
// On a lossy path the clients retry as a real client does: a CONNECTION_REQUEST
// or JOIN_REQUEST without an answer is sent again (same transaction id and
// key) every --join-retry seconds; a handshake whose JOIN_REQUEST stays
// unanswered past the server's 6 s handshake limit starts again with a new key;
// a list synchronisation that went quiet is asked for again, and a list
// verification whose answer was lost is repeated; and a reliable
// packet that comes again (our ACK was lost, or the link duplicated it) is
// acknowledged again, without being acted on twice.
//
// One thread drives every client: non-blocking sockets (one per client, each
// bound to its own 127.0.0.0/8 source address so that the server's per-address
// rate limit is not hit), epoll, and recvmmsg per ready socket. The audio path
// seals and opens in place with libsodium into fixed buffers (no allocation
// per frame); the handshake and control packets go through the client library.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/test_client.h"
#include "client/wire_client.h"
#include "tools/support/proc_stat.h"

namespace lg {

using namespace ostrel::client;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- small helpers ----------------------------------------------------------------------

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void putBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}
uint64_t getBe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Datagram layout constants.
constexpr size_t kMaxDatagram = 2048;
constexpr size_t kHeader = 3;  // 254 and the UID
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kSeq = 8;
constexpr size_t kOverhead = kHeader + kNonce + kTag;  // 31
constexpr size_t kAudioHeader = 3;                     // AUDIO and the sender's UID

// What rides at the start of every audio payload.
constexpr uint32_t kStampMagic = 0x4F534C47;  // "OSLG"
struct AudioStamp {
    uint32_t magic;
    uint32_t sender;   // the sending client's index in this tool
    uint64_t sendNs;   // CLOCK_MONOTONIC at send
    uint64_t frameNo;  // per-sender frame number
} __attribute__((packed));
constexpr int kMinPayload = static_cast<int>(sizeof(AudioStamp));  // 24

// ---- options ----------------------------------------------------------------------------

struct Options {
    std::string serverHost = "127.0.0.1";
    uint16_t serverPort = 7777;
    int clientsPerRoom = 5;
    int rooms = 1;
    double fps = 50.0;
    int payload = 100;
    double duration = 10.0;
    double warmup = 1.0;
    double drain = 0.5;
    bool flat = false;
    int inflight = 1024;  // flat: frames whose copies may be outstanding at once
    int burst = 32;       // flat: frames sent per loop round at most
    int serverPid = 0;
    int joinConcurrency = 256;
    double joinTimeout = 30.0;
    double joinRetry = 2.0;  // seconds without an answer before a join step is repeated
    std::string roomPassword;
    std::string serverPassword;
    bool jsonOnly = false;
    std::string bindBase = "127.0.1.1";
    int clientsPerAddress = 1;
    std::string namePrefix = "lg";
    std::string identity;  // standard Base64 of the server's identity key
    bool verify = true;    // check the handshake signature (learning the key if not given)
    int rcvbuf = 1 << 20;
    double maxClientFps = 280.0;  // flat: per-address cap under the server's 300/s limit
};

[[noreturn]] void usage(int code) {
    std::fprintf(code == 0 ? stdout : stderr,
                 "usage: ostrel-loadgen [options]\n"
                 "  --server HOST:PORT        server address (default 127.0.0.1:7777)\n"
                 "  --rooms M                 rooms (default 1)\n"
                 "  --clients-per-room N      clients in each room (default 5)\n"
                 "  --fps R                   frames per second per client (default 50)\n"
                 "  --payload P               audio bytes per frame, at least 24 (default 100)\n"
                 "  --duration T              measured seconds of audio (default 10)\n"
                 "  --warmup S                unmeasured seconds of audio before (default 1)\n"
                 "  --drain S                 seconds after the last frame to collect copies (default 0.5)\n"
                 "  --flat                    send flat out (closed loop, --inflight frames outstanding)\n"
                 "  --inflight F              flat: outstanding frames (default 1024)\n"
                 "  --server-pid PID          report the server's CPU time per relayed copy\n"
                 "  --join-concurrency C      joins in progress at once (default 256)\n"
                 "  --join-timeout S          give a join up after S seconds (default 30)\n"
                 "  --join-retry S            repeat an unanswered join step after S seconds (default 2)\n"
                 "  --room-password TEXT      room password sent with every join\n"
                 "  --server-password TEXT    server password sent with every join\n"
                 "  --identity B64            the server's identity key (default: learnt from a STALE_PROBE)\n"
                 "  --no-verify               do not check the handshake signature\n"
                 "  --bind-base IP            first source address (default 127.0.1.1)\n"
                 "  --clients-per-address K   clients sharing one source address (default 1)\n"
                 "  --name-prefix TEXT        prefix of room and user names (default lg)\n"
                 "  --rcvbuf BYTES            receive buffer per client socket (default 1 MiB)\n"
                 "  --json                    print only the JSON summary line on stdout\n");
    std::exit(code);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    enum {
        kServer = 1000,
        kRooms,
        kPerRoom,
        kFps,
        kPayload,
        kDuration,
        kWarmup,
        kDrain,
        kFlat,
        kInflight,
        kPid,
        kJoinConc,
        kJoinTimeout,
        kJoinRetry,
        kRoomPw,
        kServerPw,
        kIdentity,
        kNoVerify,
        kBindBase,
        kPerAddr,
        kPrefix,
        kRcvbuf,
        kJson,
        kHelp
    };
    static const option longOpts[] = {{"server", required_argument, nullptr, kServer},
                                      {"rooms", required_argument, nullptr, kRooms},
                                      {"clients-per-room", required_argument, nullptr, kPerRoom},
                                      {"fps", required_argument, nullptr, kFps},
                                      {"payload", required_argument, nullptr, kPayload},
                                      {"duration", required_argument, nullptr, kDuration},
                                      {"warmup", required_argument, nullptr, kWarmup},
                                      {"drain", required_argument, nullptr, kDrain},
                                      {"flat", no_argument, nullptr, kFlat},
                                      {"inflight", required_argument, nullptr, kInflight},
                                      {"server-pid", required_argument, nullptr, kPid},
                                      {"join-concurrency", required_argument, nullptr, kJoinConc},
                                      {"join-timeout", required_argument, nullptr, kJoinTimeout},
                                      {"join-retry", required_argument, nullptr, kJoinRetry},
                                      {"room-password", required_argument, nullptr, kRoomPw},
                                      {"server-password", required_argument, nullptr, kServerPw},
                                      {"identity", required_argument, nullptr, kIdentity},
                                      {"no-verify", no_argument, nullptr, kNoVerify},
                                      {"bind-base", required_argument, nullptr, kBindBase},
                                      {"clients-per-address", required_argument, nullptr, kPerAddr},
                                      {"name-prefix", required_argument, nullptr, kPrefix},
                                      {"rcvbuf", required_argument, nullptr, kRcvbuf},
                                      {"json", no_argument, nullptr, kJson},
                                      {"help", no_argument, nullptr, kHelp},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
            case kServer: {
                std::string s = optarg;
                auto colon = s.rfind(':');
                if (colon == std::string::npos) usage(2);
                o.serverHost = s.substr(0, colon);
                o.serverPort = static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1));
                break;
            }
            case kRooms: o.rooms = std::atoi(optarg); break;
            case kPerRoom: o.clientsPerRoom = std::atoi(optarg); break;
            case kFps: o.fps = std::atof(optarg); break;
            case kPayload: o.payload = std::atoi(optarg); break;
            case kDuration: o.duration = std::atof(optarg); break;
            case kWarmup: o.warmup = std::atof(optarg); break;
            case kDrain: o.drain = std::atof(optarg); break;
            case kFlat: o.flat = true; break;
            case kInflight: o.inflight = std::atoi(optarg); break;
            case kPid: o.serverPid = std::atoi(optarg); break;
            case kJoinConc: o.joinConcurrency = std::atoi(optarg); break;
            case kJoinTimeout: o.joinTimeout = std::atof(optarg); break;
            case kJoinRetry: o.joinRetry = std::atof(optarg); break;
            case kRoomPw: o.roomPassword = optarg; break;
            case kServerPw: o.serverPassword = optarg; break;
            case kIdentity: o.identity = optarg; break;
            case kNoVerify: o.verify = false; break;
            case kBindBase: o.bindBase = optarg; break;
            case kPerAddr: o.clientsPerAddress = std::atoi(optarg); break;
            case kPrefix: o.namePrefix = optarg; break;
            case kRcvbuf: o.rcvbuf = std::atoi(optarg); break;
            case kJson: o.jsonOnly = true; break;
            case kHelp: usage(0);
            default: usage(2);
        }
    }
    const int total = o.rooms * o.clientsPerRoom;
    if (o.rooms < 1 || o.clientsPerRoom < 1 || total > 60000 || o.payload < kMinPayload ||
        o.payload > static_cast<int>(kMaxDatagram - kOverhead - kSeq - kAudioHeader) || (!o.flat && o.fps <= 0) ||
        o.duration <= 0 || o.warmup < 0 || o.drain < 0 || o.joinConcurrency < 1 || o.clientsPerAddress < 1 ||
        !(o.joinRetry >= 0.05 && o.joinRetry <= 60) || o.inflight < 1 || o.burst < 1 || o.serverPort == 0) {
        usage(2);
    }
    return o;
}

// ---- /proc sampling ---------------------------------------------------------------------

// On-CPU nanoseconds summed over all threads of a process (schedstat), finer than the ticks.
uint64_t readSchedNs(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* d = ::opendir(path);
    if (d == nullptr) return 0;
    uint64_t sum = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char p2[320];
        std::snprintf(p2, sizeof p2, "/proc/%d/task/%s/schedstat", pid, e->d_name);
        int fd = ::open(p2, O_RDONLY);
        if (fd < 0) continue;
        char buf[128];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n > 0) {
            buf[n] = 0;
            sum += std::strtoull(buf, nullptr, 10);
        }
    }
    ::closedir(d);
    return sum;
}

struct CpuSample {
    uint64_t t = 0;
    uint64_t serverNs = 0, serverTicks = 0;
    uint64_t selfNs = 0;
    uint64_t copiesRx = 0;
};

// ---- clients ----------------------------------------------------------------------------

enum class Stage : uint8_t {
    Idle,          // not started
    WaitPending,   // CONNECTION_REQUEST sent
    WaitAccepted,  // JOIN_REQUEST sent
    WaitList,      // ACK of JOIN_ACCEPTED sent; list synchronisation under way
    Joined,        // LIST_SYNC_OK received
    Failed,
};

struct LgClient {
    int fd = -1;
    int index = 0;
    int room = 0;
    Stage stage = Stage::Idle;
    std::string username;
    EphemeralKeys eph{};
    ClientSession session;
    std::optional<PendingJoin> pending;
    std::string connectTx, joinTx;
    json list = json::array();  // member list copy: fragments, then incremental updates
    bool listComplete = false;  // the last fragment of a synchronisation has come
    uint64_t joinStartNs = 0, joinDoneNs = 0;
    uint64_t lastProgressNs = 0;  // last step of the join (for retries)
    uint64_t handshakeNs = 0;     // when the current handshake's JOIN_REQUEST_PENDING came
    uint64_t lastSendNs = 0;      // last datagram sent (for heartbeats and the flat cap)
    std::string failure;
    // audio
    uint64_t frameNo = 0;
    uint64_t framesWindow = 0;
};

struct Totals {
    uint64_t framesSent = 0, framesWindow = 0;
    uint64_t expectedAll = 0;  // copies expected for every frame sent (flat-mode window)
    uint64_t copiesRx = 0, copiesRxWindow = 0;
    uint64_t authFail = 0, replay = 0, bad = 0, wrongSender = 0, wrongRoom = 0;
    uint64_t sendErrors = 0;
    uint64_t reliableAcked = 0, mismatches = 0, staleProbes = 0, joinRetries = 0;
    uint64_t reliableRepeats = 0;  // reliable packets that came again and were acknowledged again
    uint64_t handshakeRestarts = 0;
};

class LoadGen {
public:
    explicit LoadGen(Options o) : opt_(std::move(o)) {}
    int run();

private:
    bool setup();
    bool learnIdentity();
    void startJoin(LgClient& c);
    void sendConnectionRequest(LgClient& c);
    void startHandshake(LgClient& c);
    void ackRepeat(LgClient& c, uint8_t type, const uint8_t* body, size_t len);
    void sendJoinRequest(LgClient& c);
    void joinTimeouts(uint64_t now);
    void heartbeats(uint64_t now);
    void failJoin(LgClient& c, std::string why);
    bool sendBytes(LgClient& c, std::span<const uint8_t> d);
    void sendControl(LgClient& c, uint8_t type, const ojson& payload);
    void sendAck(LgClient& c, const std::string& tx);
    void sendHashVerification(LgClient& c, uint8_t type);
    void pollOnce(int64_t waitNs);
    void onDatagram(LgClient& c, uint8_t* buf, size_t len, uint64_t tRx);
    void onClear(LgClient& c, const uint8_t* buf, size_t len);
    void onControl(LgClient& c, uint8_t type, const uint8_t* body, size_t len);
    void onAudio(LgClient& c, const uint8_t* inner, size_t len, uint64_t tRx);
    void sendFrame(LgClient& c);
    void progress(uint64_t now, bool audio);
    void report();
    double pct(double q) const;

    Options opt_;
    std::vector<LgClient> clients_;
    std::vector<int32_t> byUid_ = std::vector<int32_t>(65536, -1);
    std::vector<int> roomJoined_;  // joined clients per room
    std::optional<Key32> identity_;
    int ep_ = -1;
    sockaddr_in server_{};
    Totals tot_;

    // join phase
    size_t nextToStart_ = 0;
    int inFlight_ = 0, joined_ = 0, failed_ = 0;
    uint64_t joinPhaseStart_ = 0, joinPhaseEnd_ = 0;

    // audio phase
    std::vector<int> audio_;  // indices of joined clients, room-major
    uint64_t tWin_ = 0, tEnd_ = 0, tStop_ = 0;
    bool inWindow_ = false;
    std::vector<uint32_t> hist_ = std::vector<uint32_t>(1u << 20, 0);  // 1 us bins, ~1.05 s
    uint64_t histOver_ = 0, latMaxNs_ = 0, latCount_ = 0;
    CpuSample sWin_, sEnd_, sStop_;
    uint64_t lastProgressPrint_ = 0, lastPrintFrames_ = 0, lastPrintCopies_ = 0;
};

// ---- set-up -----------------------------------------------------------------------------

bool LoadGen::setup() {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "ostrel-loadgen: libsodium initialisation failed\n");
        return false;
    }
    server_.sin_family = AF_INET;
    server_.sin_port = htons(opt_.serverPort);
    if (inet_pton(AF_INET, opt_.serverHost.c_str(), &server_.sin_addr) != 1) {
        std::fprintf(stderr, "ostrel-loadgen: --server needs a dotted IPv4 address\n");
        return false;
    }
    in_addr base{};
    if (inet_pton(AF_INET, opt_.bindBase.c_str(), &base) != 1) {
        std::fprintf(stderr, "ostrel-loadgen: bad --bind-base\n");
        return false;
    }
    const int total = opt_.rooms * opt_.clientsPerRoom;
    rlimit rl{static_cast<rlim_t>(total + 256), static_cast<rlim_t>(total + 256)};
    ::setrlimit(RLIMIT_NOFILE, &rl);

    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    clients_.resize(static_cast<size_t>(total));
    roomJoined_.assign(static_cast<size_t>(opt_.rooms), 0);
    // Source addresses from the base up, skipping host bytes 0 and 255.
    uint32_t ip = ntohl(base.s_addr);
    for (int i = 0; i < total; ++i) {
        if (i > 0 && i % opt_.clientsPerAddress == 0) {
            do {
                ++ip;
            } while ((ip & 0xff) == 0 || (ip & 0xff) == 255);
        }
        if ((ip >> 24) != 127) {
            std::fprintf(stderr, "ostrel-loadgen: source addresses ran out of 127.0.0.0/8\n");
            return false;
        }
        LgClient& c = clients_[static_cast<size_t>(i)];
        c.index = i;
        c.room = i / opt_.clientsPerRoom;
        c.username = opt_.namePrefix + "-" + std::to_string(c.room) + "-" + std::to_string(i % opt_.clientsPerRoom);
        c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            std::perror("ostrel-loadgen: socket");
            return false;
        }
        if (opt_.rcvbuf > 0) ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &opt_.rcvbuf, sizeof opt_.rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        if (::bind(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::connect(c.fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_) != 0) {
            std::perror("ostrel-loadgen: bind/connect");
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    return true;
}

// The server's identity key: given on the command line, or learnt from the
// STALE_PROBE that an encrypted datagram with an unknown UID draws.
bool LoadGen::learnIdentity() {
    if (!opt_.verify) return true;
    if (!opt_.identity.empty()) {
        auto k = base64Decode(opt_.identity);
        if (!k || k->size() != 32) {
            std::fprintf(stderr, "ostrel-loadgen: --identity is not the Base64 of 32 bytes\n");
            return false;
        }
        Key32 key{};
        std::copy(k->begin(), k->end(), key.begin());
        identity_ = key;
        return true;
    }
    TestClient::Options o;
    o.bindHost = "127.0.0.1";
    o.timeout = std::chrono::milliseconds(1000);
    TestClient probe(opt_.serverHost, opt_.serverPort, o);
    for (int attempt = 0; attempt < 3 && !identity_; ++attempt) identity_ = probe.fetchIdentity();
    if (!identity_) {
        std::fprintf(stderr, "ostrel-loadgen: the server sent no STALE_PROBE; is it running at %s:%u?\n",
                     opt_.serverHost.c_str(), opt_.serverPort);
        return false;
    }
    return true;
}

// ---- sending ----------------------------------------------------------------------------

bool LoadGen::sendBytes(LgClient& c, std::span<const uint8_t> d) {
    c.lastSendNs = nowNs();
    if (::send(c.fd, d.data(), d.size(), MSG_DONTWAIT) == static_cast<ssize_t>(d.size())) return true;
    ++tot_.sendErrors;
    return false;
}

void LoadGen::sendControl(LgClient& c, uint8_t type, const ojson& payload) {
    sendBytes(c, c.session.sealJson(type, payload));
}

void LoadGen::sendAck(LgClient& c, const std::string& tx) { sendControl(c, ptype::Ack, ackPayload(tx)); }

// ListSyncHashVerification after the last fragment, PeriodicHashCheck to ask
// for a new synchronisation after a mismatch.
void LoadGen::sendHashVerification(LgClient& c, uint8_t type) {
    ojson p;
    p["uid"] = c.session.uid();
    p["clientListHash"] = listHash(c.list);
    sendControl(c, type, p);
}

// The same transaction id and key every time: a repeat is the same request.
void LoadGen::sendConnectionRequest(LgClient& c) {
    sendBytes(c, clearDatagram(ptype::ConnectionRequest, connectionRequestPayload(c.connectTx, c.eph.publicKey)));
    c.stage = Stage::WaitPending;
    c.lastProgressNs = nowNs();
}

void LoadGen::sendJoinRequest(LgClient& c) {
    JoinRequestFields f;
    f.uid = c.session.uid();
    f.username = c.username;
    f.roomName = opt_.namePrefix + "-room-" + std::to_string(c.room);
    f.roomPassword = opt_.roomPassword;
    f.transactionId = c.joinTx;
    f.handshakeSessionId = c.pending->handshakeSessionId;
    f.protocol = 6;
    f.serverPassword = opt_.serverPassword;
    sendControl(c, ptype::JoinRequest, joinRequestPayload(f));
    c.stage = Stage::WaitAccepted;
    c.lastProgressNs = nowNs();
}

// A new handshake: a new key and transaction id. The server keeps no state
// that an earlier, abandoned handshake of this client could still use.
void LoadGen::startHandshake(LgClient& c) {
    if (c.session.uid() != 0 && byUid_[c.session.uid()] == c.index) byUid_[c.session.uid()] = -1;
    c.session = ClientSession();
    c.pending.reset();
    c.eph = EphemeralKeys::generate();
    c.connectTx = randomUuid();
    sendConnectionRequest(c);
}

void LoadGen::startJoin(LgClient& c) {
    c.joinStartNs = nowNs();
    ++inFlight_;
    startHandshake(c);
}

void LoadGen::failJoin(LgClient& c, std::string why) {
    if (c.stage == Stage::Failed || c.stage == Stage::Joined) return;
    if (c.session.uid() != 0 && byUid_[c.session.uid()] == c.index) byUid_[c.session.uid()] = -1;
    c.stage = Stage::Failed;
    c.failure = std::move(why);
    --inFlight_;
    ++failed_;
    if (failed_ <= 5)
        std::fprintf(stderr, "ostrel-loadgen: %s: join failed: %s\n", c.username.c_str(), c.failure.c_str());
}

// Repeats a step that got no answer: a lost CONNECTION_REQUEST or JOIN_REQUEST
// is sent again, a list synchronisation that went quiet is asked for again (or,
// when the whole list came, its verification is repeated: LIST_SYNC_OK is sent
// once and may be lost, and a PeriodicHashCheck from a member the server
// already counts as synchronised is not answered). A
// JOIN_REQUEST unanswered for 6 s found a handshake that the server has
// dropped (it waits 6 s for one): the join starts again with a new handshake.
void LoadGen::joinTimeouts(uint64_t now) {
    const uint64_t stepTimeout = static_cast<uint64_t>(opt_.joinRetry * 1e9);
    constexpr uint64_t kHandshakeLimit = 6000000000ull;
    const uint64_t joinLimit = static_cast<uint64_t>(opt_.joinTimeout * 1e9);
    for (auto& c : clients_) {
        if (c.stage != Stage::WaitPending && c.stage != Stage::WaitAccepted && c.stage != Stage::WaitList) continue;
        if (now - c.joinStartNs > joinLimit) {
            failJoin(c, "no LIST_SYNC_OK within the join time-out");
            continue;
        }
        if (now - c.lastProgressNs < stepTimeout) continue;
        ++tot_.joinRetries;
        switch (c.stage) {
            case Stage::WaitPending: sendConnectionRequest(c); break;
            case Stage::WaitAccepted:
                if (now - c.handshakeNs > kHandshakeLimit) {
                    ++tot_.handshakeRestarts;
                    startHandshake(c);
                } else {
                    sendJoinRequest(c);
                }
                break;
            case Stage::WaitList:
                // A complete list whose LIST_SYNC_OK (sent once) was lost: the
                // verification is answered again. Otherwise an unsynchronised
                // client's PeriodicHashCheck starts a new synchronisation.
                sendHashVerification(c, c.listComplete ? ptype::ListSyncHashVerification : ptype::PeriodicHashCheck);
                c.lastProgressNs = now;
                break;
            default: break;
        }
    }
}

// Clients that have been quiet for 5 s send a HEARTBEAT, so that a server with a
// short client time-out keeps them while the others join.
void LoadGen::heartbeats(uint64_t now) {
    for (auto& c : clients_) {
        if ((c.stage == Stage::Joined || c.stage == Stage::WaitList) && now - c.lastSendNs > 5000000000ull) {
            sendBytes(c, c.session.seal(ptype::Heartbeat));
        }
    }
}

// One AUDIO frame: sealed in place with the session's key and next number.
void LoadGen::sendFrame(LgClient& c) {
    alignas(16) uint8_t out[kMaxDatagram];
    const uint64_t seq = c.session.outboundSeq() + 1;
    c.session.setOutboundSeq(seq);
    out[0] = ptype::Encrypted;
    putBe16(out + 1, c.session.uid());
    // The client's own nonce form, as the client library seals it.
    uint8_t* nonce = out + kHeader;
    const Nonce12 n12 = clientNonce(seq);
    std::memcpy(nonce, n12.data(), n12.size());
    uint8_t* plain = out + kHeader + kNonce;
    putBe64(plain, seq);
    uint8_t* inner = plain + kSeq;
    inner[0] = ptype::Audio;
    inner[1] = inner[2] = 0;  // the server stamps the real sender UID
    uint8_t* audio = inner + kAudioHeader;
    std::memset(audio, 0x55, static_cast<size_t>(opt_.payload));
    AudioStamp st{kStampMagic, static_cast<uint32_t>(c.index), 0, ++c.frameNo};
    const size_t plainLen = kSeq + kAudioHeader + static_cast<size_t>(opt_.payload);
    const uint64_t t = nowNs();
    st.sendNs = t;
    std::memcpy(audio, &st, sizeof st);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(plain, plain + plainLen, nullptr, plain, plainLen, nullptr, 0,
                                                       nullptr, nonce, c.session.key().data());
    if (!sendBytes(c, std::span<const uint8_t>(out, plainLen + kOverhead))) return;
    const uint64_t fan = static_cast<uint64_t>(roomJoined_[static_cast<size_t>(c.room)] - 1);
    ++tot_.framesSent;
    tot_.expectedAll += fan;
    if (t >= tWin_ && t < tEnd_) {
        ++tot_.framesWindow;
        ++c.framesWindow;
    }
}

// ---- receiving --------------------------------------------------------------------------

void LoadGen::pollOnce(int64_t waitNs) {
    constexpr int kRecvBatch = 64;
    static uint8_t bufs[kRecvBatch][kMaxDatagram];
    static mmsghdr msgs[kRecvBatch];
    static iovec iovs[kRecvBatch];
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < kRecvBatch; ++i) {
            iovs[i] = {bufs[i], kMaxDatagram};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        ready = true;
    }
    epoll_event evs[256];
    if (waitNs < 0) waitNs = 0;
    timespec to{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    int n = ::epoll_pwait2(ep_, evs, 256, &to, nullptr);
    if (n < 0) return;  // EINTR: the caller loops
    for (int i = 0; i < n; ++i) {
        LgClient& c = clients_[evs[i].data.u32];
        for (;;) {
            int r = ::recvmmsg(c.fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
            if (r <= 0) break;
            const uint64_t tRx = nowNs();
            for (int j = 0; j < r; ++j) onDatagram(c, bufs[j], msgs[j].msg_len, tRx);
            if (r < kRecvBatch) break;
        }
    }
}

void LoadGen::onDatagram(LgClient& c, uint8_t* buf, size_t len, uint64_t tRx) {
    if (len == 0) return;
    if (buf[0] != ptype::Encrypted) {
        onClear(c, buf, len);
        return;
    }
    if (c.stage == Stage::Idle || c.stage == Stage::WaitPending || c.stage == Stage::Failed) return;
    if (len < kOverhead + kSeq + 1) {
        ++tot_.bad;
        return;
    }
    // Open in place: nonce at 3, ciphertext from 15, tag at the end.
    const size_t clen = len - kOverhead;
    uint8_t* plain = buf + kHeader + kNonce;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain, nullptr, plain, clen, plain + clen, nullptr, 0,
                                                           buf + kHeader, c.session.key().data()) != 0) {
        ++tot_.authFail;
        return;
    }
    if (!c.session.acceptSeq(getBe64(plain))) {
        ++tot_.replay;
        // The server repeats a reliable packet until an ACK arrives: this one
        // came again because our ACK was lost (or the link duplicated it), so
        // it is acknowledged again, not acted on again.
        if (clen > kSeq) ackRepeat(c, plain[kSeq], plain + kSeq + 1, clen - kSeq - 1);
        return;
    }
    const uint8_t* inner = plain + kSeq;
    const size_t innerLen = clen - kSeq;
    if (inner[0] == ptype::Audio) {
        onAudio(c, inner, innerLen, tRx);
    } else {
        onControl(c, inner[0], inner + 1, innerLen - 1);
    }
}

void LoadGen::ackRepeat(LgClient& c, uint8_t type, const uint8_t* body, size_t len) {
    if (!isReliableType(type) || len == 0) return;
    auto payload = parseJson(std::span<const uint8_t>(body, len));
    if (!payload || !payload->is_object()) return;
    const std::string tx = payload->value("transactionId", std::string());
    if (tx.empty()) return;
    sendAck(c, tx);
    ++tot_.reliableRepeats;
}

void LoadGen::onClear(LgClient& c, const uint8_t* buf, size_t len) {
    auto body = parseJson(std::span<const uint8_t>(buf + 1, len - 1));
    switch (buf[0]) {
        case ptype::JoinRequestPending: {
            if (c.stage != Stage::WaitPending || !body) return;
            auto pending = parseJoinRequestPending(*body);
            if (!pending || pending->prevTransactionId != c.connectTx) return;
            if (identity_ && !verifyPendingSignature(*pending, c.eph.publicKey, *identity_)) {
                failJoin(c, "the JOIN_REQUEST_PENDING signature does not verify with the server's identity key");
                return;
            }
            c.pending = *pending;
            c.session = ClientSession(x25519(c.eph.secretKey, pending->serverEphKey), pending->uid);
            byUid_[pending->uid] = c.index;
            c.joinTx = randomUuid();
            c.handshakeNs = nowNs();
            sendJoinRequest(c);
            return;
        }
        case ptype::ForceDisconnect:
            failJoin(c, "FORCE_DISCONNECT " +
                            (body && body->is_object() ? body->value("reason", std::string()) : std::string()));
            return;
        case ptype::StaleProbe:
            // One for a handshake this client has abandoned says nothing of the current one.
            ++tot_.staleProbes;
            if ((c.stage == Stage::WaitAccepted || c.stage == Stage::WaitList) && body && body->is_object() &&
                body->value("uid", -1) == static_cast<int>(c.session.uid()))
                failJoin(c, "STALE_PROBE");
            return;
        default: return;  // the clear ACK of CONNECTION_REQUEST and anything else
    }
}

void LoadGen::onControl(LgClient& c, uint8_t type, const uint8_t* body, size_t len) {
    std::optional<json> payload;
    if (len > 0) payload = parseJson(std::span<const uint8_t>(body, len));
    const std::string tx = payload && payload->is_object() ? payload->value("transactionId", std::string()) : "";
    if (isReliableType(type) && !tx.empty()) {
        sendAck(c, tx);
        ++tot_.reliableAcked;
    }
    switch (type) {
        case ptype::JoinAccepted:
            // Acknowledged every time it comes: the server repeats it until one ACK arrives.
            if (tx != c.joinTx) return;
            sendAck(c, tx);
            if (c.stage == Stage::WaitAccepted) {
                c.stage = Stage::WaitList;
                c.lastProgressNs = nowNs();
            }
            return;
        case ptype::ListSyncFragment: {
            if (!payload) return;
            if (payload->value("fragmentId", int64_t{-1}) == 0) {
                c.list = json::array();
                c.listComplete = false;
            }
            if (auto it = payload->find("users"); it != payload->end() && it->is_array()) {
                for (const auto& u : *it) c.list.push_back(u);
            }
            c.lastProgressNs = nowNs();
            if (payload->value("isLast", false)) {
                c.listComplete = true;
                sendHashVerification(c, ptype::ListSyncHashVerification);
            }
            return;
        }
        case ptype::ListSyncOk:
            if (c.stage == Stage::WaitList) {
                c.stage = Stage::Joined;
                c.joinDoneNs = nowNs();
                --inFlight_;
                ++joined_;
                ++roomJoined_[static_cast<size_t>(c.room)];
            }
            return;
        case ptype::ListSyncMismatch:
            // The list changed while it was being sent: ask for it again.
            ++tot_.mismatches;
            c.listComplete = false;
            c.lastProgressNs = nowNs();
            sendHashVerification(c, ptype::PeriodicHashCheck);
            return;
        case ptype::IncrementalUpdate: {
            // Keep the list copy current, as a client does.
            if (!payload || !payload->contains("user")) return;
            const json& user = (*payload)["user"];
            const auto uid = user.value("uid", 0);
            const int event = payload->value("event", 0);
            auto it =
                std::find_if(c.list.begin(), c.list.end(), [&](const json& u) { return u.value("uid", -1) == uid; });
            if (event == 1) {
                if (it != c.list.end()) c.list.erase(it);
            } else if (event == 2) {
                if (it != c.list.end()) (*it)["role"] = user.value("role", 0);
            } else if (it == c.list.end()) {
                c.list.push_back(user);
            }
            return;
        }
        case ptype::ForceDisconnect:
        case ptype::InvalidPassword:
            failJoin(
                c, std::string(type == ptype::ForceDisconnect ? "FORCE_DISCONNECT " : "INVALID_PASSWORD ") +
                       (payload && payload->is_object() ? payload->value("reason", std::string()) : std::string()));
            return;
        default: return;  // HEARTBEAT_ACK, inbox and phone-call notices (acknowledged above), ...
    }
}

void LoadGen::onAudio(LgClient& c, const uint8_t* inner, size_t len, uint64_t tRx) {
    ++tot_.copiesRx;
    if (len < kAudioHeader + sizeof(AudioStamp)) {
        ++tot_.bad;
        return;
    }
    AudioStamp st;
    std::memcpy(&st, inner + kAudioHeader, sizeof st);
    if (st.magic != kStampMagic || st.sender >= clients_.size()) {
        ++tot_.bad;
        return;
    }
    const LgClient& from = clients_[st.sender];
    if (getBe16(inner + 1) != from.session.uid()) ++tot_.wrongSender;
    if (from.room != c.room) ++tot_.wrongRoom;
    if (st.sendNs >= tWin_ && st.sendNs < tEnd_) {
        ++tot_.copiesRxWindow;
        const uint64_t lat = tRx > st.sendNs ? tRx - st.sendNs : 0;
        const uint64_t bin = lat / 1000;
        if (bin < hist_.size()) {
            ++hist_[bin];
        } else {
            ++histOver_;
        }
        latMaxNs_ = std::max(latMaxNs_, lat);
        ++latCount_;
    }
}

// ---- phases -----------------------------------------------------------------------------

void LoadGen::progress(uint64_t now, bool audio) {
    if (now - lastProgressPrint_ < 1000000000ull) return;
    const double dt = static_cast<double>(now - lastProgressPrint_) / 1e9;
    lastProgressPrint_ = now;
    if (!audio) {
        std::fprintf(stderr, "[join] %.1fs: %d/%zu joined, %d in progress, %d failed, %" PRIu64 " list mismatches\n",
                     static_cast<double>(now - joinPhaseStart_) / 1e9, joined_, clients_.size(), inFlight_, failed_,
                     tot_.mismatches);
        return;
    }
    const uint64_t df = tot_.framesSent - lastPrintFrames_, dc = tot_.copiesRx - lastPrintCopies_;
    lastPrintFrames_ = tot_.framesSent;
    lastPrintCopies_ = tot_.copiesRx;
    const char* phase = now < tWin_ ? "warm-up" : now < tEnd_ ? "window" : "drain";
    const double lost =
        tot_.expectedAll > tot_.copiesRx
            ? 100.0 * static_cast<double>(tot_.expectedAll - tot_.copiesRx) / static_cast<double>(tot_.expectedAll)
            : 0.0;
    std::fprintf(stderr,
                 "[audio %s] frames %.0f/s, copies %.0f/s; totals: %" PRIu64 " frames, %" PRIu64
                 " copies of %" PRIu64 " expected (%.2f%% outstanding)\n",
                 phase, static_cast<double>(df) / dt, static_cast<double>(dc) / dt, tot_.framesSent, tot_.copiesRx,
                 tot_.expectedAll, lost);
}

CpuSample sample(int serverPid, uint64_t copiesRx) {
    CpuSample s;
    s.t = nowNs();
    if (serverPid > 0) {
        s.serverNs = readSchedNs(serverPid);
        s.serverTicks = ostrel::tools::processCpuTicks(serverPid).value_or(0);
    }
    s.selfNs = readSchedNs(static_cast<int>(::getpid()));
    s.copiesRx = copiesRx;
    return s;
}

int LoadGen::run() {
    if (!setup() || !learnIdentity()) return 1;

    // ---- joins, in room order so that a room's members join close together
    joinPhaseStart_ = nowNs();
    lastProgressPrint_ = joinPhaseStart_;
    uint64_t lastScan = joinPhaseStart_;
    while (joined_ + failed_ < static_cast<int>(clients_.size())) {
        while (inFlight_ < opt_.joinConcurrency && nextToStart_ < clients_.size()) {
            startJoin(clients_[nextToStart_++]);
        }
        pollOnce(10000000);
        const uint64_t now = nowNs();
        if (now - lastScan >= 100000000ull) {
            joinTimeouts(now);
            heartbeats(now);
            lastScan = now;
        }
        progress(now, false);
    }
    joinPhaseEnd_ = nowNs();
    std::fprintf(stderr, "[join] done in %.3fs: %d joined, %d failed, %" PRIu64 " list mismatches\n",
                 static_cast<double>(joinPhaseEnd_ - joinPhaseStart_) / 1e9, joined_, failed_, tot_.mismatches);

    // ---- audio: warm-up, measured window, drain
    for (auto& c : clients_) {
        if (c.stage == Stage::Joined && roomJoined_[static_cast<size_t>(c.room)] >= 2) audio_.push_back(c.index);
    }
    const uint64_t t0 = nowNs();
    tWin_ = t0 + static_cast<uint64_t>(opt_.warmup * 1e9);
    tEnd_ = tWin_ + static_cast<uint64_t>(opt_.duration * 1e9);
    tStop_ = tEnd_ + static_cast<uint64_t>(opt_.drain * 1e9);
    lastProgressPrint_ = t0;
    const uint64_t n = audio_.size();
    const uint64_t periodNs = opt_.flat ? 0 : static_cast<uint64_t>(1e9 / opt_.fps);
    // Flat out, each client still stays under the server's per-address limit.
    const uint64_t minGapNs = static_cast<uint64_t>(1e9 * opt_.clientsPerAddress / opt_.maxClientFps);
    uint64_t k = 0;
    size_t rr = 0;
    int64_t forgiven = 0;
    uint64_t lastMove = t0, lastRx = 0;
    bool haveWin = false, haveEnd = false;
    uint64_t lastScanAudio = t0;
    while (n > 0) {
        uint64_t now = nowNs();
        if (!haveWin && now >= tWin_) {
            sWin_ = sample(opt_.serverPid, tot_.copiesRx);
            haveWin = true;
        }
        if (!haveEnd && now >= tEnd_) {
            sEnd_ = sample(opt_.serverPid, tot_.copiesRx);
            haveEnd = true;
        }
        if (now >= tStop_) break;
        int64_t waitNs = 0;
        if (now < tEnd_) {
            if (!opt_.flat) {
                for (int cap = 0; cap < 256; ++cap) {  // never starve the receive side
                    const uint64_t ts = t0 + static_cast<uint64_t>(static_cast<__uint128_t>(k) * periodNs / n);
                    if (ts > now) break;
                    sendFrame(clients_[static_cast<size_t>(audio_[k % n])]);
                    ++k;
                }
                const uint64_t next = t0 + static_cast<uint64_t>(static_cast<__uint128_t>(k) * periodNs / n);
                waitNs = next > now ? static_cast<int64_t>(next - now) : 0;
                if (waitNs < 100000) waitNs = 100000;
            } else {
                // Closed loop: at most --inflight frames' copies outstanding. When
                // nothing has moved for 20 ms the outstanding copies count as lost.
                if (tot_.copiesRx != lastRx) {
                    lastRx = tot_.copiesRx;
                    lastMove = now;
                }
                int64_t out =
                    static_cast<int64_t>(tot_.expectedAll) - static_cast<int64_t>(tot_.copiesRx) - forgiven;
                if (out < 0) {
                    forgiven += out;
                    out = 0;
                }
                const int64_t fanAvg = std::max<int64_t>(1, opt_.clientsPerRoom - 1);
                const int64_t cap = static_cast<int64_t>(opt_.inflight) * fanAvg;
                if (out >= cap && now - lastMove > 20000000ull) {
                    forgiven += out;
                    out = 0;
                    lastMove = now;
                }
                int sent = 0;
                size_t tried = 0;
                while (sent < opt_.burst && out < cap && tried < n) {
                    LgClient& c = clients_[static_cast<size_t>(audio_[rr])];
                    rr = (rr + 1) % n;
                    ++tried;
                    if (now - c.lastSendNs < minGapNs) continue;
                    sendFrame(c);
                    ++sent;
                    tried = 0;
                    out += roomJoined_[static_cast<size_t>(c.room)] - 1;
                }
                if (sent > 0) lastMove = now;
                waitNs = sent > 0 ? 0 : 200000;
            }
            if (!opt_.flat && tEnd_ > now && static_cast<int64_t>(tEnd_ - now) < waitNs) {
                waitNs = static_cast<int64_t>(tEnd_ - now);
            }
        } else {
            waitNs = static_cast<int64_t>(tStop_ - now);
        }
        pollOnce(waitNs);
        now = nowNs();
        if (now - lastScanAudio >= 1000000000ull) {
            heartbeats(now);
            lastScanAudio = now;
        }
        progress(now, true);
    }
    sStop_ = sample(opt_.serverPid, tot_.copiesRx);
    if (!haveWin) sWin_ = sStop_;
    if (!haveEnd) sEnd_ = sStop_;

    // Leave politely so that the server frees the rooms.
    for (auto& c : clients_) {
        if (c.stage == Stage::Joined || c.stage == Stage::WaitList) {
            sendBytes(c, c.session.seal(ptype::Disconnect));
        }
    }
    report();
    return failed_ > 0 || n == 0 ? 3 : 0;
}

// ---- report -----------------------------------------------------------------------------

double LoadGen::pct(double q) const {
    if (latCount_ == 0) return 0;
    const uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(latCount_)));
    uint64_t acc = 0;
    for (size_t i = 0; i < hist_.size(); ++i) {
        acc += hist_[i];
        if (acc >= want) return static_cast<double>(i) + 0.5;  // microseconds, middle of the bin
    }
    return static_cast<double>(latMaxNs_) / 1000.0;
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

void LoadGen::report() {
    std::vector<double> joins;
    for (const auto& c : clients_) {
        if (c.stage == Stage::Joined) joins.push_back(static_cast<double>(c.joinDoneNs - c.joinStartNs) / 1e6);
    }
    std::sort(joins.begin(), joins.end());
    auto jp = [&](double q) {
        if (joins.empty()) return 0.0;
        size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(joins.size()))) - 1;
        return joins[std::min(i, joins.size() - 1)];
    };
    uint64_t expected = 0;
    for (int idx : audio_) {
        const auto& c = clients_[static_cast<size_t>(idx)];
        expected += c.framesWindow * static_cast<uint64_t>(roomJoined_[static_cast<size_t>(c.room)] - 1);
    }
    const uint64_t got = std::min(tot_.copiesRxWindow, expected);
    const double loss = expected ? 100.0 * static_cast<double>(expected - got) / static_cast<double>(expected) : 0.0;
    const double winS = static_cast<double>(sStop_.t - sWin_.t) / 1e9;
    const double sendS = static_cast<double>(sEnd_.t - sWin_.t) / 1e9;
    const double serverCpuS = static_cast<double>(sStop_.serverNs - sWin_.serverNs) / 1e9;
    const double serverStatS =
        static_cast<double>(sStop_.serverTicks - sWin_.serverTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double selfCpuS = static_cast<double>(sStop_.selfNs - sWin_.selfNs) / 1e9;
    const uint64_t copiesCpu = sStop_.copiesRx - sWin_.copiesRx;  // every copy received in window and drain
    // Per-thread schedstat gives nanoseconds; utime + stime (clock ticks) is the
    // fall-back where the kernel keeps no schedstat.
    const double cpuS = serverCpuS > 0 ? serverCpuS : serverStatS;
    const bool haveCpu = opt_.serverPid > 0 && cpuS > 0;
    const double nsPerCopy = haveCpu && copiesCpu ? cpuS * 1e9 / static_cast<double>(copiesCpu) : 0;
    const double nsPerCopyStat = haveCpu && copiesCpu ? serverStatS * 1e9 / static_cast<double>(copiesCpu) : 0;
    const double copiesPerCpuS = haveCpu ? static_cast<double>(copiesCpu) / cpuS : 0;
    const double p50 = pct(0.50), p99 = pct(0.99), lmax = static_cast<double>(latMaxNs_) / 1000.0;
    const double joinTotal = static_cast<double>(joinPhaseEnd_ - joinPhaseStart_) / 1e9;

    FILE* human = opt_.jsonOnly ? stderr : stdout;
    char fpsText[32];
    std::snprintf(fpsText, sizeof fpsText, "%g frames/s", opt_.fps);
    std::fprintf(human,
                 "ostrel-loadgen: %d room(s) x %d clients, %s, payload %d bytes, server %s:%u\n"
                 "  joins: %d joined, %d failed in %.3f s (concurrency %d); per join p50 %.1f ms, p99 %.1f ms, "
                 "max %.1f ms; %" PRIu64 " list mismatches, %" PRIu64
                 " steps repeated\n"
                 "  audio window %.2f s (+drain %.2f s): frames sent %" PRIu64 " (total %" PRIu64
                 "), copies expected %" PRIu64 ", received %" PRIu64
                 ", loss %.3f %%\n"
                 "  one-way latency us: p50 %.1f, p99 %.1f, max %.1f (over 1.05 s: %" PRIu64 ")\n",
                 opt_.rooms, opt_.clientsPerRoom, opt_.flat ? "flat out" : fpsText, opt_.payload,
                 opt_.serverHost.c_str(), opt_.serverPort, joined_, failed_, joinTotal, opt_.joinConcurrency,
                 jp(0.50), jp(0.99), joins.empty() ? 0.0 : joins.back(), tot_.mismatches, tot_.joinRetries, sendS,
                 winS - sendS, tot_.framesWindow, tot_.framesSent, expected, tot_.copiesRxWindow, loss, p50, p99,
                 lmax, histOver_);
    if (haveCpu) {
        std::fprintf(human,
                     "  server CPU %.3f s (schedstat) / %.2f s (utime+stime) for %" PRIu64
                     " copies: %.0f ns per copy (%.0f by utime+stime), %.0f copies per CPU-second\n",
                     serverCpuS, serverStatS, copiesCpu, nsPerCopy, nsPerCopyStat, copiesPerCpuS);
    }
    std::fprintf(human,
                 "  load generator CPU %.3f s (%.0f %% of the window); checks: auth failures %" PRIu64
                 ", replays %" PRIu64 ", malformed %" PRIu64 ", wrong sender UID %" PRIu64 ", wrong room %" PRIu64
                 ", send errors %" PRIu64 ", reliable packets acknowledged %" PRIu64 "\n",
                 selfCpuS, winS > 0 ? 100.0 * selfCpuS / winS : 0.0, tot_.authFail, tot_.replay, tot_.bad,
                 tot_.wrongSender, tot_.wrongRoom, tot_.sendErrors, tot_.reliableAcked);

    ojson j;
    j["rooms"] = opt_.rooms;
    j["clients_per_room"] = opt_.clientsPerRoom;
    j["mode"] = opt_.flat ? "flat" : "paced";
    j["fps"] = opt_.flat ? 0.0 : opt_.fps;
    j["payload"] = opt_.payload;
    j["joined"] = joined_;
    j["join_failed"] = failed_;
    j["join_total_s"] = round3(joinTotal);
    j["join_p50_ms"] = round3(jp(0.50));
    j["join_p99_ms"] = round3(jp(0.99));
    j["join_max_ms"] = round3(joins.empty() ? 0.0 : joins.back());
    j["list_mismatches"] = tot_.mismatches;
    j["join_retries"] = tot_.joinRetries;
    j["handshake_restarts"] = tot_.handshakeRestarts;
    j["reliable_acked"] = tot_.reliableAcked;
    j["reliable_repeats_acked"] = tot_.reliableRepeats;
    j["stale_probes"] = tot_.staleProbes;
    j["replays"] = tot_.replay;
    j["send_s"] = round3(sendS);
    j["window_s"] = round3(winS);
    j["frames_window"] = tot_.framesWindow;
    j["frames_total"] = tot_.framesSent;
    j["copies_expected"] = expected;
    j["copies_received"] = tot_.copiesRxWindow;
    j["loss_pct"] = std::round(loss * 10000.0) / 10000.0;
    j["lat_p50_us"] = round3(p50);
    j["lat_p99_us"] = round3(p99);
    j["lat_max_us"] = round3(lmax);
    j["server_cpu_s"] = haveCpu ? round3(serverCpuS) : 0.0;
    j["server_stat_cpu_s"] = haveCpu ? round3(serverStatS) : 0.0;
    j["copies_for_cpu"] = copiesCpu;
    j["ns_per_copy"] = std::round(nsPerCopy * 10.0) / 10.0;
    j["ns_per_copy_stat"] = std::round(nsPerCopyStat * 10.0) / 10.0;
    j["copies_per_cpu_s"] = std::round(copiesPerCpuS);
    j["load_cpu_s"] = round3(selfCpuS);
    j["auth_fail"] = tot_.authFail;
    j["wrong_sender"] = tot_.wrongSender;
    j["wrong_room"] = tot_.wrongRoom;
    j["bad"] = tot_.bad;
    j["send_errors"] = tot_.sendErrors;
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

}  // namespace lg

int main(int argc, char** argv) {
    lg::LoadGen gen(lg::parseOptions(argc, argv));
    return gen.run();
}
