// Start-up configuration errors and the hash mode, seen from outside the real binary.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "crypto/password.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::e2e::ServerProcess;

namespace {

// Starts the real binary with unusable configurations or in hash mode and checks its messages and
// exit status. For a fatal configuration, stampedLines() reduces standard error to the bare
// messages, which are matched in order against the ExpectedLine list of the FatalCase. The harness
// test uses a start without config.json, which ends by itself, to check that the waits of
// ServerProcess return early. The hash tests check standard output and try the printed hash with
// bcryptVerify().
constexpr auto kExitTimeout = 30s;

// The lines on standard error written before the log pipeline exists, each
// with its leading "YYYY/MM/DD HH:MM:SS " removed. Lines without that stamp are skipped.
std::vector<std::string> stampedLines(const std::string& text) {
    // Static, so the pattern is compiled once. The trailing space belongs to the match, so what
    // follows it starts with the level: "<stamp> ERROR x" gives "ERROR x".
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // For "a\nb" the first pass takes "a" and moves to 2; the second finds no line feed, takes
        // "b" and moves to 3, the size, which ends the loop. A final line feed adds no empty line.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        std::smatch m;
        // The match points into line, which must outlive it; push_back stores the suffix as a
        // string of its own.
        if (std::regex_search(line, m, stamp)) out.push_back(m.suffix());
    }
    return out;
}

struct ExpectedLine {
    std::string text;
    // When set, the line must start with text and go on after it, so a message that ends without a
    // cause still fails.
    bool prefixOnly = false;  // for causes worded by the JSON library
};

// The number of stderrLines is checked as well as their texts: one stamped line more or less fails
// the case.
struct FatalCase {
    const char* name;
    std::optional<std::string> config;  // nullopt: no config.json at all
    std::vector<std::string> args;
    std::vector<ExpectedLine> stderrLines;
    std::string stdoutEnding;  // empty: nothing required
};

// The members are pasted in unchecked, without outer braces: "port": 1 becomes {"server": {"port":
// 1}, "timeouts": ...}. This lets a case put in values of the wrong type.
std::string serverSection(const std::string& members) {
    return R"({"server": {)" + members + R"(}, "timeouts": {"clientCheckInterval": 5, "clientTimeout": 30}})";
}

const std::string kLoadFailed = "ERROR Failed to load configuration file error=";

}  // namespace

TEST(ConfigStartup, FatalConfigurationsExitWithStatusOneAndTheirMessages) {
    // The invalid JSON breaks off after a comma. The blank hash is three spaces, not an empty
    // string, and is the one case with two log lines and a hint on standard output. An empty
    // server object has no name and ends with the same message as an illegal one.
    const FatalCase cases[] = {
        {"missing file",
         std::nullopt,
         {},
         {{kLoadFailed + "failed to load file config.json: No such file or directory"}},
         ""},
        {"invalid JSON",
         std::string(R"({"server": {"server_name": "A",)"),
         {},
         {{kLoadFailed + "file parsing error config.json: ", true}},
         ""},
        {"port given as text",
         serverSection(R"("server_name": "A", "port": "7777")"),
         {},
         {{kLoadFailed +
           R"(file parsing error config.json: cannot read "server.port": expected an integer, got a string)"}},
         ""},
        {"blank password hash",
         serverSection(R"("server_name": "A", "password_protected": true, "password_hash": "   ")"),
         {},
         {{"ERROR Server password protection is ENABLED, but 'password_hash' is empty or invalid!"},
          {"INFO Every connection attempt will be rejected in this state."}},
         "\n[!] To generate a proper bcrypt hash, run:\n    ./ostrel-server --hashpass <your_password>\n\n"},
        {"illegal server name",
         serverSection(R"("server_name": "Bad/Name")"),
         {},
         {{"ERROR The server name contains illegal characters! Only letters, numbers, spaces, dots, dashes and "
           "hash are allowed."}},
         ""},
        {"empty server object",
         std::string(R"({"server": {}, "timeouts": {"clientCheckInterval": 5}})"),
         {},
         {{"ERROR The server name contains illegal characters! Only letters, numbers, spaces, dots, dashes and "
           "hash are allowed."}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess sp;
        if (c.config) sp.writeConfig(*c.config);
        sp.start(c.args);
        ASSERT_EQ(sp.waitExit(kExitTimeout), 1) << sp.describe();

        auto lines = stampedLines(sp.stderrText());
        // This has to stop the test on a mismatch, because the loop below uses the index of lines
        // for c.stderrLines too.
        ASSERT_EQ(lines.size(), c.stderrLines.size()) << sp.describe();
        for (size_t i = 0; i < lines.size(); ++i) {
            const auto& want = c.stderrLines[i];
            if (want.prefixOnly) {
                // substr() shortens its count to what is there, so a line shorter than the prefix
                // compares unequal and does not throw.
                EXPECT_EQ(lines[i].substr(0, want.text.size()), want.text);
                EXPECT_GT(lines[i].size(), want.text.size()) << "the cause is missing";
            } else {
                EXPECT_EQ(lines[i], want.text);
            }
        }
        if (!c.stdoutEnding.empty()) {
            std::string out = sp.stdoutText();
            // The size is tested first: with a shorter output the unsigned subtraction would wrap
            // to a huge position and compare() would throw.
            EXPECT_TRUE(out.size() >= c.stdoutEnding.size() &&
                        out.compare(out.size() - c.stdoutEnding.size(), std::string::npos, c.stdoutEnding) == 0)
                << sp.describe();
        }
    }
}

TEST(ServerProcessHarness, WaitsSeeTextAndGiveUpOnceTheProcessHasEnded) {
    ServerProcess sp;
    // No configuration was written, so this process fails to load one and exits with status 1.
    sp.start();
    EXPECT_TRUE(sp.waitForOutput("failed to load file config.json", kExitTimeout)) << sp.describe();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(sp.waitForOutput("text the server never writes", kExitTimeout));
    // The wait was allowed 30 s, so returning within 15 s shows that it noticed the end of the
    // process and did not run out its time.
    EXPECT_LT(std::chrono::steady_clock::now() - before, kExitTimeout / 2) << "should stop once the process ended";
    // A limit of 0 ms is enough, since the process has already ended and only its status is
    // collected.
    EXPECT_EQ(sp.waitExit(0ms), 1);
    EXPECT_FALSE(sp.running());
    // The other waits give up at once too.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(sp.waitUntilServing(ServerProcess::freeUdpPort(), kExitTimeout));
    // The predicate accepts any value, so false can only mean that no value was obtained.
    EXPECT_FALSE(sp.waitForMetric(
        ServerProcess::freeTcpPort(), "ostrel_rooms", [](double) { return true; }, kExitTimeout));
    // One limit of 15 s covers both waits together, though each alone was allowed 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - again, kExitTimeout / 2) << "should stop once the process ended";
}

TEST(HashMode, WithoutPasswordPrintsUsageOnlyAndExitsOne) {
    ServerProcess sp;            // no config.json: reading it would fail loudly on stderr
    sp.setEnv("TERM", "xterm");  // `clear` would emit escape codes on stdout if it ran
    sp.start({"--hashpass"});
    ASSERT_EQ(sp.waitExit(kExitTimeout), 1) << sp.describe();
    EXPECT_EQ(sp.stdoutText(), "Usage: ./ostrel-server --hashpass <your_password>\n");
    EXPECT_EQ(sp.stderrText(), "");
}

TEST(HashMode, PrintsAVerifiableHashAndNeverThePassword) {
    ServerProcess sp;
    sp.writeConfig("{ this is not JSON");  // must not be read in this mode
    sp.setEnv("TERM", "xterm");
    sp.start({"--hashpass", "secret"});
    ASSERT_EQ(sp.waitExit(kExitTimeout), 0) << sp.describe();

    const std::string out = sp.stdoutText();
    std::smatch m;
    // The prefix $2b$10$ has 7 characters and 53 follow, the 60 of a bcrypt hash with cost 10. The
    // line feeds around it require the hash to stand alone on its line.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\n(\$2b\$10\$[./A-Za-z0-9]{53})\n)"))) << out;
    const std::string hash = m[1];
    // The hash differs from run to run with its random salt, so the expected text is built around
    // the one just found and everything else is compared exactly.
    EXPECT_EQ(out, "\nGenerated bcrypt hash:\n" + hash +
                       "\n\nSet 'password_protected: true' in your config.json\n"
                       "Copy the hash above to 'password_hash' in your config.json\n");
    EXPECT_EQ(sp.stderrText(), "");
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_TRUE(ostrel::bcryptVerify("secret", hash));
    // A change in the case of one letter must fail, which shows that the check does not accept
    // just any password.
    EXPECT_FALSE(ostrel::bcryptVerify("secreT", hash));
}

TEST(HashMode, PasswordOverSeventyTwoBytesIsRefused) {
    ServerProcess sp;
    // One byte above the 72 that bcrypt can take. The password must be refused, not cut, or two
    // that differ only after byte 72 would share a hash.
    sp.start({"--hashpass", std::string(73, 'p')});
    ASSERT_EQ(sp.waitExit(kExitTimeout), 1) << sp.describe();
    EXPECT_EQ(sp.stdoutText(), "Error generating hash: password length exceeds 72 bytes\n");
}
