// The stored rows: each opens only in its own place (table, uid, room), an
// old database sealed without that binding is read once and written again
// bound, incremental saves leave exactly the rows a full save writes, and a
// restored session's counter jumps past anything it could have sent.
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "inbox/inbox_store.h"
#include "persist/record.h"
#include "persist/state_forms.h"
#include "persist/vault.h"
#include "persist_world.h"

namespace ostrel::test_support {
namespace {

using namespace std::chrono_literals;
using persist::Bytes;

std::filesystem::path dbOf(const TempDir& dir) { return dir.data() / "server_state.db"; }

size_t count(const ServerWorld& w, std::string_view message) { return w.capture->find(message).size(); }

// The storage key of a data directory (its vault, the build's pepper, no master key).
persist::StorageKey keyOf(const TempDir& dir) {
    std::ifstream in(dir.data() / persist::kVaultFileName, std::ios::binary);
    const std::string vault((std::istreambuf_iterator<char>(in)), {});
    auto key = persist::deriveStorageKey(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(vault.data()), vault.size()),
        persist::storagePepper(), "");
    if (!key) throw std::runtime_error("key: " + key.error().text);
    return *key;
}

struct Row {
    std::string key;      // rooms: uid; clients: uid
    std::string roomUid;  // clients only
    Bytes sealed;
};

std::vector<Row> readRows(const std::filesystem::path& db, const std::string& table) {
    std::vector<Row> out;
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = table == "rooms" ? "SELECT uid, '', data_encrypted FROM rooms"
                                                 : "SELECT uid, room_uid, data_encrypted FROM active_clients";
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                Row r;
                r.key = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                r.roomUid = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
                r.sealed.assign(p, p + sqlite3_column_bytes(st, 2));
                out.push_back(std::move(r));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// Every row of a database opened with its binding: "rooms/<uid>" or
// "clients/<uid>/<room>" -> its JSON text ("<does not open>" when it fails).
std::map<std::string, std::string> openedRows(const TempDir& dir) {
    const auto key = keyOf(dir);
    std::map<std::string, std::string> out;
    for (const auto& r : readRows(dbOf(dir), "rooms")) {
        auto plain = persist::openRecord(key, r.sealed, persist::roomRowBinding(r.key));
        out["rooms/" + r.key] = plain ? std::string(plain->begin(), plain->end()) : "<does not open>";
    }
    for (const auto& r : readRows(dbOf(dir), "active_clients")) {
        const auto uid = static_cast<uint16_t>(std::stoi(r.key));
        auto plain = persist::openRecord(key, r.sealed, persist::clientRowBinding(uid, r.roomUid));
        out["clients/" + r.key + "/" + r.roomUid] =
            plain ? std::string(plain->begin(), plain->end()) : "<does not open>";
    }
    return out;
}

// Two rooms of two members each, saved once.
struct SavedWorld {
    TempDir dir;
    std::string hallUid, yardUid;
    SavedWorld() {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        auto hall = w.makeRoom("hall");
        auto yard = w.makeRoom("yard");
        hall->PasswordHash = "$2b$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0";
        w.addMember(hall, 1, "ann");
        w.addMember(hall, 2, "bob");
        w.addMember(yard, 3, "cat");
        w.addMember(yard, 4, "dan");
        hallUid = hall->UID;
        yardUid = yard->UID;
        if (!store->saveState()) throw std::runtime_error("save failed");
    }
};

// ---- binding ----------------------------------------------------------------------------------

TEST(PersistRows, ARowMovedSwappedOrCopiedElsewhereDoesNotOpen) {
    struct Case {
        const char* name;
        std::function<std::string(const SavedWorld&)> sql;
        std::vector<std::string> decryptErrors;  // "room <uid>" / "client <uid>"
        std::string restored;                    // "rooms=.. clients=.."
    };
    const std::vector<Case> cases = {
        {"two clients' rows swapped",
         [](const SavedWorld&) {
             return std::string(
                 "CREATE TEMP TABLE t AS SELECT uid, data_encrypted FROM active_clients; "
                 "UPDATE active_clients SET data_encrypted = "
                 "(SELECT data_encrypted FROM t WHERE t.uid = 3 - active_clients.uid) "
                 "WHERE uid IN (1, 2)");
         },
         {"client 1", "client 2"},
         "rooms=2 clients=2"},
        {"a client moved into the password room",
         [](const SavedWorld& s) {
             return "UPDATE active_clients SET room_uid = '" + s.hallUid + "' WHERE uid = 3";
         },
         {"client 3"},
         "rooms=2 clients=3"},
        {"a client's row under another uid",
         [](const SavedWorld&) { return std::string("UPDATE active_clients SET uid = 9 WHERE uid = 4"); },
         {"client 9"},
         "rooms=2 clients=3"},
        {"one room's row copied over the other's",
         [](const SavedWorld& s) {
             return "UPDATE rooms SET data_encrypted = (SELECT data_encrypted FROM rooms WHERE uid = '" + s.hallUid +
                    "') WHERE uid = '" + s.yardUid + "'";
         },
         {"room yard"},
         "rooms=1 clients=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SavedWorld saved;
        execSql(dbOf(saved.dir), c.sql(saved));
        ServerWorld w;
        auto store = openStore(w, saved.dir.data());
        store->loadState();
        std::vector<std::string> errors;
        for (const auto& r : w.capture->find("Failed to decrypt room data")) {
            errors.push_back(std::string("room ") + (attr(r, "uid") == saved.yardUid ? "yard" : "hall"));
        }
        for (const auto& r : w.capture->find("Failed to decrypt client data"))
            errors.push_back("client " + attr(r, "uid"));
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, c.decryptErrors);
        auto done = w.capture->find("State restoration complete");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ("rooms=" + attr(done[0], "rooms") + " clients=" + attr(done[0], "clients"), c.restored);
        // Nobody got into the password room but its own members.
        if (auto hall = w.server->rooms().find(saved.hallUid)) {
            for (const auto& e : hall->listAndHash().first) EXPECT_TRUE(e.uid == 1 || e.uid == 2) << e.uid;
        }
    }
}

// A database of an earlier build (rows and check value sealed with no
// associated data, no sealed save time) is restored, and at once written
// again in the bound form.
TEST(PersistRows, AnUnboundDatabaseOfAnEarlierBuildIsRestoredAndRewrittenBound) {
    SavedWorld saved;
    const auto key = keyOf(saved.dir);
    auto unseal = [&](const Bytes& sealed, const std::string& binding) {
        auto plain = persist::openRecord(key, sealed, binding);
        EXPECT_TRUE(plain) << binding;
        auto again = persist::sealRecord(key, plain ? *plain : Bytes{});
        return again ? *again : Bytes{};
    };
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(dbOf(saved.dir).c_str(), &h), SQLITE_OK);
        auto put = [&](const std::string& sql, const Bytes& blob) {
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
            sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        };
        for (const auto& r : readRows(dbOf(saved.dir), "rooms")) {
            put("UPDATE rooms SET data_encrypted = ? WHERE uid = '" + r.key + "'",
                unseal(r.sealed, persist::roomRowBinding(r.key)));
        }
        for (const auto& r : readRows(dbOf(saved.dir), "active_clients")) {
            put("UPDATE active_clients SET data_encrypted = ? WHERE uid = " + r.key,
                unseal(r.sealed, persist::clientRowBinding(static_cast<uint16_t>(std::stoi(r.key)), r.roomUid)));
        }
        auto check = persist::sealRecord(
            key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(persist::storageCheckText().data()),
                                          persist::storageCheckText().size()));
        ASSERT_TRUE(check);
        put("UPDATE metadata SET value = ? WHERE key = 'encryption_test'", *check);
        sqlite3_exec(h, "DELETE FROM metadata WHERE key = 'save_time'", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    }
    for (const auto& [row, text] : openedRows(saved.dir)) EXPECT_EQ(text, "<does not open>") << row;

    ServerWorld w;
    auto store = openStore(w, saved.dir.data());
    store->loadState();
    EXPECT_EQ(w.server->rooms().count(), 2);
    EXPECT_EQ(w.server->clients().count(), 4);
    EXPECT_EQ(count(w, "Failed to decrypt room data") + count(w, "Failed to decrypt client data"), 0u);
    EXPECT_EQ(count(w, "Stored state rewritten in the current format"), 1u);
    const auto rows = openedRows(saved.dir);
    EXPECT_EQ(rows.size(), 6u);
    for (const auto& [row, text] : rows) EXPECT_NE(text, "<does not open>") << row;
    EXPECT_EQ(rowCount(dbOf(saved.dir), "metadata"), 3);
}

// ---- incremental saves ---------------------------------------------------------------------------

// Random changes of every kind a room or client row holds; after each round
// an incremental save into one database must leave the same rows (as opened
// JSON texts) as a full save of the same moment into another.
TEST(PersistRows, IncrementalSavesLeaveExactlyTheRowsOfAFullSave) {
    TempDir incDir;
    ServerWorld w;
    auto incremental = openStore(w, incDir.data());
    std::mt19937 rng(20261215);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

    std::vector<std::shared_ptr<Room>> rooms = {w.makeRoom("r0"), w.makeRoom("r1")};
    std::map<uint16_t, std::shared_ptr<Room>> members;
    uint16_t nextUid = 1;
    auto join = [&] {
        auto room = rooms[pick(rooms.size())];
        const uint16_t uid = nextUid++;
        w.addMember(room, uid, "m" + std::to_string(uid));
        members[uid] = room;
    };
    for (int i = 0; i < 6; ++i) join();
    ASSERT_TRUE(incremental->saveState());
    EXPECT_TRUE(incremental->saveFigures().lastWasFull);

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int op = 0; op < 4; ++op) {
            switch (pick(8)) {
                case 0: join(); break;
                case 1: {  // a departure: out of the table and the list
                    if (members.empty()) break;
                    auto it = std::next(members.begin(), static_cast<long>(pick(members.size())));
                    w.unregister(it->first);
                    w.editList(*it->second, [&](MemberList& l) {
                        std::erase_if(l, [&](const auto& e) { return e.uid == it->first; });
                    });
                    members.erase(it);
                    break;
                }
                case 2: {  // a token issued or one removed
                    auto room = rooms[pick(rooms.size())];
                    const TokenMap tokens = room->tokens();
                    if (tokens.empty() || pick(2) == 0) {
                        room->putToken("h" + std::to_string(rng()),
                                       RoomToken{"abcdef...", WallClock::now() + 1h, false, 1});
                    } else {
                        room->eraseTokens({tokens.begin()->first});
                    }
                    break;
                }
                case 3: {  // a role change (promotion, or a kick's demotion)
                    if (members.empty()) break;
                    auto it = std::next(members.begin(), static_cast<long>(pick(members.size())));
                    const int role = pick(2) == 0 ? 2 : 0;
                    w.server->clients().find(it->first)->Role.store(role);
                    w.editList(*it->second, [&](MemberList& l) {
                        for (auto& e : l) {
                            if (e.uid == it->first) e.role = role;
                        }
                    });
                    break;
                }
                case 4: {  // traffic: counters and windows move
                    if (members.empty()) break;
                    auto c = w.server->clients().find(
                        std::next(members.begin(), static_cast<long>(pick(members.size())))->first);
                    c->Session.OutboundSeq.fetch_add(1 + pick(50));
                    wire::verifyInboundSequence(c->Session, c->Session.LastInboundSeq + 1 + pick(3));
                    break;
                }
                case 5: {  // a key deposit
                    if (members.size() < 2) break;
                    auto owner = std::next(members.begin(), static_cast<long>(pick(members.size())));
                    if (auto inbox = w.inbox(owner->second, owner->first)) {
                        std::unique_lock lock(inbox->inboxMutex);
                        depositKey(*inbox, static_cast<uint16_t>(1 + pick(40)), "k" + std::to_string(rng()));
                    }
                    break;
                }
                case 6: {  // an address change
                    if (members.empty()) break;
                    auto c = w.server->clients().find(
                        std::next(members.begin(), static_cast<long>(pick(members.size())))->first);
                    c->RemoteAddr.store(UdpAddr{0x7f000001, static_cast<uint16_t>(1000 + pick(60000))});
                    break;
                }
                case 7:  // a new room
                    rooms.push_back(w.makeRoom("r" + std::to_string(rooms.size())));
                    break;
            }
        }
        ASSERT_TRUE(incremental->saveState());
        EXPECT_FALSE(incremental->saveFigures().lastWasFull);
        TempDir fullDir;
        {
            auto full = persist::StateStore::open(
                persist::StateStoreDeps{w.server->clients(), w.server->uids(), w.server->rooms(),
                                        w.server->roomWorkers(), w.server->inboxes(), w.server->runtime(),
                                        w.server->log()},
                persist::StateStoreSettings{.dataDir = fullDir.data()});
            ASSERT_TRUE(full);
            ASSERT_TRUE((*full)->saveState());
            EXPECT_TRUE((*full)->saveFigures().lastWasFull);
        }
        EXPECT_EQ(openedRows(incDir), openedRows(fullDir));
    }

    // Nothing changed: the save writes no row at all.
    ASSERT_TRUE(incremental->saveState());
    EXPECT_EQ(incremental->saveFigures().lastRowsWritten, 0u);
}

// ---- restored counters ----------------------------------------------------------------------------

TEST(PersistRows, ARestoredCounterJumpsPastTheFloorGrowsWithTimeAndNeverWraps) {
    constexpr uint64_t kFloor = uint64_t{1} << 40;
    constexpr uint64_t kRandomTop = (uint64_t{1} << 43) - 1;
    constexpr int64_t kCap = int64_t{1} << 34;  // microseconds, about 4.8 hours
    struct Case {
        uint64_t stored;
        int64_t since;  // microseconds since the save
        uint64_t random;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {0, 0, 0, kFloor},
        {41, 0, 0, 41 + kFloor},
        {41, 0, ~uint64_t{0}, 41 + kFloor + kRandomTop},  // only the low 43 bits of the draw count
        {41, 1'000'000, 0, 41 + kFloor + (uint64_t{1'000'000} << 23)},
        {41, -5'000'000, 0, 41 + kFloor},                              // a save time ahead of now adds no time
        {41, kCap + 1'000'000, 0, 41 + kFloor + (uint64_t{1} << 57)},  // time is capped
        {uint64_t{1} << 63, kCap, ~uint64_t{0}, (uint64_t{1} << 63) + kFloor + (uint64_t{1} << 57) + kRandomTop},
        {(uint64_t{1} << 63) + 1, 0, 0, std::nullopt},  // would come near wrapping: not continued
        {~uint64_t{0}, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(persist::restoredOutboundSeq(c.stored, c.since, c.random), c.want)
            << c.stored << " " << c.since << " " << c.random;
    }
    // A restore 1.1 s after another starts above it whatever both draws were,
    // and above 2^30 numbers sent in between.
    const uint64_t early = *persist::restoredOutboundSeq(1000, 60'000'000, kRandomTop);
    const uint64_t late = *persist::restoredOutboundSeq(1000, 61'100'000, 0);
    EXPECT_GT(late, early + (uint64_t{1} << 30));
}

// Two restores of the same saved state (a backup put back twice) give the
// session counters past anything sent before the save, the later restore
// (2 s after the first) above the earlier one.
TEST(PersistRows, ALaterRestoreOfOneSaveStartsAboveAnEarlierOne) {
    SavedWorld saved;
    const auto copy = saved.dir.data().parent_path() / "copy";
    std::filesystem::copy(saved.dir.data(), copy, std::filesystem::copy_options::recursive);
    std::vector<uint64_t> counters;
    for (int run = 0; run < 2; ++run) {
        std::filesystem::remove_all(saved.dir.data());
        std::filesystem::copy(copy, saved.dir.data(), std::filesystem::copy_options::recursive);
        ServerWorld w;
        if (run == 1) TestClock::advance(2s);
        auto store = openStore(w, saved.dir.data());
        store->loadState();
        auto ann = w.server->clients().find(1);
        ASSERT_TRUE(ann);
        counters.push_back(ann->Session.OutboundSeq.load());
        EXPECT_GE(counters.back(), uint64_t{1} << 40);
    }
    EXPECT_GT(counters[1], counters[0] + (uint64_t{1} << 30));
}

// A client admitted but not yet listed when the state was saved is announced
// again with the public key it joined with; a row without that key (an
// earlier build's) cannot be, and the client is not restored.
TEST(PersistRows, AnUnlistedClientWithoutItsPublicKeyIsNotRestored) {
    TempDir dir;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann", 2);
        auto bob = w.addMember(room, 2, "bob");
        bob->PublicKey.clear();
        w.editList(*room, [](MemberList& l) { l.pop_back(); });
        ASSERT_TRUE(store->saveState());
    }
    ServerWorld w;
    auto store = openStore(w, dir.data());
    store->loadState();
    EXPECT_EQ(count(w, "Restored client not in its room's list and stored without its public key: not restored"),
              1u);
    EXPECT_FALSE(w.server->clients().find(2));
    EXPECT_FALSE(w.server->uids().isUsed(2));
    EXPECT_TRUE(w.server->clients().find(1));
}

}  // namespace
}  // namespace ostrel::test_support
