#pragma once
// The state database: the server's rooms (with their tokens, inboxes and member
// lists) and its registered clients (with their session state), each row
// sealed under the storage key (persist/vault.h), so that after a restart
// within max_state_age the clients carry on without a new handshake.
//
// Files: the vault "vault.bin" and, unless sqlite_path names another file, the
// database "server_state.db", both in the data directory. Tables:
//   metadata (key TEXT PRIMARY KEY, value BLOB): "last_save" (RFC 3339, whole
//     seconds, local offset) and "encryption_test" (the sealed check text);
//   rooms (uid TEXT PRIMARY KEY, data_encrypted BLOB): one sealed room form a room;
//   active_clients (uid INTEGER PRIMARY KEY, room_uid TEXT, data_encrypted BLOB).
//
// Saving. A save copies first and writes afterwards: each room is copied
// under its list lock, tokens lock and inbox locks, each client under its own
// sequence lock, so every row is consistent in itself; the copies are then
// compared with what the last committed save wrote, and only the rows that
// differ are sealed and written (and the rows of rooms and clients that are
// gone deleted), in one transaction. The first save after a start, and any
// save after one that failed or lost a row, writes everything. Either way the
// database ends up holding exactly the rows a full save would write.
// Background saves (saveStateAsync) run on a thread of the store's own at the
// lowest CPU priority, one at a time: a request that comes while a save runs
// makes one more save after it (any number of such requests make one).
// Receive workers and io threads never wait for a save. saveState() saves on
// the calling thread (shutdown), after any save in progress.
//
// Binding. Every sealed value carries its place as associated data
// (persist/record.h): rooms their uid, clients their uid and room_uid, the
// metadata values their key. The save time is kept twice: "last_save" in
// the clear, and "save_time" sealed, which must match it.
//
// Restored counters. A restored session's outbound counter jumps forward by
// an amount that grows with the time since the save and has a fresh random
// part (restoredOutboundSeq, persist/state_forms.h), so no (key, nonce) pair
// is used twice after a crash, a slow shutdown or a backup put back, whichever
// copy of the state a start finds, and a later restore starts above an
// earlier one.
//
// Lock order: saveMutex_ first; then the services' own locks as
// docs/architecture.md lists them (rooms directory, a room's list lock, its
// tokens lock, the inbox service's locks, the clients table innermost).
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/state_saver.h"
#include "inbox/inbox_service.h"
#include "logging/logger.h"
#include "persist/record.h"
#include "persist/sqlite_db.h"
#include "persist/state_forms.h"
#include "rooms/room_directory.h"
#include "rooms/room_worker.h"
#include "runtime/runtime.h"
#include "session/client_table.h"
#include "session/uid_manager.h"

namespace ostrel::persist {

struct StateStoreDeps {
    ClientTable& clients;
    UIDManager& uids;
    RoomDirectory& rooms;
    RoomWorkers& workers;
    InboxService& inboxes;
    Runtime& runtime;
    Logger& log;
};

struct StateStoreSettings {
    std::filesystem::path dataDir = "data";
    std::string sqlitePath;  // empty: "server_state.db" in dataDir
    int64_t maxStateAgeMinutes = 0;
    std::string masterKey;  // OSTREL_MASTER_KEY; empty when unset
};

class StateStore final : public StateSaver, public std::enable_shared_from_this<StateStore> {
public:
    // Creates the data directory, derives the storage key, opens the database,
    // checks it (PRAGMA quick_check), drops tables of the old format, selects
    // WAL and NORMAL and creates the tables. A database SQLite finds damaged is
    // moved aside with its -wal and -shm files ("<name>.damaged-<UTC time>",
    // ERROR "Stored state database is damaged: moved aside, starting empty")
    // and a fresh one is made. The error says which step failed; anything but
    // a regular file (or a link to one) at the database path is one.
    static Result<std::shared_ptr<StateStore>> open(StateStoreDeps deps, StateStoreSettings settings);
    ~StateStore() override;
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Restores the stored state into the services (before the listener starts).
    // Never fails the start: stored state too old is discarded, a changed key
    // wipes the database and replaces the vault, unreadable rows are skipped.
    void loadState();

    bool saveState() override;
    void saveStateAsync() override;
    void saveStateAsync(std::function<void(bool)> done) override;
    // Waits for a save in progress, then closes the database: later requests
    // save nothing. Called before the services it reads are destroyed.
    void close() override;
    // Waits until no background save runs or waits to run.
    void waitForBackgroundSaves();
    // The next save writes every row, as after a start (benchmarks, and a
    // database changed behind the store's back).
    void saveFullNextTime() {
        std::lock_guard save(saveMutex_);
        committedValid_ = false;
    }
    // True while a background save runs.
    bool saving() {
        std::lock_guard lock(queueMutex_);
        return running_;
    }

    // Saves so far (completed or failed), failed ones, and the last save's
    // duration, the wall-clock time of its end when it succeeded, and the rows
    // and sealed bytes it wrote.
    using SaveFigures = ostrel::SaveFigures;
    SaveFigures saveFigures() const override;

    const std::filesystem::path& vaultPath() const { return vaultPath_; }
    const std::filesystem::path& databasePath() const { return dbPath_; }
    // Whether a database file was at databasePath() before this start (an
    // empty one too; also when it was found damaged and moved aside).
    bool databaseExistedAtStart() const { return databaseExistedAtStart_; }

private:
    StateStore(StateStoreDeps deps, StateStoreSettings settings, StorageKey key, std::unique_ptr<SqliteDb> db,
               std::filesystem::path vaultPath, std::filesystem::path dbPath);

    // A row to write, copied from its room or client, with what the change
    // tracking keeps of it once committed.
    struct RoomRow {
        std::string uid;
        StoredRoom room;
        std::shared_ptr<Room> object;
        std::vector<InboxStamp> stamps;
    };
    struct ClientRow {
        uint16_t uid = 0;
        std::string roomUid;
        StoredClient client;
        std::shared_ptr<Client> object;
        UdpAddr addr;
        wire::SequenceState seq;
    };
    // What the last committed save wrote, as far as needed to tell whether a
    // room or client changed: the object it was copied from (whose identity
    // fields never change), and the fields that do change. A room's inboxes
    // are kept as stamps only (their keys are not held twice).
    struct CommittedRoom {
        std::weak_ptr<Room> object;
        StoredRoom room;  // without its inboxes
        std::vector<InboxStamp> stamps;
        uint64_t seen = 0;  // the last save that found it
    };
    struct CommittedClient {
        std::weak_ptr<Client> object;
        UdpAddr addr;
        int role = 0;
        wire::SequenceState seq;
        uint64_t seen = 0;
    };
    // How the rows of the database found at start-up were sealed.
    enum class Binding { Bound, Unbound };

    void runSaveThread();
    // Under saveMutex_: one save; true when the transaction was committed.
    bool saveLocked();
    bool writeState(SaveFigures& figures);
    bool roomUnchanged(const Room& room, const CommittedRoom& committed);
    RoomRow copyRoom(const std::shared_ptr<Room>& room);
    std::optional<Bytes> readMetadata(const char* key);
    // Also notes the save time in savedAt_.
    bool saveTimeTooOld(Binding binding, std::chrono::system_clock::time_point wallNow);
    void restoreRooms(MonoTime now, Binding binding);
    void restoreClients(std::chrono::system_clock::time_point wallNow, MonoTime now, Binding binding);
    void removeGhostMembers(MonoTime now);
    void rejoinUnlistedClients();
    void dropRestoredClient(const std::shared_ptr<Client>& c);
    void replaceAfterKeyMismatch();

    StateStoreDeps d_;
    const StateStoreSettings settings_;
    const std::filesystem::path vaultPath_;
    const std::filesystem::path dbPath_;
    bool databaseExistedAtStart_ = false;  // set by open()
    bool movedAsideAtStart_ = false;       // set by open(): a damaged file was moved aside

    // Guards the database handle, the key and what the last committed save
    // wrote; one save or load at a time.
    std::mutex saveMutex_;
    std::unique_ptr<SqliteDb> db_;
    StorageKey key_;
    // The rows as the last committed save left them; valid only when
    // committedValid_ (otherwise the next save writes everything).
    bool committedValid_ = false;
    uint64_t saveNumber_ = 0;
    // The save time of the state being restored (loadState).
    std::optional<SysTime> savedAt_;
    std::unordered_map<std::string, CommittedRoom> committedRooms_;
    std::unordered_map<uint16_t, CommittedClient> committedClients_;

    // Read without saveMutex_, so that a reader never waits for a save.
    std::atomic<uint64_t> saves_{0};
    std::atomic<uint64_t> saveFailures_{0};
    std::atomic<int64_t> lastSaveNs_{0};
    std::atomic<int64_t> lastSuccessUnixMs_{0};

    std::atomic<uint64_t> lastRowsWritten_{0};
    std::atomic<uint64_t> lastBytesWritten_{0};
    std::atomic<bool> lastWasFull_{false};

    // The queue of background saves and the thread that runs them.
    std::mutex queueMutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool requested_ = false;
    bool running_ = false;
    bool closed_ = false;
    std::vector<std::function<void(bool)>> waiting_;
    std::thread saveThread_;
};

}  // namespace ostrel::persist
