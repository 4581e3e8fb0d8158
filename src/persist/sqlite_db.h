#pragma once
// A thin owner of one SQLite connection and its prepared statements. Values
// are always bound as parameters: no statement text is ever built from data.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::persist {

class SqliteDb {
public:
    // Opens (creating when missing) the database file. The error is SQLite's own text.
    static Result<std::unique_ptr<SqliteDb>> open(const std::filesystem::path& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Runs one or more statements that bind nothing; stops at the first error.
    Status exec(const char* sql);
    sqlite3* handle() { return db_; }
    std::string lastError() const;

private:
    explicit SqliteDb(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

class Statement {
public:
    static Result<Statement> prepare(SqliteDb& db, const char* sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    // Parameters count from 1. Bound values are copied.
    void bindText(int index, std::string_view text);
    void bindBlob(int index, std::span<const uint8_t> bytes);
    void bindInt(int index, int64_t value);

    // Steps once: true with a row to read, false when done.
    Result<bool> step();
    // Steps to the end and resets, keeping nothing bound.
    Status run();

    // Column values of the current row, valid until the next step. A NULL
    // column reads as empty.
    std::string_view columnText(int index);
    std::span<const uint8_t> columnBlob(int index);
    int64_t columnInt(int index);
    bool columnIsNull(int index);

private:
    Statement(SqliteDb& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
    SqliteDb* db_;
    sqlite3_stmt* stmt_;
};

}  // namespace ostrel::persist
