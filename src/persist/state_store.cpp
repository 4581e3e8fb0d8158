#include "persist/state_store.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <sodium.h>

#include "common/text.h"
#include "crypto/aes_gcm.h"
#include "persist/database_file.h"
#include "persist/state_forms.h"
#include "persist/vault.h"
#include "rooms/list_sync.h"
#include "wire/session_cipher.h"

namespace ostrel::persist {

namespace {

constexpr const char* kDefaultDatabaseName = "server_state.db";

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value BLOB);",
    "CREATE TABLE IF NOT EXISTS rooms (uid TEXT PRIMARY KEY, data_encrypted BLOB);",
    "CREATE TABLE IF NOT EXISTS active_clients (uid INTEGER PRIMARY KEY, room_uid TEXT, data_encrypted BLOB);",
};

// Databases of the format before sealed rows kept clients without the column
// data_encrypted: both row tables go and are made again empty.
void dropOldFormatTables(SqliteDb& db, Logger& log) {
    bool sealedColumn = false;
    if (auto info = Statement::prepare(db, "PRAGMA table_info(active_clients)")) {
        for (auto row = info->step(); row.ok() && *row; row = info->step()) {
            if (info->columnText(1) == "data_encrypted") sealedColumn = true;
        }
    }
    bool exists = false;
    if (auto table =
            Statement::prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='active_clients'")) {
        auto row = table->step();
        exists = row.ok() && *row;
    }
    if (exists && !sealedColumn) {
        log.warn("Old database format detected. Migrating...");
        (void)db.exec("DROP TABLE active_clients; DROP TABLE rooms;");
    }
}

// A new database file is made readable by its owner only; SQLite gives its
// journal files the same mode.
void createPrivateFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Runs the query and hands each row to onRow; a query or step error is logged
// with failureMessage and ends the walk.
template <class OnRow>
void forEachRow(SqliteDb& db, Logger& log, const char* sql, const char* failureMessage, OnRow onRow) {
    auto query = Statement::prepare(db, sql);
    if (!query) {
        log.error(failureMessage, "error", query.error());
        return;
    }
    for (;;) {
        auto row = query->step();
        if (!row) {
            log.error(failureMessage, "error", row.error());
            return;
        }
        if (!*row) return;
        onRow(*query);
    }
}

// The metadata keys. "last_save" is the save time in the clear (operators and
// older builds read it); "save_time" is the same text sealed, so that an
// edited save time is noticed; "encryption_test" is the sealed check text.
constexpr const char* kLastSaveKey = "last_save";
constexpr const char* kSaveTimeKey = "save_time";
constexpr const char* kCheckKey = "encryption_test";

// Opens the database and makes it ready for use; the check runs before any
// statement writes. A damaged file gives a null connection, with SQLite's text
// in `problem`.
Result<std::unique_ptr<SqliteDb>> openPrepared(const std::filesystem::path& dbPath, Logger& log,
                                               std::string& problem) {
    createPrivateFile(dbPath);
    auto db = SqliteDb::open(dbPath);
    if (!db) return db.error();
    auto health = checkDatabaseHealth(**db);
    if (!health) return health.error();
    if (health->damaged) {
        problem = health->problem;
        return std::unique_ptr<SqliteDb>();
    }
    dropOldFormatTables(**db, log);
    (void)(*db)->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    for (const char* statement : kSchema) {
        if (Status st = (*db)->exec(statement); !st) {
            if (!lastErrorMeansDamage(**db)) return st.error();
            problem = st.error().text;
            return std::unique_ptr<SqliteDb>();
        }
    }
    return std::move(*db);
}

}  // namespace

Result<std::shared_ptr<StateStore>> StateStore::open(StateStoreDeps deps, StateStoreSettings settings) {
    std::error_code ec;
    const bool made = std::filesystem::create_directories(settings.dataDir, ec);
    if (ec) return makeError("could not create data directory: " + ec.message());
    if (made) ::chmod(settings.dataDir.c_str(), 0755);

    const std::filesystem::path vaultPath = settings.dataDir / kVaultFileName;
    auto key = deriveEncryptionKey(vaultPath, settings.masterKey, deps.log);
    if (!key) return wrapError("failed to derive encryption key", key.error());

    const std::filesystem::path dbPath = settings.sqlitePath.empty() ? settings.dataDir / kDefaultDatabaseName
                                                                     : std::filesystem::path(settings.sqlitePath);
    auto found = checkDatabasePath(dbPath);
    if (!found) return found.error();

    std::string problem;
    auto prepare = [&] { return openPrepared(dbPath, deps.log, problem); };
    auto db = prepare();
    if (!db) return db.error();
    if (!*db) {
        // A damaged file would stop every start (a restart loop under a
        // service manager); it is kept beside the new one for inspection.
        auto moved = moveAside(found->file, "damaged", std::chrono::system_clock::now());
        if (!moved) return wrapError("could not move the damaged database aside", moved.error());
        deps.log.error("Stored state database is damaged: moved aside, starting empty", "path", dbPath.string(),
                       "moved_to", moved->string(), "error", problem);
        db = prepare();
        if (!db) return db.error();
        if (!*db) return makeError("the new database " + dbPath.string() + " is damaged too: " + problem);
    }
    std::shared_ptr<StateStore> store(
        new StateStore(deps, std::move(settings), *key, std::move(*db), vaultPath, dbPath));
    store->databaseExistedAtStart_ = found->existed;
    store->movedAsideAtStart_ = problem.size() > 0;
    return store;
}

StateStore::StateStore(StateStoreDeps deps, StateStoreSettings settings, StorageKey key,
                       std::unique_ptr<SqliteDb> db, std::filesystem::path vaultPath, std::filesystem::path dbPath)
    : d_(deps),
      settings_(std::move(settings)),
      vaultPath_(std::move(vaultPath)),
      dbPath_(std::move(dbPath)),
      db_(std::move(db)),
      key_(key) {
    saveThread_ = std::thread([this] { runSaveThread(); });
}

StateStore::~StateStore() {
    close();
    sodium_memzero(key_.data(), key_.size());
}

// ---- saving -------------------------------------------------------------------------

void StateStore::saveStateAsync() { saveStateAsync(nullptr); }

void StateStore::saveStateAsync(std::function<void(bool)> done) {
    {
        std::lock_guard lock(queueMutex_);
        if (closed_) return;
        if (done) waiting_.push_back(std::move(done));
        requested_ = true;
    }
    wake_.notify_one();
}

void StateStore::runSaveThread() {
    // Sealing and writing thousands of rows must not take CPU from the
    // receive workers: this thread runs at nice 19, so a worker woken by a
    // datagram preempts it at once. Not SCHED_IDLE: on a saturated machine
    // that starves saves (and the invitations waiting for them) outright.
    // The copies it makes under the services' locks are short, so a low
    // priority never holds those locks for long.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    for (;;) {
        std::vector<std::function<void(bool)>> callbacks;
        {
            std::unique_lock lock(queueMutex_);
            wake_.wait(lock, [this] { return requested_ || closed_; });
            if (closed_) return;
            requested_ = false;
            running_ = true;
            // The requests so far are all answered by this save: it copies
            // the services after they were made.
            callbacks.swap(waiting_);
        }
        const bool committed = saveState();
        for (auto& done : callbacks) done(committed);
        {
            std::lock_guard lock(queueMutex_);
            running_ = false;
        }
        idle_.notify_all();
    }
}

void StateStore::waitForBackgroundSaves() {
    std::unique_lock lock(queueMutex_);
    idle_.wait(lock, [this] { return closed_ || (!running_ && !requested_); });
}

void StateStore::close() {
    {
        std::lock_guard lock(queueMutex_);
        closed_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    idle_.notify_all();
    if (saveThread_.joinable() && saveThread_.get_id() != std::this_thread::get_id()) saveThread_.join();
    std::lock_guard save(saveMutex_);
    db_.reset();
}

bool StateStore::saveState() {
    std::lock_guard save(saveMutex_);
    return saveLocked();
}

bool StateStore::saveLocked() {
    if (!db_) return false;
    // Real elapsed time, not the test-adjustable MonoClock.
    const auto started = std::chrono::steady_clock::now();
    SaveFigures figures;
    const bool ok = writeState(figures);
    lastSaveNs_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (ok) {
        lastSuccessUnixMs_.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count());
        lastRowsWritten_.store(figures.lastRowsWritten);
        lastBytesWritten_.store(figures.lastBytesWritten);
        lastWasFull_.store(figures.lastWasFull);
    } else {
        saveFailures_.fetch_add(1);
    }
    saves_.fetch_add(1);
    return ok;
}

StateStore::SaveFigures StateStore::saveFigures() const {
    return SaveFigures{.saves = saves_.load(),
                       .failures = saveFailures_.load(),
                       .lastDurationSeconds = static_cast<double>(lastSaveNs_.load()) / 1e9,
                       .lastSuccessUnixSeconds = static_cast<double>(lastSuccessUnixMs_.load()) / 1e3,
                       .lastRowsWritten = lastRowsWritten_.load(),
                       .lastBytesWritten = lastBytesWritten_.load(),
                       .lastWasFull = lastWasFull_.load()};
}

namespace {

// Saves run at nice 19, but the scheduler lets a thread woken by a datagram
// preempt a running nice-19 one only once their virtual run times differ by
// more than its wake-up granularity (milliseconds): the receive worker would
// wait for the save's slice to end (measured: +1.5 to +2.6 ms of audio p99
// while saves ran back to back). So a save gives the processor up every few
// rooms, clients or rows; a waiting worker then runs at once, and with no
// one waiting the yield returns straight away.
void yieldEvery(size_t& step, size_t every) {
    if (++step % every == 0) sched_yield();
}

template <class T>
bool sameObject(const std::weak_ptr<T>& w, const std::shared_ptr<T>& s) {
    return !w.owner_before(s) && !s.owner_before(w);
}

// Tokens as stored: the issuer of an invitation is not.
bool sameStoredTokens(const std::map<std::string, RoomToken>& a, const std::map<std::string, RoomToken>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.Token != j->second.Token || i->second.Expiry != j->second.Expiry ||
            i->second.IsPermanent != j->second.IsPermanent) {
            return false;
        }
    }
    return true;
}

// The transaction of one save; rolled back unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(SqliteDb& db) : db_(db) {}
    ~Transaction() {
        if (begun_ && !committed_) (void)db_.exec("ROLLBACK");
    }
    Status begin() {
        Status st = db_.exec("BEGIN");
        begun_ = st.ok();
        return st;
    }
    Status commit() {
        Status st = db_.exec("COMMIT");
        committed_ = st.ok();
        return st;
    }

private:
    SqliteDb& db_;
    bool begun_ = false;
    bool committed_ = false;
};

}  // namespace

// The room's list, tokens and inboxes as one consistent copy: taken under
// its list lock and tokens lock (both for reading), the inbox service's locks
// inside them. Inboxes and their stamps come in owner order.
StateStore::RoomRow StateStore::copyRoom(const std::shared_ptr<Room>& room) {
    RoomRow row;
    row.uid = room->UID;
    row.object = room;
    StoredRoom& r = row.room;
    r.Name = room->RoomName;
    r.CreationTime = room->CreationTime;
    r.PasswordHash = room->PasswordHash;
    r.IsEncrypted = room->IsEncrypted;
    room->readListAndTokens([&](const MemberList& list, const TokenMap& tokens) {
        r.List = list;
        r.Tokens = tokens;
        r.Inboxes = d_.inboxes.copyRoom(room->UID, &row.stamps);
    });
    for (auto& [hash, token] : r.Tokens) token.IssuerUID = 0;
    return row;
}

// Compared in place, under the same locks as a copy, without copying a key.
bool StateStore::roomUnchanged(const Room& room, const CommittedRoom& c) {
    if (room.RoomName != c.room.Name || room.PasswordHash != c.room.PasswordHash ||
        room.IsEncrypted != c.room.IsEncrypted || room.CreationTime != c.room.CreationTime) {
        return false;
    }
    return room.readListAndTokens([&](const MemberList& list, const TokenMap& tokens) {
        return list == c.room.List && sameStoredTokens(tokens, c.room.Tokens) &&
               d_.inboxes.stampsOfRoom(room.UID) == c.stamps;
    });
}

bool StateStore::writeState(SaveFigures& figures) {
    Logger& log = d_.log;
    // Read the services first; their locks are released before any row is
    // written. Everything is copied when the last committed rows are not
    // known; else only the rooms and clients that differ from them, each
    // compared in place, and the rows of those gone are deleted.
    const bool full = !committedValid_;
    const uint64_t number = ++saveNumber_;
    std::vector<RoomRow> roomWrites;
    std::vector<ClientRow> clientWrites;
    std::vector<std::string> roomDeletes;
    std::vector<uint16_t> clientDeletes;
    size_t step = 0;
    for (const auto& room : d_.rooms.all()) {
        yieldEvery(step, 16);
        if (!full) {
            auto it = committedRooms_.find(room->UID);
            if (it != committedRooms_.end()) {
                it->second.seen = number;  // still there: not to be deleted
                if (sameObject(it->second.object, room) && roomUnchanged(*room, it->second)) continue;
            }
        }
        roomWrites.push_back(copyRoom(room));
    }
    for (const auto& c : d_.clients.all()) {
        yieldEvery(step, 256);
        if (!c->Registered.load()) continue;  // left after the table was read
        const wire::SequenceState seq = wire::sequenceState(c->Session);
        const UdpAddr addr = c->RemoteAddr.load();
        const int role = c->Role.load();
        if (!full) {
            auto it = committedClients_.find(c->UID);
            if (it != committedClients_.end()) {
                const CommittedClient& was = it->second;
                it->second.seen = number;  // still there: not to be deleted
                if (sameObject(was.object, c) && was.addr == addr && was.role == role &&
                    was.seq.OutboundSeq == seq.OutboundSeq && was.seq.LastInboundSeq == seq.LastInboundSeq &&
                    was.seq.InboundMask == seq.InboundMask) {
                    continue;
                }
            }
        }
        ClientRow row;
        row.uid = c->UID;
        row.roomUid = c->RoomUID;
        row.object = c;
        row.addr = addr;
        row.seq = seq;
        StoredClient& s = row.client;
        s.Username = c->Username;
        s.Address = formatStoredAddress(addr);
        s.Role = role;
        s.EncryptionEnabled = !c->Session.SessionKey.empty();
        s.SessionKey = c->Session.SessionKey;
        s.OutboundSeq = seq.OutboundSeq;
        s.LastInboundSeq = seq.LastInboundSeq;
        s.InboundMask = seq.InboundMask;
        s.PublicKey = c->PublicKey;
        clientWrites.push_back(std::move(row));
    }
    if (!full) {
        // What was committed and not found again is gone.
        for (const auto& [uid, c] : committedRooms_) {
            if (c.seen != number) roomDeletes.push_back(uid);
        }
        for (const auto& [uid, c] : committedClients_) {
            if (c.seen != number) clientDeletes.push_back(uid);
        }
    }

    Transaction tx(*db_);
    if (Status st = tx.begin(); !st) {
        log.error("Failed to start SQLite transaction", "error", st.error());
        committedValid_ = false;
        return false;
    }
    // A row that cannot be sealed, written or deleted leaves the database
    // different from the copies: the next save then writes everything.
    bool everyRowWritten = true;
    uint64_t rowsWritten = 0;
    uint64_t bytesWritten = 0;

    if (full) {
        if (Status st = db_->exec("DELETE FROM rooms"); !st) {
            log.error("Failed to clear rooms table", "error", st.error());
            committedValid_ = false;
            return false;
        }
        if (Status st = db_->exec("DELETE FROM active_clients"); !st) {
            log.error("Failed to clear clients table", "error", st.error());
            committedValid_ = false;
            return false;
        }
    } else {
        // Deletes the rows of the keys given; a failure is logged and the
        // rest go on.
        auto deleteRows = [&](const char* sql, const char* errorMessage, const auto& keys, auto bindKey) {
            auto del = Statement::prepare(*db_, sql);
            for (const auto& key : keys) {
                Status st = del ? Status{} : Status(del.error());
                if (del) {
                    bindKey(*del, key);
                    st = del->run();
                }
                if (!st) {
                    log.error(errorMessage, "error", st.error());
                    everyRowWritten = false;
                }
            }
        };
        deleteRows("DELETE FROM rooms WHERE uid = ?", "SQL Room Delete Error", roomDeletes,
                   [](Statement& st, const std::string& uid) { st.bindText(1, uid); });
        deleteRows("DELETE FROM active_clients WHERE uid = ?", "SQL Client Delete Error", clientDeletes,
                   [](Statement& st, uint16_t uid) { st.bindInt(1, uid); });
    }

    // Seals each row's text under its binding and inserts it; a row that
    // cannot be sealed or inserted is left out (and logged), the rest go on.
    auto insertRows = [&](const char* sql, const char* errorMessage, const auto& rows, auto text, auto binding,
                          auto bindKeys) {
        auto insert = Statement::prepare(*db_, sql);
        for (const auto& row : rows) {
            yieldEvery(step, 16);
            auto sealed = sealRecord(key_, asBytes(text(row)), binding(row));
            if (!sealed) {
                everyRowWritten = false;
                continue;
            }
            Status st = insert ? Status{} : Status(insert.error());
            if (insert) {
                insert->bindBlob(bindKeys(*insert, row), *sealed);
                st = insert->run();
            }
            if (!st) {
                log.error(errorMessage, "error", st.error());
                everyRowWritten = false;
                continue;
            }
            ++rowsWritten;
            bytesWritten += sealed->size();
        }
    };
    insertRows(
        "INSERT OR REPLACE INTO rooms (uid, data_encrypted) VALUES (?,?)", "SQL Room Insert Error", roomWrites,
        [](const RoomRow& r) { return roomJson(r.room); }, [](const RoomRow& r) { return roomRowBinding(r.uid); },
        [](Statement& st, const RoomRow& r) {
            st.bindText(1, r.uid);
            return 2;
        });
    insertRows(
        "INSERT OR REPLACE INTO active_clients (uid, room_uid, data_encrypted) VALUES (?,?,?)",
        "SQL Client Insert Error", clientWrites, [](const ClientRow& c) { return clientJson(c.client); },
        [](const ClientRow& c) { return clientRowBinding(c.uid, c.roomUid); },
        [](Statement& st, const ClientRow& c) {
            st.bindInt(1, c.uid);
            st.bindText(2, c.roomUid);
            return 3;
        });

    // The save time in the clear and sealed, and the check text; a failure
    // here fails the save, since a start could not judge the rows without them.
    const std::string saveTime = formatRfc3339(WallClock::now());
    auto putMetadata = [&](const char* key, std::span<const uint8_t> value) -> Status {
        auto st = Statement::prepare(*db_, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)");
        if (!st) return st.error();
        st->bindText(1, key);
        st->bindBlob(2, value);
        bytesWritten += value.size();
        return st->run();
    };
    Status meta = putMetadata(kLastSaveKey, asBytes(saveTime));
    if (meta) {
        auto sealedTime = sealRecord(key_, asBytes(saveTime), metadataBinding(kSaveTimeKey));
        meta = sealedTime ? putMetadata(kSaveTimeKey, *sealedTime) : Status(sealedTime.error());
    }
    if (meta) {
        auto check = sealRecord(key_, asBytes(storageCheckText()), metadataBinding(kCheckKey));
        meta = check ? putMetadata(kCheckKey, *check) : Status(check.error());
    }
    if (!meta) {
        log.error("Failed to write the save time and check value", "error", meta.error());
        committedValid_ = false;
        return false;
    }

    if (Status st = tx.commit(); !st) {
        log.error("Failed to commit server state", "error", st.error());
        committedValid_ = false;
        return false;
    }
    log.debug("Server state saved successfully to SQLite");

    // The database now holds these rows: the tracking follows.
    if (full) {
        committedRooms_.clear();
        committedClients_.clear();
    }
    for (const auto& uid : roomDeletes) committedRooms_.erase(uid);
    for (uint16_t uid : clientDeletes) committedClients_.erase(uid);
    for (auto& r : roomWrites) {
        CommittedRoom& c = committedRooms_[r.uid];
        c.object = r.object;
        r.room.Inboxes.clear();
        c.room = std::move(r.room);
        c.stamps = std::move(r.stamps);
        c.seen = number;
    }
    for (auto& r : clientWrites) {
        CommittedClient& c = committedClients_[r.uid];
        c.object = r.object;
        c.addr = r.addr;
        c.role = r.client.Role;
        c.seq = r.seq;
        c.seen = number;
    }
    committedValid_ = everyRowWritten;
    figures.lastRowsWritten = rowsWritten;
    figures.lastBytesWritten = bytesWritten;
    figures.lastWasFull = full;
    return true;
}

// ---- loading --------------------------------------------------------------------------

std::optional<Bytes> StateStore::readMetadata(const char* key) {
    auto st = Statement::prepare(*db_, "SELECT value FROM metadata WHERE key = ?");
    if (!st) return std::nullopt;
    st->bindText(1, key);
    auto row = st->step();
    if (!row.ok() || !*row) return std::nullopt;
    auto blob = st->columnBlob(0);
    return Bytes(blob.begin(), blob.end());
}

bool StateStore::saveTimeTooOld(Binding binding, std::chrono::system_clock::time_point wallNow) {
    auto lastSave = readMetadata(kLastSaveKey);
    // Without a save time the age is not checked (a database whose first
    // save never completed).
    if (!lastSave) return false;
    const std::string text(lastSave->begin(), lastSave->end());
    if (binding == Binding::Bound) {
        // The clear text must be the sealed one: an edited save time would
        // otherwise keep old state alive.
        std::optional<Bytes> sealed = readMetadata(kSaveTimeKey);
        auto opened =
            sealed ? openRecord(key_, *sealed, metadataBinding(kSaveTimeKey)) : Result<Bytes>(makeError(""));
        if (!opened || std::string(opened->begin(), opened->end()) != text) {
            d_.log.warn("Stored save time does not match its sealed copy: the stored state counts as too old",
                        "last_save", text);
            return true;
        }
    }
    savedAt_ = parseRfc3339(text);
    return storedStateTooOld(text, wallNow, settings_.maxStateAgeMinutes);
}

void StateStore::loadState() {
    std::lock_guard save(saveMutex_);
    if (!db_) return;
    Logger& log = d_.log;
    const auto wallNow = WallClock::now();

    // The check value tells whether the key is right, and how the rows were
    // sealed: bound to their place, or (databases of earlier builds) not.
    Binding binding = Binding::Bound;
    if (auto check = readMetadata(kCheckKey)) {
        if (openRecord(key_, *check, metadataBinding(kCheckKey))) {
            binding = Binding::Bound;
        } else if (openRecord(key_, *check)) {
            binding = Binding::Unbound;
        } else {
            log.error("CRITICAL: Encryption key mismatch. Vault, Pepper or ENV changed. Wiping database.");
            replaceAfterKeyMismatch();
            return;
        }
    } else if (databaseExistedAtStart_ && !movedAsideAtStart_) {
        log.warn("The stored state database holds no saved state: nothing restored", "path", dbPath_.string());
    }

    if (saveTimeTooOld(binding, wallNow)) {
        log.warn("Stored state is too old, clearing database.");
        (void)db_->exec("DELETE FROM rooms; DELETE FROM active_clients;");
        return;
    }

    const MonoTime now = MonoClock::now();
    restoreRooms(now, binding);
    restoreClients(wallNow, now, binding);
    log.info("Performing sanity check on restored state...");
    removeGhostMembers(now);
    rejoinUnlistedClients();
    log.info("State restoration complete", "rooms", d_.rooms.count(), "clients", d_.clients.count());

    // Rows of an earlier build are written again at once, bound to their place.
    if (binding == Binding::Unbound) {
        committedValid_ = false;
        if (saveLocked()) log.info("Stored state rewritten in the current format");
    }
}

void StateStore::replaceAfterKeyMismatch() {
    // The usual cause is a mistyped or missing OSTREL_MASTER_KEY: the old
    // vault and database are kept under new names, so that putting the right
    // key back and the files in place recovers the state. Then a new vault,
    // a new key and an empty database.
    Logger& log = d_.log;
    const auto now = WallClock::now();
    db_.reset();
    auto found = checkDatabasePath(dbPath_);
    auto movedDb =
        found ? moveAside(found->file, "key-mismatch", now) : Result<std::filesystem::path>(found.error());
    auto movedVault = moveAside(vaultPath_, "key-mismatch", now);
    if (movedDb && movedVault) {
        log.warn("The vault and database that no longer open were moved aside", "vault", movedVault->string(),
                 "database", movedDb->string());
    }
    if (auto fresh = regenerateVaultAndKey(vaultPath_, settings_.masterKey, log)) {
        key_ = *fresh;
    } else {
        log.error("Failed to regenerate vault", "error", fresh.error());
    }
    std::string problem;
    auto reopened = openPrepared(dbPath_, log, problem);
    if (reopened && *reopened) db_ = std::move(*reopened);
    if (!db_) {
        log.error("Failed to open a new state database: nothing will be saved", "path", dbPath_.string(), "error",
                  reopened ? problem : reopened.error().text);
        return;
    }
    if (!movedDb || !movedVault) {
        // What could not be moved is emptied instead, as nothing sealed under
        // the old key may be mixed with what the new key seals.
        log.error("Failed to move the old vault or database aside: the database is emptied", "error",
                  !movedDb ? movedDb.error().text : movedVault.error().text);
        (void)db_->exec("DELETE FROM rooms; DELETE FROM active_clients; DELETE FROM metadata;");
    }
}

void StateStore::restoreRooms(MonoTime now, Binding binding) {
    Logger& log = d_.log;
    forEachRow(*db_, log, "SELECT uid, data_encrypted FROM rooms", "Failed to query rooms", [&](Statement& row) {
        if (row.columnIsNull(0)) return;  // a row without a UID cannot be restored
        const std::string uid(row.columnText(0));
        auto plain = openRecord(key_, row.columnBlob(1), binding == Binding::Bound ? roomRowBinding(uid) : "");
        if (!plain) {
            log.error("Failed to decrypt room data", "uid", uid, "err", plain.error());
            return;
        }
        auto stored = parseRoomJson(asText(plain->data(), plain->size()));
        if (!stored) {
            log.error("Failed to unmarshal room data", "uid", uid, "err", stored.error());
            return;
        }

        auto room = std::make_shared<Room>(uid, stored->Name, d_.runtime.executor());
        room->CreationTime = stored->CreationTime;
        room->PasswordHash = std::move(stored->PasswordHash);
        room->IsEncrypted = stored->IsEncrypted;
        // A room restored empty gets a longer grace before the empty-room check
        // may delete it, so that its members have time to come back.
        room->restoreContents(std::move(stored->List), std::move(stored->Tokens), now);
        if (!d_.rooms.insert(room)) {
            log.warn("Stored room not restored: its name or UID belongs to another restored room", "uid", uid,
                     "name", room->RoomName);
            return;
        }
        // The stored hash is not trusted: each inbox's hash is computed again from its keys.
        for (auto& inbox : stored->Inboxes) d_.inboxes.restore(uid, std::move(inbox));
        d_.workers.start(room);
    });
}

void StateStore::restoreClients(std::chrono::system_clock::time_point wallNow, MonoTime now, Binding binding) {
    Logger& log = d_.log;
    const char* sql = "SELECT uid, room_uid, data_encrypted FROM active_clients";
    forEachRow(*db_, log, sql, "Failed to query clients", [&](Statement& row) {
        // Rows that cannot be read, opened or decoded are skipped; the sanity
        // check then drops their list entries.
        const int64_t uid = row.columnInt(0);
        if (row.columnIsNull(0) || uid < 1 || uid > 65535) {
            log.error("Stored client not restored: its uid is not a client's", "uid", row.columnText(0));
            return;
        }
        const uint16_t clientUid = static_cast<uint16_t>(uid);
        const std::string roomUid(row.columnText(1));
        auto plain = openRecord(key_, row.columnBlob(2),
                                binding == Binding::Bound ? clientRowBinding(clientUid, roomUid) : "");
        if (!plain) {
            log.error("Failed to decrypt client data", "uid", uid, "err", plain.error());
            return;
        }
        auto stored = parseClientJson(asText(plain->data(), plain->size()));
        if (!stored) {
            log.error("Failed to unmarshal client data", "uid", uid, "err", stored.error());
            return;
        }
        auto addr = parseStoredAddress(stored->Address);
        if (!addr) {
            log.warn("Stored client not restored: its address does not read as an IPv4 address and port", "uid", uid,
                     "address", stored->Address);
            return;
        }
        uint64_t random = 0;
        if (Status st = crypto::secureRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&random), sizeof random));
            !st) {
            log.error("Stored client not restored: no random counter jump", "uid", uid, "error", st.error());
            return;
        }
        // Microseconds since the save (0 without a save time); see restoredOutboundSeq.
        const int64_t sinceSave =
            savedAt_ ? std::chrono::duration_cast<std::chrono::microseconds>(wallNow - *savedAt_).count() : 0;
        const std::optional<uint64_t> outbound = restoredOutboundSeq(stored->OutboundSeq, sinceSave, random);
        if (!outbound) {
            log.warn("Stored client not restored: its session has used too many sequence numbers", "uid", uid);
            return;
        }

        ClientSeed seed;
        seed.UID = clientUid;
        seed.Username = std::move(stored->Username);
        seed.RoomUID = roomUid;
        seed.PublicKey = std::move(stored->PublicKey);
        seed.Addr = *addr;
        seed.Role = stored->Role;
        seed.ListSynced = true;
        seed.SessionKey = std::move(stored->SessionKey);
        seed.Sequence = wire::SequenceState{*outbound, stored->LastInboundSeq, stored->InboundMask};
        if (auto room = d_.rooms.find(roomUid)) seed.RoomMembers = room->members;
        auto c = makeClient(std::move(seed), wallNow, now);
        d_.clients.insert(c);
        d_.uids.markUsed(c->UID);
    });
}

void StateStore::removeGhostMembers(MonoTime now) {
    struct Ghost {
        wire::UserInListInfo entry;
        std::string room;
    };
    std::vector<Ghost> ghosts;
    const ClientLookup lookup = [this](uint16_t uid) { return d_.clients.find(uid); };
    for (const auto& room : d_.rooms.all()) {
        // A listed member stays only as a restored client of this room. The
        // relay reads the restored members from the installed list until the
        // worker's first batch; a room whose listed members were all ghosts is
        // empty now, with the grace of a room restored empty.
        room->updateList(
            [&](const MemberList& list) -> std::optional<MemberList> {
                MemberList kept;
                kept.reserve(list.size());
                const size_t before = ghosts.size();
                for (const auto& entry : list) {
                    auto c = lookup(entry.uid);
                    if (c && c->RoomUID == room->UID) {
                        kept.push_back(entry);
                    } else {
                        ghosts.push_back(Ghost{entry, room->RoomName});
                    }
                }
                if (ghosts.size() == before) return std::nullopt;
                return kept;
            },
            lookup, now, EmptyRule::Restored);
    }
    for (const auto& g : ghosts) {
        d_.log.warn("Removing ghost user from room list during restart sanity check", "user", g.entry.username,
                    "uid", g.entry.uid, "room", g.room);
    }
}

void StateStore::rejoinUnlistedClients() {
    // A client admitted shortly before the save was still pending then: it is
    // stored, but its room's list does not hold it. Restored as it is, it would
    // stay out of the list (and out of the relay's snapshot) until it left.
    // Instead it joins again through the room's worker, like an admission:
    // pending, not yet synchronised, with a join event for the next batch,
    // announced with the public key it joined with. A row without that key
    // (written by an earlier build) cannot be announced: that client is not
    // restored and connects again.
    std::unordered_map<uint16_t, const Room*> listedIn;
    for (const auto& room : d_.rooms.all()) {
        for (const auto& entry : room->listAndHash().first) listedIn[entry.uid] = room.get();
    }
    for (const auto& c : d_.clients.all()) {
        auto room = d_.rooms.find(c->RoomUID);
        if (!room) continue;
        auto it = listedIn.find(c->UID);
        if (it != listedIn.end() && it->second == room.get()) continue;
        if (c->PublicKey.empty()) {
            dropRestoredClient(c);
            d_.log.warn("Restored client not in its room's list and stored without its public key: not restored",
                        "user", c->Username, "uid", c->UID, "room", room->RoomName);
            continue;
        }
        c->ListSynced.store(false);
        room->addPending(c);
        if (!RoomWorkers::tryPost(*room, joinedEvent(*c))) {
            // The room's queue is full: the client is not restored; its next
            // packet finds no session and it connects again.
            room->removePending(c->UID);
            dropRestoredClient(c);
            d_.log.warn("Restored client not in its room's list and the room's event queue is full: not restored",
                        "user", c->Username, "uid", c->UID, "room", room->RoomName);
            continue;
        }
        d_.log.info("Restored client was not in its room's list: it joins the list again", "user", c->Username,
                    "uid", c->UID, "room", room->RoomName);
    }
}

void StateStore::dropRestoredClient(const std::shared_ptr<Client>& c) {
    d_.clients.removeExactly(c);
    d_.uids.release(c->UID);
}

}  // namespace ostrel::persist
