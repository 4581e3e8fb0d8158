/*
 * Wraps a SQLite connection and its prepared statements so that both are released by their
 * destructors and failures come back as text. A statement is prepared on a connection, bound, then
 * stepped and read row by row, or driven to its end by run(). It keeps a pointer to its SqliteDb,
 * which therefore has to outlive it.
 */
#include "persist/sqlite_db.h"

#include <sqlite3.h>

namespace ostrel::persist {

Result<std::unique_ptr<SqliteDb>> SqliteDb::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. The text is copied first because closing frees it; with no handle the code alone
        // gives the text, and closing null does nothing.
        std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return makeError(std::move(err));
    }
    return std::unique_ptr<SqliteDb>(new SqliteDb(db));
}

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

Status SqliteDb::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return Status{};
    // SQLite allocates err, so it is copied and then given back with sqlite3_free, which accepts
    // null.
    std::string text = err ? err : lastError();
    sqlite3_free(err);
    return makeError(std::move(text));
}

std::string SqliteDb::lastError() const { return sqlite3_errmsg(db_); }

Result<Statement> Statement::prepare(SqliteDb& db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    // With no tail pointer, text after the first statement is ignored; exec is the call for
    // several statements.
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) return makeError(db.lastError());
    return Statement(db, stmt);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source is emptied because finalizing null does nothing, while two owners would finalize the
// statement twice.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

void Statement::bindText(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bindBlob(int index, std::span<const uint8_t> bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void Statement::bindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return makeError(db_->lastError());
}

Status Statement::run() {
    Result<bool> r = step();
    while (r.ok() && *r) r = step();
    // Done after a failure too, so the statement can be bound and run again. r already holds its
    // own copy of the error text.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (!r) return r.error();
    return Status{};
}

std::string_view Statement::columnText(int index) {
    const auto* p = sqlite3_column_text(stmt_, index);
    if (!p) return {};
    // The size is asked for after the text, since fetching the text may convert the value and
    // change its length.
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::span<const uint8_t> Statement::columnBlob(int index) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
    if (!p) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

int64_t Statement::columnInt(int index) { return sqlite3_column_int64(stmt_, index); }

bool Statement::columnIsNull(int index) { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

}  // namespace ostrel::persist
