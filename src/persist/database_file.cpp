/*
 * Decides whether a path can hold the database, whether an open database is damaged, and renames a
 * database together with its "-wal" and "-shm" companions. checkDatabasePath looks at the file
 * system alone, while checkDatabaseHealth needs an open connection and sorts failures into damage,
 * returned as a verdict, and other trouble, returned as an error. moveAside works on names and
 * does not follow a link at the path, so it has to be given the resolved file from
 * DatabasePathCheck to move the database itself and find the companions beside it.
 */
#include "persist/database_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "persist/file_errors.h"

namespace ostrel::persist {

namespace {

// quick_check lists up to 100 findings; the log line keeps the first few.
constexpr int kProblemsShown = 3;

Error notRegular(const std::filesystem::path& path, const std::string& what) {
    return makeError("database " + path.string() + " is not a regular file: it is " + what);
}

// lstat does not follow links, so a link to nothing still counts as present. A failure other than
// ENOENT counts as present too: a name that cannot be examined is not taken to be free.
bool present(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// += appends without a directory separator, where / would add one: "state.db" and "-wal" give
// "state.db-wal".
std::filesystem::path withSuffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += std::string(suffix);
    return out;
}

// "YYYYMMDDTHHMMSSZ" in UTC, the time stamp of moved-aside names.
std::string compactUtcStamp(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(buf, n);
}

}  // namespace

Result<DatabasePathCheck> checkDatabasePath(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOENT also covers a missing parent directory, so existed == false does not promise that
        // a file can be created there.
        if (errno == ENOENT) return DatabasePathCheck{.existed = false, .file = path};
        return sysError("stat", path, errno);
    }
    if (S_ISREG(st.st_mode)) return DatabasePathCheck{.existed = true, .file = path};
    if (!S_ISLNK(st.st_mode)) return notRegular(path, fileKindOf(st.st_mode));

    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        // Copied at once, since the calls that build the message may overwrite errno.
        const int err = errno;
        // lstat has just seen the link itself, so what is missing here is its target.
        if (err == ENOENT) return notRegular(path, "a symbolic link to nothing");
        if (err == ELOOP) return notRegular(path, "a loop of symbolic links");
        return sysError("stat", path, err);
    }
    if (!S_ISREG(target.st_mode))
        return notRegular(path, std::string("a symbolic link to ") + fileKindOf(target.st_mode));
    std::error_code ec;
    // The link is replaced by the real path, because the companions lie beside the target and not
    // beside the link.
    std::filesystem::path file = std::filesystem::canonical(path, ec);
    if (ec) return makeError("resolve " + path.string() + ": " + ec.message());
    return DatabasePathCheck{.existed = true, .file = std::move(file)};
}

bool lastErrorMeansDamage(SqliteDb& db) {
    // The low byte of an extended code is its primary code: 267 (SQLITE_CORRUPT_VTAB) & 0xff is
    // 11, SQLITE_CORRUPT.
    const int code = sqlite3_errcode(db.handle()) & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Result<DatabaseHealth> checkDatabaseHealth(SqliteDb& db) {
    // A failure to read the file at all is told apart by SQLite's code.
    auto verdictOn = [&db](const Error& error) -> Result<DatabaseHealth> {
        if (lastErrorMeansDamage(db)) return DatabaseHealth{.damaged = true, .problem = error.text};
        return error;
    };
    // Preparing may already have to read the file's schema, so damage can show here as well as in
    // step().
    auto check = Statement::prepare(db, "PRAGMA quick_check");
    if (!check) return verdictOn(check.error());
    std::string problems;
    for (int rows = 0;; ++rows) {
        auto row = check->step();
        if (!row) return verdictOn(row.error());
        if (!*row) break;
        const std::string_view text = check->columnText(0);
        if (rows == 0 && text == "ok") return DatabaseHealth{};
        // Findings past the limit are dropped from the text, but the stepping goes on to the end,
        // so a later read error still decides the result.
        if (rows < kProblemsShown) {
            if (!problems.empty()) problems += "; ";
            problems += text;
        }
    }
    // No findings and no "ok" is not taken as a sound file.
    if (problems.empty()) problems = "quick_check gave no answer";
    return DatabaseHealth{.damaged = true, .problem = std::move(problems)};
}

Result<std::filesystem::path> moveAside(const std::filesystem::path& path, std::string_view reason,
                                        std::chrono::system_clock::time_point now) {
    const std::filesystem::path files[] = {path, withSuffix(path, "-wal"), withSuffix(path, "-shm")};
    const std::string base = "." + std::string(reason) + "-" + compactUtcStamp(now);

    // The companions follow the main file's new name ("<new name>-wal"), so
    // that SQLite finds them when the moved file is opened. One suffix for the
    // three names, the first under which none is taken.
    auto target = [&](size_t i, const std::string& suffix) {
        const std::filesystem::path main = withSuffix(path, suffix);
        return i == 0 ? main : withSuffix(main, i == 1 ? "-wal" : "-shm");
    };
    std::string suffix = base;
    for (int n = 1;; ++n) {
        // The three new names are tested even when a companion does not exist now: a leftover
        // "-wal" under the new name would otherwise be paired with the moved database.
        bool taken = false;
        for (size_t i = 0; i < 3; ++i) taken = taken || present(target(i, suffix));
        if (!taken) break;
        suffix = base + "-" + std::to_string(n);
    }

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> done;
    for (size_t i = 0; i < 3; ++i) {
        const std::filesystem::path& file = files[i];
        // A missing companion is normal and skipped. The main file is not tested, so its absence
        // comes back as the error of rename.
        if (i != 0 && !present(file)) continue;
        const std::filesystem::path to = target(i, suffix);
        if (::rename(file.c_str(), to.c_str()) != 0) {
            // The text is made before the undo below, whose renames may change errno.
            const Error error = sysError("rename", file, errno);
            // Put back what was moved, so the set stays together.
            for (auto it = done.rbegin(); it != done.rend(); ++it) ::rename(it->second.c_str(), it->first.c_str());
            return error;
        }
        done.emplace_back(file, to);
    }
    // The main file is moved first and a failure returns above, so the first entry exists and is
    // the main file.
    return done.front().second;
}

}  // namespace ostrel::persist
