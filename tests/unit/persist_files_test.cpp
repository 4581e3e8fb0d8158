// The state store's files at start-up: what may stand at the vault's and the
// database's paths, a damaged database moved aside, and the moving aside itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>

#include "persist/database_file.h"
#include "persist/vault.h"
#include "persist_world.h"

namespace ostrel::test_support {
namespace {

namespace fs = std::filesystem;

constexpr auto kPrompt = 20s;  // far above an Argon2id run on a loaded machine

// Reads the whole file as raw bytes. A file that cannot be opened gives "", so comparing against
// non-empty text also shows that the file is there.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is closed when the function returns, so the code
// under test finds all the bytes on disk.
void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Each byte is 7 more than the last, modulo 256: from 'a' (97) come 97, 104, 111. As 7 is odd, all
// 256 values, NUL and newline among them, appear before the pattern repeats, and another seed
// changes the byte at every position.
std::string filler(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// A fatal assertion needs a function returning void. It leaves only this helper, so the calling
// test goes on after a failed mkfifo.
void makeFifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

// Runs fn on a thread of its own and waits for it until the deadline. If the
// call is still blocked then (a FIFO opened without O_NONBLOCK waits for a
// writer), a writer opens and closes the FIFO so that it returns and the test
// ends with a failure instead of hanging.
template <class T>
T promptly(std::function<T()> fn, const fs::path& fifoToRelease) {
    // The explicit launch policy matters: a deferred call would not start until get(), and would
    // then block this thread with no deadline.
    auto result = std::async(std::launch::async, std::move(fn));
    if (result.wait_for(kPrompt) == std::future_status::timeout) {
        ADD_FAILURE() << "still blocked after " << kPrompt.count() << " s";
        // With O_NONBLOCK this open fails at once when no reader is there, so the rescue cannot
        // hang itself. Closing the descriptor straight away gives the released reader end of file.
        const int fd = ::open(fifoToRelease.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    // Waits for the call to finish, however late, and rethrows what it threw. Lambdas passed in
    // may therefore capture the caller's locals by reference.
    return result.get();
}

// ---- the vault ---------------------------------------------------------------------------

TEST(PersistVaultFile, OnlyARegularFileUpToTheBoundGivesAKey) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& vault, const fs::path& dir)> make;
        const char* error;  // nullptr: a key
    };
    // The size bound is inclusive: kMaxVaultSize bytes give a key and one byte more is refused. An
    // empty file counts as a vault too. The accepted files all differ in size or seed, which the
    // comparison of keys below relies on.
    const Case cases[] = {
        {"4096 bytes", [](auto& v, auto&) { writeFile(v, filler(4096, 'a')); }, nullptr},
        {"0 bytes", [](auto& v, auto&) { writeFile(v, ""); }, nullptr},
        {"5000 bytes", [](auto& v, auto&) { writeFile(v, filler(5000, 'b')); }, nullptr},
        {"at the bound", [](auto& v, auto&) { writeFile(v, filler(persist::kMaxVaultSize, 'c')); }, nullptr},
        {"above the bound", [](auto& v, auto&) { writeFile(v, filler(persist::kMaxVaultSize + 1, 'c')); },
         "is larger than 1048576 bytes"},
        {"directory", [](auto& v, auto&) { fs::create_directory(v); }, "is not a regular file: it is a directory"},
        {"FIFO", [](auto& v, auto&) { makeFifo(v); }, "is not a regular file: it is a FIFO"},
        {"link to a regular file",
         [](auto& v, auto& d) {
             // The target would be accepted as a vault in its own right, so the refusal can come
             // only from the link.
             writeFile(d / "elsewhere.bin", filler(4096, 'd'));
             fs::create_symlink(d / "elsewhere.bin", v);
         },
         "is not a regular file: it is a symbolic link"},
        {"dangling link", [](auto& v, auto& d) { fs::create_symlink(d / "missing.bin", v); },
         "is not a regular file: it is a symbolic link"},
    };
    // Keys of the accepted cases so far. The password is the same throughout, so two equal keys
    // would mean that the vault's bytes had no effect on the key.
    std::vector<std::pair<std::string, persist::StorageKey>> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path vault = dir.path() / "vault.bin";
        c.make(vault, dir.path());
        // symlink_status looks at the link and not its target, so links, FIFOs and directories are
        // skipped here. Reading the FIFO at this point would block the test outside the deadline.
        const std::string before = fs::is_regular_file(fs::symlink_status(vault)) ? fileText(vault) : "";
        auto capture = std::make_shared<CaptureHandler>();
        Logger log(capture);

        auto key = promptly<Result<persist::StorageKey>>(
            [&] { return persist::deriveEncryptionKey(vault, "secret", log); }, vault);

        // What was there is used or refused, never replaced by a new vault.
        EXPECT_TRUE(capture->find("Generating new Identity Vault...").empty());
        // An open that may create files follows a dangling link and makes its target, so the
        // target's absence is checked as well.
        EXPECT_FALSE(fs::exists(dir.path() / "missing.bin"));
        if (c.error) {
            ASSERT_FALSE(key.ok());
            // A find result of 0 means the text starts with the word "vault" and the full path;
            // the reason from the table follows.
            EXPECT_EQ(key.error().text.find("vault " + vault.string() + " "), 0u) << key.error().text;
            EXPECT_NE(key.error().text.find(c.error), std::string::npos) << key.error().text;
        } else {
            ASSERT_TRUE(key.ok()) << key.error().text;
            EXPECT_EQ(fileText(vault), before);
            for (const auto& [other, otherKey] : keys) EXPECT_NE(*key, otherKey) << "same key as " << other;
            keys.emplace_back(c.name, *key);
        }
    }
}

// ---- moving a file aside ------------------------------------------------------------------------

const auto kMoveTime = std::chrono::system_clock::from_time_t(1709618828);  // 2024-03-05T06:07:08Z
// The reason given to moveAside and kMoveTime in UTC, without separators: 06:07:08 on 5 March 2024
// becomes 20240305T060708Z. Passing a fixed time makes the new names predictable.
constexpr const char* kStamp = ".damaged-20240305T060708Z";

// One suffix has to be free for the main file and both companions before it is used. If just the
// "-shm" name is taken, all three files move on to "-1", giving db.damaged-20240305T060708Z-1 and
// the same name with -wal and -shm after it.
TEST(PersistMoveAside, TheFileAndItsCompanionsTakeOneFreeName) {
    struct Case {
        const char* name;
        std::vector<std::string> companions;  // of "-wal", "-shm"
        std::vector<std::string> taken;       // names present before the move
        std::string suffix;
    };
    const Case cases[] = {
        {"main file alone", {}, {}, kStamp},
        {"with -wal and -shm", {"-wal", "-shm"}, {}, kStamp},
        {"with -wal only", {"-wal"}, {}, kStamp},
        {"main name taken", {"-wal"}, {std::string("db") + kStamp}, std::string(kStamp) + "-1"},
        {"only a companion's name taken",
         {"-wal", "-shm"},
         {std::string("db") + kStamp + "-shm"},
         std::string(kStamp) + "-1"},
        {"first suffix taken too",
         {},
         {std::string("db") + kStamp, std::string("db") + kStamp + "-1"},
         std::string(kStamp) + "-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path db = dir.path() / "db";
        writeFile(db, "main bytes");
        for (const auto& companion : c.companions)
            writeFile(dir.path() / ("db" + companion), "bytes of" + companion);
        // Each file's text contains its own name, so a swapped or overwritten file shows up in the
        // comparisons below.
        for (const auto& name : c.taken) writeFile(dir.path() / name, "earlier " + name);

        auto moved = persist::moveAside(db, "damaged", kMoveTime);
        ASSERT_TRUE(moved.ok()) << moved.error().text;
        EXPECT_EQ(*moved, dir.path() / ("db" + c.suffix));
        EXPECT_FALSE(fs::exists(db));
        EXPECT_EQ(fileText(*moved), "main bytes");
        // Both companions are checked in every case: one that was there must have moved, and one
        // that was not must not appear under either name.
        for (const char* companion : {"-wal", "-shm"}) {
            const bool had = std::find(c.companions.begin(), c.companions.end(), companion) != c.companions.end();
            // Beside the moved file under its new name, where SQLite looks for it.
            const fs::path to = dir.path() / (std::string("db") + c.suffix + companion);
            EXPECT_FALSE(fs::exists(dir.path() / (std::string("db") + companion))) << companion;
            EXPECT_EQ(fs::exists(to), had) << to;
            if (had) {
                EXPECT_EQ(fileText(to), std::string("bytes of") + companion);
            }
        }
        // A POSIX rename silently replaces an existing target, so the files that held the names
        // first are read back.
        for (const auto& name : c.taken) EXPECT_EQ(fileText(dir.path() / name), "earlier " + name);
    }
}

// Without the main file nothing may move: a write-ahead log separated from its name could no
// longer be matched to its database. The other reason text also shows that the argument becomes
// part of the name.
TEST(PersistMoveAside, AMissingFileIsAnErrorAndLeavesItsCompanions) {
    TempDir dir;
    writeFile(dir.path() / "db-wal", "wal");
    auto moved = persist::moveAside(dir.path() / "db", "key-mismatch", kMoveTime);
    ASSERT_FALSE(moved.ok());
    EXPECT_NE(moved.error().text.find((dir.path() / "db").string()), std::string::npos) << moved.error().text;
    EXPECT_EQ(fileText(dir.path() / "db-wal"), "wal");
    EXPECT_FALSE(fs::exists(dir.path() / "db.key-mismatch-20240305T060708Z-wal"));
}

// ---- the database path at open ----------------------------------------------------------------------

// Opens the store on a fresh world; the error text when it fails.
struct Opened {
    // Null when the open failed; error then holds the reason, and is empty otherwise.
    std::shared_ptr<persist::StateStore> store;
    std::string error;
};

Opened openOn(ServerWorld& w, const fs::path& dataDir) {
    Server& s = *w.server;
    auto store = persist::StateStore::open(
        persist::StateStoreDeps{s.clients(), s.uids(), s.rooms(), s.roomWorkers(), s.inboxes(), s.runtime(),
                                s.log()},
        persist::StateStoreSettings{
            .dataDir = dataDir, .sqlitePath = "", .maxStateAgeMinutes = 15, .masterKey = ""});
    if (!store) return {nullptr, store.error().text};
    // Reached only after a successful open, so a failed start leaves the server without a saver.
    s.setStateSaver(*store);
    return {*store, ""};
}

TEST(PersistDatabaseFile, WhatIsAtTheDatabasePathBeforeTheStart) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& db, const fs::path& dir)> make;
        std::optional<bool> existed;  // nullopt: the start stops
        const char* error;
    };
    // Unlike the vault, the database may be reached through a link, provided that it leads to a
    // regular file. An empty file counts as existing, since SQLite reads zero bytes as an empty
    // database.
    const Case cases[] = {
        {"nothing", [](auto&, auto&) {}, false, nullptr},
        {"an empty file", [](auto& db, auto&) { writeFile(db, ""); }, true, nullptr},
        {"a database", [](auto& db, auto&) { execSql(db, "CREATE TABLE t (x);"); }, true, nullptr},
        {"a link to a database",
         [](auto& db, auto& dir) {
             execSql(dir / "real.db", "CREATE TABLE t (x);");
             fs::create_symlink(dir / "real.db", db);
         },
         true, nullptr},
        {"a directory", [](auto& db, auto&) { fs::create_directory(db); }, std::nullopt,
         "is not a regular file: it is a directory"},
        {"a FIFO", [](auto& db, auto&) { makeFifo(db); }, std::nullopt, "is not a regular file: it is a FIFO"},
        {"a link to a directory",
         [](auto& db, auto& dir) {
             fs::create_directory(dir / "sub");
             fs::create_symlink(dir / "sub", db);
         },
         std::nullopt, "is not a regular file: it is a symbolic link to a directory"},
        {"a dangling link", [](auto& db, auto& dir) { fs::create_symlink(dir / "missing.db", db); }, std::nullopt,
         "is not a regular file: it is a symbolic link to nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The table's functions put things straight into the data directory, so it must exist
        // before they run.
        fs::create_directories(dir.data());
        const fs::path db = dir.data() / "server_state.db";
        c.make(db, dir.path());
        // Declared after the TempDir and so destroyed before it: the server is gone by the time
        // the directory is cleaned up.
        ServerWorld w;

        const Opened opened = promptly<Opened>([&] { return openOn(w, dir.data()); }, db);

        if (!c.existed) {
            EXPECT_FALSE(opened.store);
            EXPECT_EQ(opened.error, "database " + db.string() + " " + c.error);
            EXPECT_FALSE(fs::exists(dir.path() / "missing.db"));
            continue;
        }
        ASSERT_TRUE(opened.store) << opened.error;
        EXPECT_EQ(opened.store->databaseExistedAtStart(), *c.existed);
        EXPECT_TRUE(w.capture->find("Stored state database is damaged: moved aside, starting empty").empty());
        EXPECT_EQ(rowCount(db, "rooms"), 0);  // the tables were made in the file found there
    }
}

// A link's target is what is damaged: it is moved aside beside itself, and the
// fresh database is made through the link, where the operator pointed it.
TEST(PersistDatabaseFile, ADamagedDatabaseBehindALinkIsMovedAsideWhereItLies) {
    TempDir dir;
    fs::create_directories(dir.data());
    fs::create_directories(dir.path() / "disk");
    // The target has another directory and another file name than the link, so the checks below
    // can tell which of the two was moved.
    const fs::path real = dir.path() / "disk" / "state.db";
    const fs::path link = dir.data() / "server_state.db";
    const std::string junk = filler(4096, 'x');
    writeFile(real, junk);
    fs::create_symlink(real, link);

    ServerWorld w;
    const Opened opened = openOn(w, dir.data());
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_TRUE(opened.store->databaseExistedAtStart());

    auto lines = w.capture->find("Stored state database is damaged: moved aside, starting empty");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    // The log gives the configured path, which is the link, while moved_to gives the place where
    // the damaged bytes now lie.
    EXPECT_EQ(attr(lines[0], "path"), link.string());
    EXPECT_NE(attr(lines[0], "error").find("not a database"), std::string::npos) << attr(lines[0], "error");
    const fs::path movedTo = attr(lines[0], "moved_to");
    // The temporary directory may itself be reached through a link, so the expected parent is
    // resolved before comparing.
    EXPECT_EQ(movedTo.parent_path(), fs::canonical(real.parent_path()));
    // The time stamp comes from the real clock here, so only the start of the name can be fixed.
    EXPECT_EQ(movedTo.filename().string().rfind("state.db.damaged-", 0), 0u) << movedTo;
    EXPECT_EQ(fileText(movedTo), junk);

    EXPECT_TRUE(fs::is_symlink(link));
    // Opens the target directly. Had the link been replaced by a new file, the target's path would
    // be empty after the move.
    EXPECT_EQ(rowCount(real, "rooms"), 0);
}

}  // namespace
}  // namespace ostrel::test_support
