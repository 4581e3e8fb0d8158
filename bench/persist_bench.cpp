// persist_bench: the state database at a given size, timed.
//
// Fills a server (on the in-memory transport) with N clients in M rooms: full
// member lists, every member's inbox holding a key of every other member of its
// room, two tokens per room, a session key and sequence state per client. Then
// times S full saves of the whole state (every row written, as the first save
// after a start), with the sealed bytes each writes and the growth of the
// resident set during one; then S incremental saves after CHANGED_PCT percent
// of the clients had traffic (their counters and windows moved), with the
// rows and bytes each writes; and a restore into a second server from the
// same directory: opening the store (key derivation with Argon2id, opening
// the database) and loading the state. Prints one JSON line. The data directory is left in place, so that the real
// binary can be started on it (bench/persist-bench.sh).
//
// Usage: persist_bench --clients N --rooms M --dir DATA_DIR [--saves S] [--key-bytes B] [--changed-pct P]
// OSTREL_MASTER_KEY is read like the server reads it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/uuid.h"
#include "net/memory_transport.h"
#include "persist/state_store.h"
#include "server/server.h"

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

class NoLog final : public LogHandler {
public:
    bool enabled(LogLevel) const override { return false; }
    void handle(const LogRecord&) override {}
};

struct Args {
    int clients = 1000;
    int rooms = 100;
    int saves = 5;
    int keyBytes = 80;  // an encrypted sender key: ~108 Base64 characters
    double changedPct = 1;
    std::string dir;
};

Args parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--clients") a.clients = std::atoi(v);
        else if (k == "--rooms") a.rooms = std::atoi(v);
        else if (k == "--saves") a.saves = std::atoi(v);
        else if (k == "--key-bytes") a.keyBytes = std::atoi(v);
        else if (k == "--dir") a.dir = v;
        else if (k == "--changed-pct") a.changedPct = std::atof(v);
    }
    if (a.dir.empty() || a.clients < 1 || a.rooms < 1 || a.clients > 65535 || a.saves < 1) {
        std::fprintf(stderr,
                     "usage: persist_bench --clients N --rooms M --dir DATA_DIR [--saves S] [--key-bytes B]\n");
        std::exit(2);
    }
    return a;
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct World {
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2, 2);
    std::unique_ptr<Server> server;
    World() {
        runtime->start();
        server = Server::createWithTransport(Config{}, std::make_shared<Logger>(std::make_shared<NoLog>()), runtime,
                                             std::make_shared<MemoryTransport>());
    }
    ~World() {
        server.reset();
        runtime.reset();
    }
    std::shared_ptr<persist::StateStore> open(const std::string& dir) {
        const char* mk = std::getenv("OSTREL_MASTER_KEY");
        Server& s = *server;
        auto store = persist::StateStore::open(
            persist::StateStoreDeps{s.clients(), s.uids(), s.rooms(), s.roomWorkers(), s.inboxes(), s.runtime(),
                                    s.log()},
            persist::StateStoreSettings{.dataDir = dir, .maxStateAgeMinutes = 15, .masterKey = mk ? mk : ""});
        if (!store) {
            std::fprintf(stderr, "persist_bench: %s\n", store.error().text.c_str());
            std::exit(1);
        }
        s.setStateSaver(*store);
        return *store;
    }
};

std::string randomText(std::mt19937_64& rng, size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return crypto::base64Encode(std::span<const uint8_t>(b));
}

void populate(Server& s, const Args& a) {
    std::mt19937_64 rng(42);
    const auto now = WallClock::now();
    uint16_t uid = 0;
    for (int r = 0; r < a.rooms; ++r) {
        auto room = std::make_shared<Room>(crypto::newUuidV4(), "room-" + std::to_string(r), s.runtime().executor());
        room->CreationTime = now;
        room->PasswordHash = "$2b$10$" + randomText(rng, 40).substr(0, 53);
        room->putToken(randomText(rng, 32), RoomToken{"abcdef...", now + std::chrono::hours(1), false, 0});
        room->putToken(randomText(rng, 32), RoomToken{"ghijkl...", {}, true, 0});
        const int members = a.clients / a.rooms + (r < a.clients % a.rooms ? 1 : 0);
        std::vector<uint16_t> uids;
        MemberList list;
        for (int m = 0; m < members; ++m) {
            ClientSeed seed;
            seed.UID = ++uid;
            seed.Username = "user-" + std::to_string(uid);
            seed.RoomUID = room->UID;
            seed.Addr = UdpAddr{0x0a000000u + uid, static_cast<uint16_t>(20000 + uid % 40000)};
            seed.PublicKey = randomText(rng, 32);
            seed.ListSynced = true;
            seed.RoomMembers = room->members;
            seed.SessionKey.resize(32);
            for (auto& x : seed.SessionKey) x = static_cast<uint8_t>(rng());
            seed.Sequence = wire::SequenceState{rng() % 100000, rng() % 100000, rng()};
            auto c = makeClient(std::move(seed), WallClock::now(), MonoClock::now());
            s.clients().insert(c);
            s.uids().markUsed(c->UID);
            list.push_back(wire::UserInListInfo{c->UID, c->Username, c->PublicKey, m == 0 ? 2 : 0});
            uids.push_back(c->UID);
        }
        room->restoreContents(std::move(list), room->tokens(), MonoClock::now());
        s.rooms().insert(room);
        for (uint16_t owner : uids) {
            InboxContent in;
            in.OwnerUID = owner;
            in.Version = uids.size() - 1;
            for (uint16_t from : uids) {
                if (from != owner)
                    in.EncryptedKeys.push_back({from, randomText(rng, static_cast<size_t>(a.keyBytes))});
            }
            s.inboxes().restore(room->UID, std::move(in));
        }
    }
}

// A /proc/self/status figure in KiB (VmRSS, VmHWM).
long statusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long v = 0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
    }
    std::fclose(f);
    return v;
}

// Starts a new peak of the resident set (VmHWM) at the current size.
void resetPeakRss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    std::fputs("5", f);
    std::fclose(f);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

uintmax_t fileSize(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parseArgs(argc, argv);
    std::filesystem::remove_all(a.dir);

    double populateMs = 0, firstOpenMs = 0;
    std::vector<double> saves, incSaves, fullBytes, incBytes, incRows;
    long fullSaveRssGrowthKb = 0;
    uintmax_t dbBytes = 0, walBytes = 0;
    {
        World w;
        auto t0 = Clock::now();
        auto store = w.open(a.dir);
        firstOpenMs = msSince(t0);
        t0 = Clock::now();
        populate(*w.server, a);
        populateMs = msSince(t0);
        for (int i = 0; i < a.saves; ++i) {
            store->saveFullNextTime();
            const long rssBefore = statusKb("VmRSS");
            resetPeakRss();
            t0 = Clock::now();
            if (!store->saveState()) std::exit(1);
            saves.push_back(msSince(t0));
            fullSaveRssGrowthKb = std::max(fullSaveRssGrowthKb, statusKb("VmHWM") - rssBefore);
            fullBytes.push_back(static_cast<double>(store->saveFigures().lastBytesWritten));
        }
        // Traffic of a few clients between saves: their counters and windows
        // move, nothing else does.
        std::mt19937_64 rng(7);
        auto all = w.server->clients().all();
        const size_t changed = std::max<size_t>(1, static_cast<size_t>(all.size() * a.changedPct / 100));
        for (int i = 0; i < a.saves; ++i) {
            std::shuffle(all.begin(), all.end(), rng);
            for (size_t k = 0; k < changed; ++k) {
                all[k]->Session.OutboundSeq.fetch_add(50);
                wire::verifyInboundSequence(all[k]->Session, all[k]->Session.LastInboundSeq + 3);
            }
            t0 = Clock::now();
            if (!store->saveState()) std::exit(1);
            incSaves.push_back(msSince(t0));
            const auto f = store->saveFigures();
            incBytes.push_back(static_cast<double>(f.lastBytesWritten));
            incRows.push_back(static_cast<double>(f.lastRowsWritten));
        }
        dbBytes = fileSize(store->databasePath());
        walBytes = fileSize(store->databasePath().string() + "-wal");
    }

    double openMs = 0, loadMs = 0;
    int rooms = 0, clients = 0;
    {
        World w;
        auto t0 = Clock::now();
        auto store = w.open(a.dir);
        openMs = msSince(t0);
        t0 = Clock::now();
        store->loadState();
        loadMs = msSince(t0);
        rooms = w.server->rooms().count();
        clients = w.server->clients().count();
    }

    std::vector<double> sorted = saves;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> incSorted = incSaves;
    std::sort(incSorted.begin(), incSorted.end());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "{\"clients\":%d,\"rooms\":%d,\"populate_ms\":%.1f,\"first_open_ms\":%.1f,\"save_ms_median\":%.1f,"
        "\"save_ms_min\":%.1f,\"save_ms_max\":%.1f,\"saves\":%d,\"full_bytes\":%.0f,\"full_save_rss_kb\":%ld,"
        "\"changed_pct\":%.2f,\"inc_ms_median\":%.2f,\"inc_ms_max\":%.2f,\"inc_rows\":%.0f,\"inc_bytes\":%.0f,"
        "\"inc_bytes_pct\":%.2f,\"db_bytes\":%ju,\"wal_bytes\":%ju,"
        "\"open_ms\":%.1f,\"load_ms\":%.1f,\"restored_rooms\":%d,\"restored_clients\":%d,\"maxrss_kb\":%ld}\n",
        a.clients, a.rooms, populateMs, firstOpenMs, sorted[sorted.size() / 2], sorted.front(), sorted.back(),
        a.saves, median(fullBytes), fullSaveRssGrowthKb, a.changedPct, incSorted[incSorted.size() / 2],
        incSorted.back(), median(incRows), median(incBytes), 100.0 * median(incBytes) / median(fullBytes), dbBytes,
        walBytes, openMs, loadMs, rooms, clients, ru.ru_maxrss);
    return rooms == a.rooms && clients == a.clients ? 0 : 1;
}
