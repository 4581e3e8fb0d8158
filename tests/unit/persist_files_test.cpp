// The state store's files at start-up: what may stand at the vault's path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>

#include "persist/vault.h"
#include "persist_world.h"

namespace ostrel::test_support {
namespace {

namespace fs = std::filesystem;

constexpr auto kPrompt = 20s;  // far above an Argon2id run on a loaded machine

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string filler(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

void makeFifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

// Runs fn on a thread of its own and waits for it until the deadline. If the
// call is still blocked then (a FIFO opened without O_NONBLOCK waits for a
// writer), a writer opens and closes the FIFO so that it returns and the test
// ends with a failure instead of hanging.
template <class T>
T promptly(std::function<T()> fn, const fs::path& fifoToRelease) {
    auto result = std::async(std::launch::async, std::move(fn));
    if (result.wait_for(kPrompt) == std::future_status::timeout) {
        ADD_FAILURE() << "still blocked after " << kPrompt.count() << " s";
        const int fd = ::open(fifoToRelease.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    return result.get();
}

// ---- the vault ---------------------------------------------------------------------------

TEST(PersistVaultFile, OnlyARegularFileUpToTheBoundGivesAKey) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& vault, const fs::path& dir)> make;
        const char* error;  // nullptr: a key
    };
    const Case cases[] = {
        {"4096 bytes", [](auto& v, auto&) { writeFile(v, filler(4096, 'a')); }, nullptr},
        {"0 bytes", [](auto& v, auto&) { writeFile(v, ""); }, nullptr},
        {"5000 bytes", [](auto& v, auto&) { writeFile(v, filler(5000, 'b')); }, nullptr},
        {"at the bound", [](auto& v, auto&) { writeFile(v, filler(persist::kMaxVaultSize, 'c')); }, nullptr},
        {"above the bound", [](auto& v, auto&) { writeFile(v, filler(persist::kMaxVaultSize + 1, 'c')); },
         "is larger than 1048576 bytes"},
        {"directory", [](auto& v, auto&) { fs::create_directory(v); }, "is not a regular file: it is a directory"},
        {"FIFO", [](auto& v, auto&) { makeFifo(v); }, "is not a regular file: it is a FIFO"},
        {"link to a regular file",
         [](auto& v, auto& d) {
             writeFile(d / "elsewhere.bin", filler(4096, 'd'));
             fs::create_symlink(d / "elsewhere.bin", v);
         },
         "is not a regular file: it is a symbolic link"},
        {"dangling link", [](auto& v, auto& d) { fs::create_symlink(d / "missing.bin", v); },
         "is not a regular file: it is a symbolic link"},
    };
    std::vector<std::pair<std::string, persist::StorageKey>> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path vault = dir.path() / "vault.bin";
        c.make(vault, dir.path());
        const std::string before = fs::is_regular_file(fs::symlink_status(vault)) ? fileText(vault) : "";
        auto capture = std::make_shared<CaptureHandler>();
        Logger log(capture);

        auto key = promptly<Result<persist::StorageKey>>(
            [&] { return persist::deriveEncryptionKey(vault, "secret", log); }, vault);

        // What was there is used or refused, never replaced by a new vault.
        EXPECT_TRUE(capture->find("Generating new Identity Vault...").empty());
        EXPECT_FALSE(fs::exists(dir.path() / "missing.bin"));
        if (c.error) {
            ASSERT_FALSE(key.ok());
            EXPECT_EQ(key.error().text.find("vault " + vault.string() + " "), 0u) << key.error().text;
            EXPECT_NE(key.error().text.find(c.error), std::string::npos) << key.error().text;
        } else {
            ASSERT_TRUE(key.ok()) << key.error().text;
            EXPECT_EQ(fileText(vault), before);
            for (const auto& [other, otherKey] : keys) EXPECT_NE(*key, otherKey) << "same key as " << other;
            keys.emplace_back(c.name, *key);
        }
    }
}

}  // namespace
}  // namespace ostrel::test_support
