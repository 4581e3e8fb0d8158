#pragma once
// The log file with a size limit: lines are appended to the current file, which
// is renamed aside ("server.log" -> "server-2026-03-07T18-03-07.250.log", UTC)
// when it would grow past the limit or when a rotation is requested. After each
// rotation a background worker keeps at most maxBackups rotated files, deletes
// rotated files older than maxAgeDays and gzips the rest.
//
// Behaviour details:
// - Nothing is opened before the first write. The first write creates the
//   missing directories (0755) and a new file (0600), or appends to the
//   existing file.
// - A record larger than the limit is not refused: the current file is rotated
//   first if it holds anything, and the record is written alone into the new
//   file, which then exceeds the limit by that one record. Losing a log line is
//   worse than an oversized file.
// - A path without a file name ("" or "logs/") uses kDefaultFilename in that
//   directory.
// - A rotated file never replaces an existing file: when the name (or its
//   ".gz" form) is taken, for instance by two rotations within one
//   millisecond, the rotation takes the next free millisecond, however many
//   names are taken. The rename refuses to replace a file that appears
//   meanwhile (RENAME_NOREPLACE, or a hard link where that is missing).
// - Retention recognises rotated files by this writer's own naming: stem, "-",
//   the stamp, the extension, and ".gz" once compressed, whatever the
//   extension is (also ".gz" itself: "server.log.gz" rotates to
//   "server.log-<stamp>.gz", compressed to "server.log-<stamp>.gz.gz").
// - Retention runs on one worker thread per writer, started with the first
//   rotation. Requests made while a pass runs are merged into one further pass.
//   Writers never wait for it; waitIdle() and the destructor do.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"

namespace ostrel {

// Creates dir and its missing parents with the given permission bits.
Status makeDirectories(const std::string& dir, mode_t mode);

class RollingFileWriter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::string_view kDefaultFilename = "ostrel-server.log";

    // maxBackups / maxAgeDays of 0 or less switch that retention rule off.
    // clock gives the rotation times (names) and the current time for the age
    // rule; the default is the system clock.
    RollingFileWriter(std::string path, uint64_t maxBytes, int64_t maxBackups, int64_t maxAgeDays,
                      bool compress = true, Clock clock = {});
    ~RollingFileWriter();
    RollingFileWriter(const RollingFileWriter&) = delete;
    RollingFileWriter& operator=(const RollingFileWriter&) = delete;

    // Appends the bytes with one write call, rotating first when they would
    // push the current file past the limit.
    Status Write(std::string_view bytes);

    // Renames the current file aside and opens a new, empty one with the old
    // file's permission bits.
    Status Rotate();

    // Blocks until no retention pass is queued or running.
    void waitIdle();

    const std::string& path() const { return path_; }

private:
    Status openExistingOrNew(size_t incoming);
    Status openNew();
    Status rotateLocked();
    std::string rotatedPath(std::chrono::system_clock::time_point t) const;
    void scheduleRetention();
    void workerLoop();
    void runRetention();

    std::string path_;
    std::string dir_;
    std::string stem_;  // file name without its extension
    std::string ext_;   // extension with its dot, or empty
    uint64_t maxBytes_;
    int64_t maxBackups_;
    int64_t maxAgeDays_;
    bool compress_;
    Clock clock_;

    std::mutex mu_;  // the current file
    int fd_ = -1;
    uint64_t size_ = 0;

    std::mutex bgMu_;  // the retention worker
    std::condition_variable bgCv_;
    bool bgPending_ = false;
    bool bgRunning_ = false;
    bool bgStop_ = false;
    std::thread bg_;
};

}  // namespace ostrel
