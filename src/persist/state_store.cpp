#include "persist/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <sodium.h>

#include "common/text.h"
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
    if (auto table = Statement::prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='active_clients'")) {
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

struct RoomRow {
    std::string uid;
    StoredRoom room;
};

struct ClientRow {
    uint16_t uid = 0;
    std::string roomUid;
    StoredClient client;
};

// Each room copied under its list lock, tokens lock and inbox locks (taken in
// that order, all for reading), so that its row is consistent in itself.
std::vector<RoomRow> copyRooms(RoomDirectory& rooms, InboxService& inboxes) {
    std::vector<RoomRow> out;
    for (const auto& room : rooms.all()) {
        RoomRow row;
        row.uid = room->UID;
        StoredRoom& r = row.room;
        r.Name = room->RoomName;
        r.CreationTime = room->CreationTime;
        r.PasswordHash = room->PasswordHash;
        r.IsEncrypted = room->IsEncrypted;
        {
            std::shared_lock listLock(room->listMutex);
            std::shared_lock tokensLock(room->tokensMutex);
            r.List = room->mainClientList;
            r.Tokens = room->Tokens;
            r.Inboxes = inboxes.copyRoom(room->UID);
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Each registered client with its window read under its sequence lock.
std::vector<ClientRow> copyClients(ClientTable& clients) {
    std::vector<ClientRow> out;
    for (const auto& c : clients.all()) {
        if (!c->Registered.load()) continue;  // left after the table was read
        const wire::SequenceState seq = wire::sequenceState(c->Session);
        ClientRow row;
        row.uid = c->UID;
        row.roomUid = c->RoomUID;
        StoredClient& s = row.client;
        s.Username = c->Username;
        s.Address = formatStoredAddress(c->RemoteAddr.load());
        s.Role = c->Role.load();
        s.EncryptionEnabled = !c->Session.SessionKey.empty();
        s.SessionKey = c->Session.SessionKey;
        s.OutboundSeq = seq.OutboundSeq;
        s.LastInboundSeq = seq.LastInboundSeq;
        s.InboundMask = seq.InboundMask;
        out.push_back(std::move(row));
    }
    return out;
}

// Seals each row's text and inserts it: bind puts the row's key columns
// from parameter 1 on and returns the parameter of the sealed value. A row
// that cannot be sealed is left out; one that cannot be inserted is logged
// with errorMessage, and the rest go on.
template <class Row, class Text, class Bind>
void insertSealedRows(SqliteDb& db, const StorageKey& key, Logger& log, const char* sql, const char* errorMessage,
                      const std::vector<Row>& rows, Text text, Bind bind) {
    auto insert = Statement::prepare(db, sql);
    for (const Row& row : rows) {
        auto sealed = sealRecord(key, asBytes(text(row)));
        if (!sealed) continue;
        Status st = insert ? Status{} : Status(insert.error());
        if (insert) {
            insert->bindBlob(bind(*insert, row), *sealed);
            st = insert->run();
        }
        if (!st) log.error(errorMessage, "error", st.error());
    }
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

}  // namespace

Result<std::shared_ptr<StateStore>> StateStore::open(StateStoreDeps deps, StateStoreSettings settings) {
    std::error_code ec;
    const bool made = std::filesystem::create_directories(settings.dataDir, ec);
    if (ec) return makeError("could not create data directory: " + ec.message());
    if (made) ::chmod(settings.dataDir.c_str(), 0755);

    const std::filesystem::path vaultPath = settings.dataDir / kVaultFileName;
    auto key = deriveEncryptionKey(vaultPath, settings.masterKey, deps.log);
    if (!key) return wrapError("failed to derive encryption key", key.error());

    const std::filesystem::path dbPath =
        settings.sqlitePath.empty() ? settings.dataDir / kDefaultDatabaseName : std::filesystem::path(settings.sqlitePath);
    auto found = checkDatabasePath(dbPath);
    if (!found) return found.error();

    // Opens the database and makes it ready for use; the check runs before
    // any statement writes. A damaged file gives a null connection, with
    // SQLite's text in `problem`.
    std::string problem;
    auto prepare = [&]() -> Result<std::unique_ptr<SqliteDb>> {
        createPrivateFile(dbPath);
        auto db = SqliteDb::open(dbPath);
        if (!db) return db.error();
        auto health = checkDatabaseHealth(**db);
        if (!health) return health.error();
        if (health->damaged) {
            problem = health->problem;
            return std::unique_ptr<SqliteDb>();
        }
        dropOldFormatTables(**db, deps.log);
        (void)(*db)->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        for (const char* statement : kSchema) {
            if (Status st = (*db)->exec(statement); !st) {
                if (!lastErrorMeansDamage(**db)) return st.error();
                problem = st.error().text;
                return std::unique_ptr<SqliteDb>();
            }
        }
        return std::move(*db);
    };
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
    return store;
}

StateStore::StateStore(StateStoreDeps deps, StateStoreSettings settings, StorageKey key, std::unique_ptr<SqliteDb> db,
                       std::filesystem::path vaultPath, std::filesystem::path dbPath)
    : d_(deps),
      settings_(std::move(settings)),
      vaultPath_(std::move(vaultPath)),
      dbPath_(std::move(dbPath)),
      db_(std::move(db)),
      key_(key) {}

StateStore::~StateStore() {
    close();
    sodium_memzero(key_.data(), key_.size());
}

// ---- saving -------------------------------------------------------------------------

void StateStore::saveStateAsync() {
    {
        std::lock_guard lock(queueMutex_);
        if (closed_) return;
        if (running_) {
            again_ = true;
            return;
        }
        running_ = true;
    }
    asio::post(d_.runtime.blockingPool(), [self = shared_from_this()] { self->runQueuedSaves(); });
}

void StateStore::runQueuedSaves() {
    for (;;) {
        saveState();
        std::lock_guard lock(queueMutex_);
        if (again_ && !closed_) {
            again_ = false;
            continue;
        }
        again_ = false;
        running_ = false;
        idle_.notify_all();
        return;
    }
}

void StateStore::waitForBackgroundSaves() {
    std::unique_lock lock(queueMutex_);
    idle_.wait(lock, [this] { return !running_; });
}

void StateStore::close() {
    {
        std::unique_lock lock(queueMutex_);
        closed_ = true;
        idle_.wait(lock, [this] { return !running_; });
    }
    std::lock_guard save(saveMutex_);
    db_.reset();
}

void StateStore::saveState() {
    std::lock_guard save(saveMutex_);
    if (!db_) return;
    // Real elapsed time, not the test-adjustable MonoClock.
    const auto started = std::chrono::steady_clock::now();
    const bool ok = writeState();
    lastSaveNs_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (ok) {
        lastSuccessUnixMs_.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count());
    } else {
        saveFailures_.fetch_add(1);
    }
    saves_.fetch_add(1);
}

StateStore::SaveFigures StateStore::saveFigures() const {
    return SaveFigures{.saves = saves_.load(),
                       .failures = saveFailures_.load(),
                       .lastDurationSeconds = static_cast<double>(lastSaveNs_.load()) / 1e9,
                       .lastSuccessUnixSeconds = static_cast<double>(lastSuccessUnixMs_.load()) / 1e3};
}

bool StateStore::writeState() {
    Logger& log = d_.log;
    // Read the services first; their locks are released before any row is written.
    const std::vector<RoomRow> rooms = copyRooms(d_.rooms, d_.inboxes);
    const std::vector<ClientRow> clients = copyClients(d_.clients);

    if (Status st = db_->exec("BEGIN"); !st) {
        log.error("Failed to start SQLite transaction", "error", st.error());
        return false;
    }
    // Any way out before the commit rolls the transaction back.
    bool committed = false;
    struct Rollback {
        SqliteDb& db;
        bool& committed;
        ~Rollback() {
            if (!committed) (void)db.exec("ROLLBACK");
        }
    } rollback{*db_, committed};

    if (Status st = db_->exec("DELETE FROM rooms"); !st) {
        log.error("Failed to clear rooms table", "error", st.error());
        return false;
    }
    insertSealedRows(*db_, key_, log, "INSERT OR REPLACE INTO rooms (uid, data_encrypted) VALUES (?,?)",
                     "SQL Room Insert Error", rooms, [](const RoomRow& r) { return roomJson(r.room); },
                     [](Statement& st, const RoomRow& r) {
                         st.bindText(1, r.uid);
                         return 2;
                     });
    (void)db_->exec("DELETE FROM active_clients");
    insertSealedRows(*db_, key_, log,
                     "INSERT OR REPLACE INTO active_clients (uid, room_uid, data_encrypted) VALUES (?,?,?)",
                     "SQL Client Insert Error", clients, [](const ClientRow& c) { return clientJson(c.client); },
                     [](Statement& st, const ClientRow& c) {
                         st.bindInt(1, c.uid);
                         st.bindText(2, c.roomUid);
                         return 3;
                     });

    if (auto lastSave = Statement::prepare(*db_, "INSERT OR REPLACE INTO metadata (key, value) VALUES ('last_save', ?)")) {
        lastSave->bindText(1, formatRfc3339(WallClock::now()));
        (void)lastSave->run();
    }
    if (auto check = sealRecord(key_, asBytes(storageCheckText()))) {
        if (auto test = Statement::prepare(*db_,
                                           "INSERT OR REPLACE INTO metadata (key, value) VALUES ('encryption_test', ?)")) {
            test->bindBlob(1, *check);
            (void)test->run();
        }
    }

    if (Status st = db_->exec("COMMIT"); !st) {
        log.error("Failed to commit server state", "error", st.error());
        return false;
    }
    committed = true;
    log.debug("Server state saved successfully to SQLite");
    return true;
}

// ---- loading --------------------------------------------------------------------------

std::optional<Bytes> StateStore::readMetadata(const char* sql) {
    auto st = Statement::prepare(*db_, sql);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row.ok() || !*row) return std::nullopt;
    auto blob = st->columnBlob(0);
    return Bytes(blob.begin(), blob.end());
}

void StateStore::loadState() {
    std::lock_guard save(saveMutex_);
    if (!db_) return;
    Logger& log = d_.log;

    if (auto lastSave = readMetadata("SELECT value FROM metadata WHERE key = 'last_save'")) {
        const std::string text(lastSave->begin(), lastSave->end());
        if (storedStateTooOld(text, WallClock::now(), settings_.maxStateAgeMinutes)) {
            log.warn("Stored state is too old, clearing database.");
            (void)db_->exec("DELETE FROM rooms; DELETE FROM active_clients;");
            return;
        }
    }

    if (auto check = readMetadata("SELECT value FROM metadata WHERE key = 'encryption_test'")) {
        if (!openRecord(key_, *check)) {
            log.error("CRITICAL: Encryption key mismatch. Vault, Pepper or ENV changed. Wiping database.");
            if (auto fresh = regenerateVaultAndKey(vaultPath_, settings_.masterKey, log)) {
                key_ = *fresh;
            } else {
                log.error("Failed to regenerate vault", "error", fresh.error());
            }
            (void)db_->exec("DELETE FROM rooms; DELETE FROM active_clients; DELETE FROM metadata;");
            return;
        }
    }

    const MonoTime now = MonoClock::now();
    const auto wallNow = WallClock::now();
    restoreRooms(now);
    restoreClients(wallNow, now);
    log.info("Performing sanity check on restored state...");
    removeGhostMembers(now);
    rejoinUnlistedClients();
    log.info("State restoration complete", "rooms", d_.rooms.count(), "clients", d_.clients.count());
}

void StateStore::restoreRooms(MonoTime now) {
    Logger& log = d_.log;
    forEachRow(*db_, log, "SELECT uid, data_encrypted FROM rooms", "Failed to query rooms", [&](Statement& row) {
        if (row.columnIsNull(0)) return;  // a row without a UID cannot be restored
        const std::string uid(row.columnText(0));
        auto plain = openRecord(key_, row.columnBlob(1));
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
        room->Tokens = std::move(stored->Tokens);
        room->mainClientList = std::move(stored->List);
        room->clientListHash = calculateListHash(room->mainClientList);
        room->clientListVersion.store(0);
        // A room restored empty gets a longer grace before the empty-room check
        // may delete it, so that its members have time to come back.
        if (room->mainClientList.empty()) {
            room->EmptySince = now;
            room->DeleteTimeout = kRestoredEmptyRoomTimeout;
        } else {
            room->EmptySince = MonoTime{};
            room->DeleteTimeout = kStandardDeleteTimeout;
        }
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

void StateStore::restoreClients(std::chrono::system_clock::time_point wallNow, MonoTime now) {
    Logger& log = d_.log;
    const char* sql = "SELECT uid, room_uid, data_encrypted FROM active_clients";
    forEachRow(*db_, log, sql, "Failed to query clients", [&](Statement& row) {
        // Rows that cannot be read, opened or decoded are skipped; the sanity
        // check then drops their list entries.
        const int64_t uid = row.columnInt(0);
        if (row.columnIsNull(0) || uid < 1 || uid > 65535) return;
        const std::string roomUid(row.columnText(1));
        auto plain = openRecord(key_, row.columnBlob(2));
        if (!plain) return;
        auto stored = parseClientJson(asText(plain->data(), plain->size()));
        if (!stored) return;
        auto addr = parseStoredAddress(stored->Address);
        if (!addr) {
            log.warn("Stored client not restored: its address does not read as an IPv4 address and port", "uid",
                     uid, "address", stored->Address);
            return;
        }

        auto c = std::make_shared<Client>();
        c->UID = static_cast<uint16_t>(uid);
        c->Username = std::move(stored->Username);
        c->RoomUID = roomUid;
        c->RemoteAddr.store(*addr);
        c->Role.store(stored->Role);
        c->Session.SessionKey = std::move(stored->SessionKey);
        wire::restoreSequenceState(c->Session, wire::SequenceState{stored->OutboundSeq + kRestoredSequenceGap,
                                                                   stored->LastInboundSeq, stored->InboundMask});
        c->ListSynced.store(true);
        c->ConnectionTime = wallNow;
        c->ConnectionMono = now;
        c->LastHeartbeat.store(now);
        if (auto room = d_.rooms.find(roomUid)) c->RoomMembers = room->members;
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
        std::unique_lock listLock(room->listMutex);
        std::vector<wire::UserInListInfo> kept;
        kept.reserve(room->mainClientList.size());
        const size_t before = ghosts.size();
        for (auto& entry : room->mainClientList) {
            // A listed member stays only as a restored client of this room.
            auto c = lookup(entry.uid);
            if (c && c->RoomUID == room->UID) {
                kept.push_back(std::move(entry));
            } else {
                ghosts.push_back(Ghost{std::move(entry), room->RoomName});
            }
        }
        room->mainClientList = std::move(kept);
        if (ghosts.size() > before) {
            room->clientListHash = calculateListHash(room->mainClientList);
            room->clientListVersion.fetch_add(1);
            // Its listed members were all ghosts: the room is empty now, with
            // the grace of a room restored empty.
            if (room->mainClientList.empty() && room->EmptySince == MonoTime{}) {
                room->EmptySince = now;
                room->DeleteTimeout = kRestoredEmptyRoomTimeout;
            }
        }
        // The relay reads the restored members from here until the worker's first batch.
        room->members->publish(memberSnapshotOf(room->mainClientList, lookup));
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
    // pending, not yet synchronised, with a join event for the next batch.
    std::unordered_map<uint16_t, const Room*> listedIn;
    for (const auto& room : d_.rooms.all()) {
        std::shared_lock listLock(room->listMutex);
        for (const auto& entry : room->mainClientList) listedIn[entry.uid] = room.get();
    }
    for (const auto& c : d_.clients.all()) {
        auto room = d_.rooms.find(c->RoomUID);
        if (!room) continue;
        auto it = listedIn.find(c->UID);
        if (it != listedIn.end() && it->second == room.get()) continue;
        c->ListSynced.store(false);
        {
            std::unique_lock pendingLock(room->pendingMutex);
            room->pendingClients[c->UID] = c;
        }
        if (!RoomWorkers::tryPost(*room, joinedEvent(*c))) {
            // The room's queue is full: the client is not restored; its next
            // packet finds no session and it connects again.
            {
                std::unique_lock pendingLock(room->pendingMutex);
                room->pendingClients.erase(c->UID);
            }
            d_.clients.removeExactly(c);
            d_.uids.release(c->UID);
            d_.log.warn("Restored client not in its room's list and the room's event queue is full: not restored",
                        "user", c->Username, "uid", c->UID, "room", room->RoomName);
            continue;
        }
        d_.log.info("Restored client was not in its room's list: it joins the list again", "user", c->Username,
                    "uid", c->UID, "room", room->RoomName);
    }
}

}  // namespace ostrel::persist
