#pragma once
// The state store over a ServerWorld's services, in a temporary data directory,
// and direct looks at the database file (a connection of the test's own).
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "persist/state_store.h"
#include "server_world.h"
#include "temp_dir.h"

namespace ostrel::test_support {

// Opens the state store on the world's services and installs it as its
// server's saver (the server closes it before its services go).
inline std::shared_ptr<persist::StateStore> openStore(ServerWorld& w, const std::filesystem::path& dataDir,
                                                      std::string masterKey = "", int64_t maxStateAgeMinutes = 15) {
    Server& s = *w.server;
    auto store = persist::StateStore::open(persist::StateStoreDeps{s.clients(), s.uids(), s.rooms(), s.roomWorkers(),
                                                                   s.inboxes(), s.runtime(), s.log()},
                                           persist::StateStoreSettings{.dataDir = dataDir,
                                                                       .sqlitePath = "",
                                                                       .maxStateAgeMinutes = maxStateAgeMinutes,
                                                                       .masterKey = std::move(masterKey)});
    if (!store) throw std::runtime_error("state store: " + store.error().text);
    s.setStateSaver(*store);
    return *store;
}

// Runs SQL on the database file with a connection of its own.
inline void execSql(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
    sqlite3_close(h);
}

// The rows of a table (-1 when it cannot be read).
inline int64_t rowCount(const std::filesystem::path& db, const std::string& table) {
    sqlite3* h = nullptr;
    int64_t n = -1;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT COUNT(*) FROM " + table;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

// The names of a table's columns, in order.
inline std::vector<std::string> columnsOf(const std::filesystem::path& db, const std::string& table) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "PRAGMA table_info(" + table + ")";
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

}  // namespace ostrel::test_support
