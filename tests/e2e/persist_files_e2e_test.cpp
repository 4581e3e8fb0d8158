// The real binary's start-up with bad files at the state store's paths: a
// damaged database is moved aside and the server starts empty; an empty one is
// used as it is; a directory or a FIFO where a file belongs stops the start at
// once with an error naming it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <regex>
#include <string>

#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::e2e::readTextFile;
using ostrel::e2e::ServerProcess;
namespace fs = std::filesystem;

namespace {

constexpr auto kListenBound = 20s;
constexpr auto kExitBound = 10s;
constexpr const char* kMovedMessage = "Stored state database is damaged: moved aside, starting empty";
const fs::path kDbRel = fs::path("data") / "server_state.db";

// A server in its own directory on a port of its own; stopped (SIGKILL) by
// the ServerProcess if a test ends early.
struct Server {
    ServerProcess sp;
    uint16_t port = ServerProcess::freeUdpPort();
    Server() { sp.writeConfig(ostrel::e2e::minimalConfig(port)); }
    fs::path db() const { return sp.dir() / kDbRel; }
    // Starts the server and waits until it answers.
    void startServing() {
        sp.start();
        ASSERT_TRUE(sp.waitUntilServing(port, kListenBound)) << sp.describe();
    }
    // Waits for the line that ends the restore at start-up (the lines before
    // it are written by then); returns the output so far.
    std::string startedEmptyOutput() {
        EXPECT_TRUE(sp.waitForOutput("State restoration complete rooms=0 clients=0", kListenBound)) << sp.describe();
        return sp.stdoutText();
    }
};

// The names in the data directory that contain the text.
std::vector<std::string> dataFilesWith(const Server& s, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(s.sp.dir() / "data")) {
        const std::string name = e.path().filename().string();
        if (name.find(part) != std::string::npos) out.push_back(name);
    }
    return out;
}

std::string lineWith(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - begin - 1);
}

// A database the server wrote itself: one run, stopped with SIGTERM, cut to
// half its size with its -wal and -shm files gone.
void truncatedDatabase(Server& s) {
    ASSERT_NO_FATAL_FAILURE(s.startServing());
    s.sp.signal(SIGTERM);
    ASSERT_EQ(s.sp.waitExit(kExitBound), 0) << s.sp.describe();
    const auto size = fs::file_size(s.db());
    ASSERT_GE(size, 4096u);
    fs::resize_file(s.db(), size / 2);
    fs::remove(s.db().string() + "-wal");
    fs::remove(s.db().string() + "-shm");
}

// 4 KiB of random bytes where the database's header belongs.
void randomHeader(Server& s) {
    std::mt19937 gen(std::random_device{}());
    std::string bytes(4096, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    s.sp.writeFile(kDbRel, bytes);
}

struct DamagedCase {
    const char* name;
    void (*make)(Server&);
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedDatabase : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedDatabase, IsMovedAsideAndTheServerStartsEmpty) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(GetParam().make(s));
    const std::string original = readTextFile(s.db());
    ASSERT_FALSE(original.empty());

    ASSERT_NO_FATAL_FAILURE(s.startServing());
    const std::string out = s.startedEmptyOutput();

    // One file moved, named in the ERROR line, holding the bytes found at the start.
    const auto moved = dataFilesWith(s, ".damaged-");
    ASSERT_EQ(moved.size(), 1u) << out;
    EXPECT_TRUE(std::regex_match(moved[0], std::regex(R"(server_state\.db\.damaged-\d{8}T\d{6}Z)"))) << moved[0];
    EXPECT_EQ(readTextFile(s.sp.dir() / "data" / moved[0]), original);
    const std::string line = lineWith(out, kMovedMessage);
    EXPECT_LT(line.find("ERROR"), line.find(kMovedMessage)) << line;  // the level, coloured
    EXPECT_NE(line.find("path=data/server_state.db moved_to=data/" + moved[0] + " error="), std::string::npos)
        << line;

    s.sp.signal(SIGTERM);
    EXPECT_EQ(s.sp.waitExit(kExitBound), 0) << s.sp.describe();
}

INSTANTIATE_TEST_SUITE_P(PersistFiles, DamagedDatabase,
                         ::testing::Values(DamagedCase{"Truncated", truncatedDatabase},
                                           DamagedCase{"RandomHeader", randomHeader}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PersistFiles, AnEmptyDatabaseIsUsedAndNotMovedAside) {
    Server s;
    s.sp.writeFile(kDbRel, "");
    ASSERT_NO_FATAL_FAILURE(s.startServing());
    const std::string out = s.startedEmptyOutput();
    EXPECT_EQ(out.find(kMovedMessage), std::string::npos) << out;
    EXPECT_TRUE(dataFilesWith(s, ".damaged-").empty());
    EXPECT_TRUE(fs::is_regular_file(s.db()));
    s.sp.signal(SIGTERM);
    EXPECT_EQ(s.sp.waitExit(kExitBound), 0) << s.sp.describe();
}

// What stands where a file belongs is the operator's to fix: nothing is moved
// and the start ends at once with status 1.
struct StopCase {
    const char* name;
    void (*make)(Server&);
    const char* error;  // after "Failed to initialize SQLite persistence error="
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class NotAFile : public ::testing::TestWithParam<StopCase> {};

TEST_P(NotAFile, StopsTheStartWithAClearError) {
    Server s;
    ASSERT_NO_FATAL_FAILURE(GetParam().make(s));
    s.sp.start();
    ASSERT_EQ(s.sp.waitExit(kExitBound), 1) << s.sp.describe();
    const std::string out = s.sp.stdoutText();
    EXPECT_NE(out.find(std::string("Failed to initialize SQLite persistence error=") + GetParam().error),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("THE SERVER IS LISTENING"), std::string::npos) << out;
    EXPECT_TRUE(dataFilesWith(s, ".damaged-").empty());
}

INSTANTIATE_TEST_SUITE_P(
    PersistFiles, NotAFile,
    ::testing::Values(
        StopCase{"DirectoryAtTheDatabasePath", [](Server& s) { fs::create_directories(s.db()); },
                 "database data/server_state.db is not a regular file: it is a directory"},
        StopCase{"FifoAtTheVaultPath",
                 [](Server& s) {
                     fs::create_directories(s.sp.dir() / "data");
                     ASSERT_EQ(::mkfifo((s.sp.dir() / "data" / "vault.bin").c_str(), 0600), 0);
                 },
                 "failed to derive encryption key: vault data/vault.bin is not a regular file: it is a FIFO"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
