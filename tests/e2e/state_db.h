#pragma once
// Looks at a server's state database from the test, with a connection of its own.
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace ostrel::e2e {

// The database's own check ("ok" when whole), on a read-only connection,
// which leaves a crashed write-ahead log for the server's next start to
// recover.
inline std::string integrityCheck(const std::filesystem::path& db) {
    std::string out = "cannot open";
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        } else {
            out = sqlite3_errmsg(h);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

}  // namespace ostrel::e2e
