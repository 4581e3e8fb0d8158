#include "logging/rolling_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

namespace ostrel {

namespace {

using SysTime = std::chrono::system_clock::time_point;
constexpr size_t kStampLen = 23;  // YYYY-MM-DDTHH-MM-SS.mmm

Error sysError(std::string_view op, const std::string& path, int err) {
    return makeError(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string formatStamp(SysTime t) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>((ms - secs).count()));
    return buf;
}

// Reads a stamp written by formatStamp; false when s is not one.
bool parseStamp(std::string_view s, SysTime& out) {
    if (s.size() != kStampLen) return false;
    static constexpr std::string_view layout = "dddd-dd-ddTdd-dd-dd.ddd";
    for (size_t i = 0; i < kStampLen; ++i) {
        if (layout[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != layout[i]) return false;
    }
    auto num = [&](size_t pos, size_t len) {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    std::time_t t = timegm(&tm);
    out = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(num(20, 3));
    return true;
}

bool pathExists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Renames from to to unless to exists; returns 0 or an errno value (EEXIST
// when to exists). Tries, in turn: renameat2 with RENAME_NOREPLACE; where the
// file system or kernel lacks it, a hard link to the new name and removal of
// the old one; where hard links are not supported either (FAT-like file
// systems), a check for the new name followed by a plain rename. Only the last
// can lose to another process creating the name in between.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return 0;
        err = errno;
        ::unlink(to.c_str());
        return err;
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
    if (pathExists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// gzips src into dst (created with src's permission bits), then deletes src.
void compressFile(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return;
    }
    mode_t mode = st.st_mode & 07777;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        ::close(in);
        return;
    }
    ::fchmod(out, mode);
    gzFile gz = gzdopen(out, "wb");
    if (gz == nullptr) {
        ::close(out);
        ::close(in);
        ::unlink(dst.c_str());
        return;
    }
    bool ok = true;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (gzclose(gz) != Z_OK) ok = false;
    if (ok) ::unlink(src.c_str());
    else ::unlink(dst.c_str());  // keep the original; the next pass tries again
}

}  // namespace

Status makeDirectories(const std::string& dir, mode_t mode) {
    if (dir.empty()) return {};
    std::string prefix;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        prefix = dir.substr(0, next);
        pos = next + 1;
        if (prefix.empty() || prefix == "." || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return sysError("mkdir", dir, ENOTDIR);
        }
        return sysError("mkdir", dir, err);
    }
    return {};
}

RollingFileWriter::RollingFileWriter(std::string path, uint64_t maxBytes, int64_t maxBackups, int64_t maxAgeDays,
                                     bool compress, Clock clock)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      maxBackups_(maxBackups),
      maxAgeDays_(maxAgeDays),
      compress_(compress),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    if (path_.empty() || path_.back() == '/') path_ += kDefaultFilename;
    size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? std::string() : path_.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) {
        stem_ = base;
    } else {
        stem_ = base.substr(0, dot);
        ext_ = base.substr(dot);
    }
}

RollingFileWriter::~RollingFileWriter() {
    {
        std::lock_guard lock(bgMu_);
        bgStop_ = true;
    }
    bgCv_.notify_all();
    if (bg_.joinable()) bg_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string RollingFileWriter::rotatedPath(SysTime t) const {
    std::string prefix = dir_.empty() ? std::string() : (dir_ == "/" ? dir_ : dir_ + "/");
    return prefix + stem_ + "-" + formatStamp(t) + ext_;
}

Status RollingFileWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
        Status st = openExistingOrNew(bytes.size());
        if (!st) return st;
    }
    if (size_ > 0 && size_ + bytes.size() > maxBytes_) {
        Status st = rotateLocked();
        if (!st) return st;
    }
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path_, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
        size_ += static_cast<uint64_t>(n);
    }
    return {};
}

Status RollingFileWriter::Rotate() {
    std::lock_guard lock(mu_);
    return rotateLocked();
}

Status RollingFileWriter::openExistingOrNew(size_t incoming) {
    Status st = makeDirectories(dir_, 0755);
    if (!st) return st;
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        if (errno == ENOENT) return openNew();
        return sysError("stat", path_, errno);
    }
    uint64_t existing = static_cast<uint64_t>(info.st_size);
    if (existing > 0 && existing + incoming > maxBytes_) return rotateLocked();
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return sysError("open", path_, errno);
    fd_ = fd;
    size_ = existing;
    return {};
}

Status RollingFileWriter::openNew() {
    Status st = makeDirectories(dir_, 0755);
    if (!st) return st;
    mode_t mode = 0600;
    bool rotated = false;
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
        // The first free name from the current millisecond on. A name is taken
        // when the rotated file or its compressed form exists; the rename
        // itself never replaces a file, so a name taken meanwhile is skipped
        // too. Each step passes one existing file, so the loop ends.
        for (SysTime t = clock_();; t += std::chrono::milliseconds(1)) {
            std::string target = rotatedPath(t);
            if (pathExists(target) || pathExists(target + ".gz")) continue;
            int err = renameNoReplace(path_, target);
            if (err == 0) break;
            if (err != EEXIST) return sysError("rename", path_, err);
        }
        rotated = true;
    } else if (errno != ENOENT) {
        return sysError("stat", path_, errno);
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", path_, errno);
    if (rotated) ::fchmod(fd, mode);  // the umask must not narrow the old file's bits
    fd_ = fd;
    size_ = 0;
    if (rotated) scheduleRetention();
    return {};
}

Status RollingFileWriter::rotateLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return openNew();
}

void RollingFileWriter::scheduleRetention() {
    std::lock_guard lock(bgMu_);
    bgPending_ = true;
    if (!bg_.joinable()) bg_ = std::thread([this] { workerLoop(); });
    bgCv_.notify_all();
}

void RollingFileWriter::waitIdle() {
    std::unique_lock lock(bgMu_);
    bgCv_.wait(lock, [this] { return !bgPending_ && !bgRunning_; });
}

void RollingFileWriter::workerLoop() {
    std::unique_lock lock(bgMu_);
    for (;;) {
        bgCv_.wait(lock, [this] { return bgPending_ || bgStop_; });
        if (!bgPending_) return;  // stopping with nothing left to do
        bgPending_ = false;
        bgRunning_ = true;
        lock.unlock();
        runRetention();
        lock.lock();
        bgRunning_ = false;
        bgCv_.notify_all();
    }
}

void RollingFileWriter::runRetention() {
    namespace fs = std::filesystem;
    struct Backup {
        SysTime time;
        bool plain = false;
        bool gz = false;
    };
    // Keyed by the uncompressed path; a file and its .gz form are one backup.
    std::map<std::string, Backup> backups;
    std::string prefix = stem_ + "-";
    std::error_code ec;
    fs::directory_iterator it(dir_.empty() ? fs::path(".") : fs::path(dir_), ec);
    if (ec) return;
    for (const auto& entry : it) {
        // A rotated file is named stem-STAMP+ext exactly as rotatedPath() writes
        // it, and its compressed form has ".gz" after that. The name is read
        // from the front, so an extension that is itself ".gz" (a log file
        // named "server.log.gz") is told apart from the compression's suffix.
        std::string name = entry.path().filename().string();
        std::string_view rest(name);
        if (rest.size() < prefix.size() + kStampLen + ext_.size()) continue;
        if (rest.substr(0, prefix.size()) != prefix) continue;
        SysTime t;
        if (!parseStamp(rest.substr(prefix.size(), kStampLen), t)) continue;
        std::string_view tail = rest.substr(prefix.size() + kStampLen);
        if (tail.substr(0, ext_.size()) != ext_) continue;
        tail.remove_prefix(ext_.size());
        bool gz = tail == ".gz";
        if (!gz && !tail.empty()) continue;
        rest = rest.substr(0, prefix.size() + kStampLen + ext_.size());
        std::string plainPath = (entry.path().parent_path() / std::string(rest)).string();
        Backup& b = backups[plainPath];
        b.time = t;
        (gz ? b.gz : b.plain) = true;
    }

    std::vector<std::pair<std::string, Backup>> sorted(backups.begin(), backups.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.time > b.second.time; });

    bool ageRule = maxAgeDays_ > 0 && maxAgeDays_ < 1000000;  // beyond that nothing is ever old
    SysTime cutoff = clock_() - std::chrono::hours(24) * (ageRule ? maxAgeDays_ : 0);
    std::vector<std::string> toCompress;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const auto& [plainPath, b] = sorted[i];
        bool beyondCount = maxBackups_ > 0 && i >= static_cast<uint64_t>(maxBackups_);
        bool tooOld = ageRule && b.time < cutoff;
        if (beyondCount || tooOld) {
            if (b.plain) ::unlink(plainPath.c_str());
            if (b.gz) ::unlink((plainPath + ".gz").c_str());
        } else if (compress_ && b.plain) {
            toCompress.push_back(plainPath);
        }
    }
    for (const auto& p : toCompress) compressFile(p, p + ".gz");
}

}  // namespace ostrel
