// The command line of ostrel-server: which mode each argument list selects.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {
namespace {

// Checks the command-line parser by table: a row pairs an argument list with the mode, path and
// message expected, and one loop passes the rows to parseCommandLine. A second test looks at the
// usage text on its own.
struct Case {
    std::vector<std::string_view> args;
    ProcessMode mode;
    std::string configPath;  // CheckConfig only
    std::string problem;     // Usage only: the whole message
};

TEST(CommandLine, EachArgumentListSelectsItsMode) {
    // All three result fields are compared for each row, so an empty string means that the parser
    // must leave that field empty, not that the field goes unchecked.
    const Case cases[] = {
        {{}, ProcessMode::Serve, "", ""},
        {{"--hashpass"}, ProcessMode::HashPassword, "", ""},
        {{"--hashpass", "secret", "ignored"}, ProcessMode::HashPassword, "", ""},
        {{"--check-config"}, ProcessMode::CheckConfig, "config.json", ""},
        {{"--check-config", "/etc/ostrel-server/config.json"},
         ProcessMode::CheckConfig,
         "/etc/ostrel-server/config.json",
         ""},
        {{"--version"}, ProcessMode::Version, "", ""},
        {{"--help"}, ProcessMode::Help, "", ""},
        {{"--verbose", "x"}, ProcessMode::Usage, "", "unknown option '--verbose'"},
        {{"-h"}, ProcessMode::Usage, "", "unknown option '-h'"},
        {{"--Version"}, ProcessMode::Usage, "", "unknown option '--Version'"},
        {{"--version", "--help"}, ProcessMode::Usage, "", "unknown option '--help' after --version"},
        {{"--help", "me"}, ProcessMode::Usage, "", "unexpected argument after --help"},
        {{"--check-config", "a.json", "b.json"},
         ProcessMode::Usage,
         "",
         "unexpected argument after --check-config FILE"},
        // A word that is not an option may be a password typed in the wrong
        // place: it is not repeated.
        {{"hunter2"}, ProcessMode::Usage, "", "unexpected argument"},
        {{""}, ProcessMode::Usage, "", "unexpected argument"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets keep an empty list apart from a list holding one empty string: the first is
        // shown as nothing, the second as "[]".
        for (auto a : c.args) shown += "[" + std::string(a) + "]";
        SCOPED_TRACE(shown);
        const CommandLine line = parseCommandLine(c.args);
        EXPECT_EQ(line.mode, c.mode);
        EXPECT_EQ(line.configPath, c.configPath);
        EXPECT_EQ(line.problem, c.problem);
    }
}

TEST(CommandLine, UsageNamesEveryModeUnderTheProgramsName) {
    const std::string text = usageText("ostrel-server");
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("Usage: ostrel-server ", 0), 0u) << text;
    for (const char* option : {"--check-config [FILE]", "--hashpass PASSWORD", "--version", "--help"}) {
        // The program name is joined to the option, so an option that appears without the name
        // before it does not count.
        EXPECT_NE(text.find(std::string("ostrel-server ") + option), std::string::npos) << option << "\n" << text;
    }
}

}  // namespace
}  // namespace ostrel
