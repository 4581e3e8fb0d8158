// The command line of the real binary: --version, --help, --check-config and
// the usage error, with their outputs and exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::e2e::ServerProcess;

namespace {

// Runs the real server binary with different command lines and compares its exit status, standard
// output and standard error with what is expected. Each run has its own ServerProcess: files are
// written first, then start() is called, and the output is read only after waitExit(), when the
// text is complete. HeldPort keeps ports occupied for the --check-config test, where a real start
// that must fail first proves that the held ports matter. The usage error and --check-config tests
// also look for directories that only a running server would create.
constexpr auto kExitTimeout = 30s;

// A socket bound to 127.0.0.1:port (a listening one for TCP), closed when destroyed.
class HeldPort {
public:
    // A failed socket() leaves fd_ at -1; nothing is thrown, so the caller has to ask bound()
    // before relying on the port being held.
    HeldPort(int type, uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Port and address go into the structure in network byte order: port 7777 (0x1E61) is
        // stored as the bytes 1E 61.
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The chain stops at the first failure, so bind() never sees a bad descriptor. Only a
        // stream socket is asked to listen, as a datagram socket cannot. A backlog of 1 is enough
        // because no connection is accepted here.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by then perhaps one opened for
    // something else.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

const std::string kUsageStart = "Usage: ostrel-server ";

}  // namespace

TEST(CommandLine, VersionIsTheBuildsAndHelpIsTheUsage) {
    ServerProcess version;  // no config.json: reading it would fail loudly
    version.start({"--version"});
    ASSERT_EQ(version.waitExit(kExitTimeout), 0) << version.describe();
    // The whole text is compared, so an extra line fails too. The std::string at the front makes
    // the following + operators join strings; two plain literals cannot be added.
    EXPECT_EQ(version.stdoutText(), std::string("ostrel-server ") + OSTREL_VERSION +
                                        "\nwire protocol 6 (admits clients of protocol 5 to 6)\n");
    EXPECT_EQ(version.stderrText(), "");

    ServerProcess help;
    help.start({"--help"});
    ASSERT_EQ(help.waitExit(kExitTimeout), 0) << help.describe();
    // rfind() with position 0 can match only at the very start: it gives 0 if the text begins with
    // the usage and npos otherwise.
    EXPECT_EQ(help.stdoutText().rfind(kUsageStart, 0), 0u) << help.describe();
    EXPECT_NE(help.stdoutText().find("--check-config [FILE]"), std::string::npos) << help.describe();
    EXPECT_EQ(help.stderrText(), "");
}

TEST(CommandLine, AnyOtherArgumentPrintsTheUsageOnStandardErrorAndExitsTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    // An unknown option is quoted back in the message, but a bare word is not, since it may be a
    // password typed without its option. The two middle cases start with a valid option and fail
    // on the surplus argument.
    const Case cases[] = {
        {{"--verbose", "x"}, "ostrel-server: unknown option '--verbose'"},
        {{"--version", "now"}, "ostrel-server: unexpected argument after --version"},
        {{"--check-config", "a.json", "b.json"}, "ostrel-server: unexpected argument after --check-config FILE"},
        {{"my-secret-password"}, "ostrel-server: unexpected argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        ServerProcess sp;
        // With a usable configuration in place, a command line wrongly let through would bring up
        // a server, and the run would not end with status 2.
        sp.writeConfig(ostrel::e2e::minimalConfig(ServerProcess::freeUdpPort()));  // would start a server
        sp.start(c.args);
        ASSERT_EQ(sp.waitExit(kExitTimeout), 2) << sp.describe();
        const std::string err = sp.stderrText();
        // If there is no line feed, find() gives npos and substr() takes the whole text, so a
        // one-line message is still compared.
        EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine) << err;
        // The line feed in front requires the usage to begin a line of its own after the message.
        EXPECT_NE(err.find("\n" + kUsageStart), std::string::npos) << err;
        EXPECT_EQ(err.find("my-secret-password"), std::string::npos) << "an argument that is no option is not shown";
        EXPECT_EQ(sp.stdoutText(), "");
        EXPECT_FALSE(std::filesystem::exists(sp.dir() / "data"));
    }
}

TEST(CommandLine, CheckConfigReportsWithoutBindingOrWritingAnything) {
    const uint16_t udpPort = ServerProcess::freeUdpPort();
    const uint16_t metricsPort = ServerProcess::freeTcpPort();
    const std::string good = ostrel::e2e::withMetrics(ostrel::e2e::minimalConfig(udpPort), metricsPort);
    // Both ports taken: a server on this configuration cannot start, so
    // --check-config passing shows that it binds neither.
    HeldPort udp(SOCK_DGRAM, udpPort);
    // Both holders live until the end of the test, so the ports stay taken during the control
    // start and all the cases below.
    HeldPort tcp(SOCK_STREAM, metricsPort);
    ASSERT_TRUE(udp.bound() && tcp.bound());
    {
        // Control run: without it, a pass of --check-config would prove nothing, because the ports
        // might not have been in the server's way.
        ServerProcess server;
        server.writeConfig(good);
        server.stdinFromDevNull();
        server.start();
        ASSERT_EQ(server.waitExit(kExitTimeout), 1) << "the held ports should stop a real start\n"
                                                    << server.describe();
    }

    // The file written and the file named in args are separate, so a case can make them differ.
    // Standard output is compared whole, standard error only for a part.
    struct Case {
        const char* name;
        std::string file;  // where the configuration is written
        std::string text;
        std::vector<std::string> args;
        int status;
        std::string stdoutText;
        std::string stderrHas;  // empty: standard error stays empty
    };
    // The first three cases pass with status 0 and "OK"; a corrected value adds a warning but does
    // not change the status. In the case of the absent file a good configuration lies under
    // another name, so the error can come only from the path in args.
    const Case cases[] = {
        {"the working directory's config.json", "config.json", good, {"--check-config"}, 0, "OK\n", ""},
        {"a file given by path", "etc/server.json", good, {"--check-config", "etc/server.json"}, 0, "OK\n", ""},
        {"a value the server corrects is a warning",
         "config.json",
         ostrel::e2e::minimalConfig(udpPort, R"("max_users": 0)"),
         {"--check-config"},
         0,
         "OK\n",
         "WARN Invalid or missing max_users in config. Using fallback limit limit=2"},
        {"a missing file",
         "other.json",
         good,
         {"--check-config", "missing.json"},
         1,
         "",
         "ERROR Failed to load configuration file error=failed to load file missing.json: No such file or "
         "directory"},
        {"a value of the wrong type",
         "config.json",
         ostrel::e2e::minimalConfig(udpPort, R"("port": "7777")"),
         {"--check-config"},
         1,
         "",
         R"(cannot read "server.port": expected an integer, got a string)"},
        {"an illegal server name",
         "config.json",
         ostrel::e2e::minimalConfig(udpPort, R"("server_name": "Bad/Name")"),
         {"--check-config"},
         1,
         "",
         "ERROR The server name contains illegal characters!"},
        {"a bad metrics address",
         "config.json",
         ostrel::e2e::withMetrics(ostrel::e2e::minimalConfig(udpPort), "127.0.0.1"),
         {"--check-config"},
         1,
         "",
         "ERROR Invalid metrics configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess sp;
        sp.writeFile(c.file, c.text);
        sp.start(c.args);
        ASSERT_EQ(sp.waitExit(kExitTimeout), c.status) << sp.describe();
        EXPECT_EQ(sp.stdoutText(), c.stdoutText) << sp.describe();
        // An empty text is found at position 0 of any string, so searching for it would accept
        // every output. The empty expectation therefore needs its own check.
        if (c.stderrHas.empty()) {
            EXPECT_EQ(sp.stderrText(), "");
        } else {
            EXPECT_NE(sp.stderrText().find(c.stderrHas), std::string::npos) << sp.describe();
        }
        // Nothing of a running server was made: no data directory, no log directory.
        EXPECT_FALSE(std::filesystem::exists(sp.dir() / "data"));
        EXPECT_FALSE(std::filesystem::exists(sp.dir() / "logs"));
    }
}
