#pragma once
// The state database's file at start-up: what is at its path, whether SQLite
// finds it damaged, and moving a file aside (with SQLite's "-wal" and "-shm"
// companions) so that a fresh one can take its place while the old one is kept
// for inspection. The file operations use no service and no logger.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "persist/sqlite_db.h"

namespace ostrel::persist {

// Whether anything was at the database path before the server opened it.
struct DatabasePathCheck {
    bool existed = false;
    // Where the database's bytes are: the path itself, or the regular file a
    // symbolic link leads to (SQLite keeps "-wal" and "-shm" beside that one).
    std::filesystem::path file;
};

// The database path may hold nothing (a new database is made), a regular file,
// or a symbolic link to a regular file (an operator's sqlite_path may point at
// one). Anything else (a directory, a FIFO, a socket, a device, a link to one
// of those or to nothing) is a configuration fault: the error names the path
// and what is there.
Result<DatabasePathCheck> checkDatabasePath(const std::filesystem::path& path);

// The verdict on an open database before any statement writes to it.
struct DatabaseHealth {
    bool damaged = false;
    std::string problem;  // SQLite's text when damaged
};

// Runs "PRAGMA quick_check". Damaged: SQLite answers SQLITE_CORRUPT or
// SQLITE_NOTADB, or the check reports anything but "ok" (the first few of its
// findings become the problem text). Any other failure (an I/O error, a lock
// held elsewhere, no permission) is returned as an error: moving the file
// aside would not cure it.
Result<DatabaseHealth> checkDatabaseHealth(SqliteDb& db);

// True when the last call on the connection failed because the file is
// damaged or not a database (SQLITE_CORRUPT, SQLITE_NOTADB). Read it right
// after the failing call.
bool lastErrorMeansDamage(SqliteDb& db);

// Renames path to "<name>.<reason>-<YYYYMMDDTHHMMSSZ>" in the same directory,
// and "<name>-wal" and "<name>-shm", when present, to that new name followed
// by "-wal" and "-shm", so that SQLite opens the moved file with its journal. When any of the three new
// names is taken already, all three get "-1" (then "-2", ...) added, so that
// the files moved together keep one suffix. Returns the main file's new path.
// The main file must exist. If a rename fails, those done are undone and the
// error names the file.
Result<std::filesystem::path> moveAside(const std::filesystem::path& path, std::string_view reason,
                                        std::chrono::system_clock::time_point now);

}  // namespace ostrel::persist
