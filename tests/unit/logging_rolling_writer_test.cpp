/*
 * Exercises ostrel::RollingFileWriter against real files in a fresh temporary directory for each
 * test. The fixture feeds the writer a hand-set clock, so rotated names, which carry a UTC
 * timestamp in milliseconds, can be predicted exactly. A typical test seeds files, writes or
 * rotates, calls waitIdle() so that compression and the removal of old backups have settled, and
 * then compares the directory listing, contents and permission bits. The constructor arguments
 * after the path are the size limit in bytes, the number of backups to keep, their maximum age in
 * days, whether to compress, and the clock; zero for the count or the age turns that rule off.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include "logging_test_util.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/rolling_writer.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// 2026-03-07 18:03:07.250 UTC
const system_clock::time_point kNow = sys_days{2026y / 3 / 7} + 18h + 3min + 7s + 250ms;

class RollingWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode checks depend on the umask: with 022, a directory requested as 0777 becomes
        // 0755. The mask belongs to the whole process, so TearDown puts the old one back.
        oldMask_ = ::umask(022);
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/ostrel-rolling-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        fs::remove_all(dir_);
        ::umask(oldMask_);
    }

    // The returned function captures the fixture and reads nowMs_ at each call, so setNow() also
    // affects a writer that already exists. The fixture must outlive every writer given this
    // clock; the tests ensure that by keeping writers as locals of the test body.
    ostrel::RollingFileWriter::Clock clock() {
        return [this] { return system_clock::time_point(milliseconds(nowMs_.load())); };
    }
    // Cuts the time down to whole milliseconds, the same resolution as the rotated names; kNow
    // ends in exactly 250 ms, so it loses nothing.
    void setNow(system_clock::time_point t) { nowMs_ = duration_cast<milliseconds>(t.time_since_epoch()).count(); }

    // Returns the bytes unchanged. A file that cannot be opened gives an empty string, just as an
    // empty file does, so presence is checked separately through names() or fs::exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If
    // stat fails, the expectation is recorded and the zeroed struct makes the result 0.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Lists the top level only. The set sorts the names, so comparisons do not depend on the order
    // in which the file system returns entries.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }

    fs::path dir_;
    // Atomic because the writer may ask for the time from whichever thread calls it, as in the
    // test with concurrent writers.
    std::atomic<int64_t> nowMs_{0};
    mode_t oldMask_ = 0;
};

}  // namespace

TEST_F(RollingWriterTest, FirstWriteCreatesDirectoriesAndPrivateFileThenAppends) {
    fs::path path = dir_ / "a" / "b" / "server.log";
    {
        ostrel::RollingFileWriter w(path.string(), 1024, 3, 3, true, clock());
        EXPECT_FALSE(fs::exists(dir_ / "a"));  // opened lazily
        ASSERT_TRUE(w.Write("hello\n").ok());
    }
    EXPECT_EQ(mode(dir_ / "a"), 0755u);
    EXPECT_EQ(mode(dir_ / "a" / "b"), 0755u);
    // The umask alone would not give this: 0666 under 022 is 0644. The writer itself has to ask
    // for an owner-only file.
    EXPECT_EQ(mode(path), 0600u);
    {
        // A second writer on the same path stands for a restart of the process: it must append to
        // what is there and not truncate it.
        ostrel::RollingFileWriter w(path.string(), 1024, 3, 3, true, clock());
        ASSERT_TRUE(w.Write("again\n").ok());
    }
    EXPECT_EQ(read(path), "hello\nagain\n");
}

TEST_F(RollingWriterTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
    // At kNow this zone is one hour ahead of UTC, so a name built from local time would contain
    // T19-03-07 instead of T18-03-07.
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");  // names must be UTC whatever the local zone
    setNow(kNow);
    fs::path path = dir_ / "server.log";
    ostrel::RollingFileWriter w(path.string(), 100, 0, 0, false, clock());

    ASSERT_TRUE(w.Write(std::string(60, 'a')).ok());
    ASSERT_TRUE(w.Write(std::string(40, 'b')).ok());  // exactly at the limit: no rotation
    EXPECT_EQ(names(), (std::set<std::string>{"server.log"}));
    // The size is checked before writing: 100 + 1 passes 100, so the a and b records move to .250.
    // Next, 1 + 150 moves "c" to .251, and 150 + 1 moves the oversized record to .252, leaving "e"
    // in the current file.
    ASSERT_TRUE(w.Write("c").ok());
    // A record larger than the limit goes alone into a fresh file; the clock
    // stands still, so the later rotations take the next free milliseconds.
    ASSERT_TRUE(w.Write(std::string(150, 'd')).ok());
    ASSERT_TRUE(w.Write("e").ok());
    w.waitIdle();

    EXPECT_EQ(names(),
              (std::set<std::string>{"server-2026-03-07T18-03-07.250.log", "server-2026-03-07T18-03-07.251.log",
                                     "server-2026-03-07T18-03-07.252.log", "server.log"}));
    EXPECT_EQ(read(dir_ / "server-2026-03-07T18-03-07.250.log"), std::string(60, 'a') + std::string(40, 'b'));
    EXPECT_EQ(read(dir_ / "server-2026-03-07T18-03-07.251.log"), "c");
    EXPECT_EQ(read(dir_ / "server-2026-03-07T18-03-07.252.log"), std::string(150, 'd'));
    EXPECT_EQ(read(path), "e");
}

TEST_F(RollingWriterTest, ExistingFileTooFullForTheFirstWriteIsRotatedFirst) {
    setNow(kNow);
    put(dir_ / "srv", std::string(90, 'x'));  // no extension
    // The bytes already in the file count towards the limit: 90 + 20 = 110 passes 100. Without an
    // extension the timestamp simply ends the name.
    ostrel::RollingFileWriter w((dir_ / "srv").string(), 100, 0, 0, false, clock());
    ASSERT_TRUE(w.Write(std::string(20, 'y')).ok());
    EXPECT_EQ(names(), (std::set<std::string>{"srv-2026-03-07T18-03-07.250", "srv"}));
    EXPECT_EQ(read(dir_ / "srv"), std::string(20, 'y'));
}

TEST_F(RollingWriterTest, RotateOnRequestKeepsThePermissionBits) {
    setNow(kNow);
    fs::path path = dir_ / "server.log";
    ostrel::RollingFileWriter w(path.string(), 1 << 20, 0, 0, false, clock());
    ASSERT_TRUE(w.Write("x\n").ok());
    // Differs from the 0600 of a newly created log, so the check on the current file below passes
    // only if rotation carries the old file's mode over to its successor.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    ASSERT_TRUE(w.Rotate().ok());
    ASSERT_TRUE(w.Write("y\n").ok());
    w.waitIdle();
    fs::path rotated = dir_ / "server-2026-03-07T18-03-07.250.log";
    EXPECT_EQ(read(rotated), "x\n");
    EXPECT_EQ(read(path), "y\n");
    EXPECT_EQ(mode(path), 0640u);
    EXPECT_EQ(mode(rotated), 0640u);
}

TEST_F(RollingWriterTest, FailuresAreReportedAndRetried) {
    // A regular file where a parent directory is needed makes creating the path fail with ENOTDIR,
    // whatever user runs the test.
    put(dir_ / "plain", "");
    fs::path path = dir_ / "plain" / "logs" / "server.log";
    ostrel::RollingFileWriter w(path.string(), 1024, 0, 0, false, clock());
    ostrel::Status st = w.Write("x\n");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text.find("Not a directory"), std::string::npos) << st.error().text;
    EXPECT_FALSE(w.Rotate().ok());

    // Once the obstacle is gone the next write creates the directories.
    fs::remove(dir_ / "plain");
    // The same writer object recovers, so a failed open must not be remembered as final. The
    // record that failed is not replayed: only "y" ends up in the file.
    EXPECT_TRUE(w.Write("y\n").ok());
    EXPECT_EQ(read(path), "y\n");
}

TEST_F(RollingWriterTest, KeepsTheNewestBackupsCountingAFileAndItsGzipOnce) {
    setNow(kNow);
    const std::set<std::string> before = {
        "server-2026-03-06T10-00-00.000.log",
        "server-2026-03-06T10-00-00.000.log.gz",
        "server-2026-03-05T10-00-00.000.log.gz",
        "server-2026-03-04T10-00-00.000.log",
        "server-2026-03-03T10-00-00.000.log.gz",
        "server-2026-03-02T10-00-00.000.log",
        // Not rotated files of this log: never touched.
        "server.txt",
        "other-2026-01-01T10-00-00.000.log",
        "server-2026-01-01.log",
        "server-2026-03-01T10-00-00.000.logx",
    };
    for (const auto& n : before) put(dir_ / n, "old\n");
    put(dir_ / "server.log", "current\n");

    // Three backups survive: the new 03-07 file, 03-06 (its plain and gzip forms count as one) and
    // 03-05. The 03-04, 03-03 and 03-02 files go. Age 0 means that only the count decides.
    ostrel::RollingFileWriter w((dir_ / "server.log").string(), 1 << 20, 3, 0, false, clock());
    ASSERT_TRUE(w.Rotate().ok());
    w.waitIdle();

    EXPECT_EQ(names(), (std::set<std::string>{
                           "server.log",
                           "server-2026-03-07T18-03-07.250.log",
                           "server-2026-03-06T10-00-00.000.log",
                           "server-2026-03-06T10-00-00.000.log.gz",
                           "server-2026-03-05T10-00-00.000.log.gz",
                           "server.txt",
                           "other-2026-01-01T10-00-00.000.log",
                           "server-2026-01-01.log",
                           "server-2026-03-01T10-00-00.000.logx",
                       }));
}

TEST_F(RollingWriterTest, DeletesBackupsOlderThanTheMaximumAge) {
    setNow(kNow);
    // Seven days before kNow is 2026-02-28 18:03:07.250.
    put(dir_ / "server-2026-02-28T18-03-07.251.log", "kept\n");  // just inside
    // All these files have just been created on disk, so their modification times cannot tell them
    // apart. The age has to come from the timestamp in the name, compared with the injected clock.
    put(dir_ / "server-2026-02-28T18-03-07.249.log", "old\n");   // just outside
    put(dir_ / "server-2026-01-10T00-00-00.000.log.gz", "old\n");
    put(dir_ / "server.log", "current\n");

    ostrel::RollingFileWriter w((dir_ / "server.log").string(), 1 << 20, 0, 7, false, clock());
    ASSERT_TRUE(w.Rotate().ok());
    w.waitIdle();
    EXPECT_EQ(names(), (std::set<std::string>{"server.log", "server-2026-03-07T18-03-07.250.log",
                                              "server-2026-02-28T18-03-07.251.log"}));
}

TEST_F(RollingWriterTest, CompressesEveryRotatedFileIntoValidGzip) {
    setNow(kNow);
    std::string older;
    for (int i = 0; i < 200; ++i) older += "2026-03-06 10:00:00 INFO: older line " + std::to_string(i) + "\n";
    // A plain backup left from earlier, not rotated by this writer. It must be compressed as well,
    // and its 0640 mode must pass to the .gz file.
    put(dir_ / "server-2026-03-06T10-00-00.000.log", older);
    ASSERT_EQ(::chmod((dir_ / "server-2026-03-06T10-00-00.000.log").c_str(), 0640), 0);

    fs::path path = dir_ / "server.log";
    ostrel::RollingFileWriter w(path.string(), 1 << 20, 14, 14, true, clock());
    std::string content;
    // About 31 KB in total, far below the 1 MiB limit, so the explicit Rotate() is the only
    // rotation and all lines land in one backup.
    for (int i = 0; i < 500; ++i) {
        std::string line = "2026-03-07 19:03:07 WARN: Could not decrypt the package n=" + std::to_string(i) + "\n";
        content += line;
        ASSERT_TRUE(w.Write(line).ok());
    }
    ASSERT_TRUE(w.Rotate().ok());
    w.waitIdle();

    EXPECT_EQ(names(), (std::set<std::string>{"server.log", "server-2026-03-07T18-03-07.250.log.gz",
                                              "server-2026-03-06T10-00-00.000.log.gz"}));
    struct Case {
        std::string name;
        std::string text;
        unsigned mode;
    };
    const Case cases[] = {{"server-2026-03-07T18-03-07.250.log.gz", content, 0600u},
                          {"server-2026-03-06T10-00-00.000.log.gz", older, 0640u}};
    for (const auto& c : cases) {
        fs::path gz = dir_ / c.name;
        // -t checks the archive's integrity without writing anything. Below, -c unpacks to
        // standard output and so leaves the .gz in place for the mode check.
        std::string cmd = "gunzip -t '" + gz.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        fs::path out = dir_ / "unpacked";
        cmd = "gunzip -c '" + gz.string() + "' > '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(read(out), c.text) << c.name;
        fs::remove(out);
        EXPECT_EQ(mode(gz), c.mode) << c.name;
    }
}

TEST_F(RollingWriterTest, ConcurrentWritersLoseNoLineAcrossRotations) {
    setNow(kNow);
    fs::path path = dir_ / "server.log";
    constexpr int kThreads = 4, kLines = 500;
    // The lines add up to 35,560 bytes, which need at least nine files of this size, so size-based
    // rotations mix with the requested ones.
    constexpr uint64_t kLimit = 4096;
    {
        ostrel::RollingFileWriter w(path.string(), kLimit, 0, 0, false, clock());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&w, t] {
                for (int i = 0; i < kLines; ++i) {
                    std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                    EXPECT_TRUE(w.Write(line).ok());
                    // True for i = 0, 97, 194, 291, 388 and 485, so each thread requests six
                    // rotations, 24 in all, while the clock stands still and the names compete for
                    // free milliseconds.
                    if (i % 97 == 0) {
                        EXPECT_TRUE(w.Rotate().ok());
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        w.waitIdle();
    }
    // A multiset catches duplicated lines as well as lost ones, and a line torn by interleaving or
    // split between two files would match nothing in the wanted set.
    std::multiset<std::string> got;
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_LE(fs::file_size(e.path()), kLimit) << e.path();
        std::istringstream in(read(e.path()));
        std::string line;
        while (std::getline(in, line)) got.insert(line);
    }
    std::multiset<std::string> want;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) want.insert("thread " + std::to_string(t) + " line " + std::to_string(i));
    EXPECT_EQ(got, want);
}

TEST_F(RollingWriterTest, RotationNeverReplacesAnExistingFileHoweverManyNamesAreTaken) {
    setNow(kNow);
    // The next 1,001 names from the current millisecond on are taken, every
    // third one only in its compressed form.
    constexpr int kTaken = 1001;
    // Builds the expected name independently of the writer, for a moment ms milliseconds after
    // kNow. The 250 ms of kNow are added by hand and carried into seconds: ms = 1001 gives 1251,
    // which is one second more and .251.
    auto nameAt = [](int ms) {
        std::time_t secs = system_clock::to_time_t(kNow) + (250 + ms) / 1000;
        std::tm utc{};
        gmtime_r(&secs, &utc);
        char buf[64];
        std::snprintf(buf, sizeof buf, "server-%04d-%02d-%02dT%02d-%02d-%02d.%03d.log", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (250 + ms) % 1000);
        return std::string(buf);
    };
    ASSERT_EQ(nameAt(0), "server-2026-03-07T18-03-07.250.log");
    for (int i = 0; i < kTaken; ++i)
        put(dir_ / (nameAt(i) + (i % 3 == 2 ? ".gz" : "")), "taken " + std::to_string(i));

    fs::path path = dir_ / "server.log";
    ostrel::RollingFileWriter w(path.string(), 1 << 20, 0, 0, false, clock());
    ASSERT_TRUE(w.Write("current\n").ok());
    ASSERT_TRUE(w.Rotate().ok());
    w.waitIdle();

    EXPECT_EQ(nameAt(kTaken), "server-2026-03-07T18-03-08.251.log");
    EXPECT_EQ(read(dir_ / nameAt(kTaken)), "current\n");
    for (int i = 0; i < kTaken; ++i) {
        ASSERT_EQ(read(dir_ / (nameAt(i) + (i % 3 == 2 ? ".gz" : ""))), "taken " + std::to_string(i)) << i;
        // The other form of each taken name must still be missing. For i = 2 only the .gz exists,
        // so using the free .log name would later clash with it once compressed.
        ASSERT_FALSE(fs::exists(dir_ / (nameAt(i) + (i % 3 == 2 ? "" : ".gz")))) << i;
    }
    EXPECT_EQ(read(path), "");
}

TEST_F(RollingWriterTest, RetentionFindsRotatedFilesWhateverTheExtension) {
    struct Case {
        const char* filename;
        std::set<std::string> before;  // besides the current file
        std::set<std::string> after;   // besides the current file
    };
    // Both cases keep the new file, 03-06 and 03-05 and drop 03-04 by count; the 02-01 file is
    // also past the 14 days. Names whose stem or ending does not fit the current file must
    // survive, neither deleted nor compressed.
    const Case cases[] = {
        // An extension that is itself ".gz": rotated files end in ".gz", and
        // in ".gz.gz" once compressed.
        {"server.log.gz",
         {"server.log-2026-03-06T10-00-00.000.gz", "server.log-2026-03-05T10-00-00.000.gz.gz",
          "server.log-2026-03-04T10-00-00.000.gz", "server.log-2026-02-01T10-00-00.000.gz.gz",
          "server.log-2026-03-06T11-00-00.000.log", "server-2026-03-06T10-00-00.000.gz"},
         {"server.log-2026-03-07T18-03-07.250.gz.gz", "server.log-2026-03-06T10-00-00.000.gz.gz",
          "server.log-2026-03-05T10-00-00.000.gz.gz", "server.log-2026-03-06T11-00-00.000.log",
          "server-2026-03-06T10-00-00.000.gz"}},
        // No extension at all.
        {"server",
         {"server-2026-03-06T10-00-00.000", "server-2026-03-05T10-00-00.000.gz", "server-2026-03-04T10-00-00.000",
          "server-2026-03-06T10-00-00.000.log"},
         {"server-2026-03-07T18-03-07.250.gz", "server-2026-03-06T10-00-00.000.gz",
          "server-2026-03-05T10-00-00.000.gz", "server-2026-03-06T10-00-00.000.log"}},
    };
    for (const auto& c : cases) {
        // The cases share one fixture directory, so leftovers of the previous case would appear in
        // the listing. The previous writer is already destroyed here, as it lives only inside the
        // loop body.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        setNow(kNow);
        for (const auto& n : c.before) put(dir_ / n, "old\n");
        put(dir_ / c.filename, "current\n");
        // Three backups at most, none older than 14 days, compressed.
        ostrel::RollingFileWriter w((dir_ / c.filename).string(), 1 << 20, 3, 14, true, clock());
        ASSERT_TRUE(w.Rotate().ok());
        w.waitIdle();
        std::set<std::string> want = c.after;
        want.insert(c.filename);
        EXPECT_EQ(names(), want) << c.filename;
    }
}
