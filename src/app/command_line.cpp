/*
 * Turns the arguments into a CommandLine and carries out the modes that print and exit. Parsing
 * prints nothing: a mistake becomes the Usage mode with a problem text, which runUsageError can
 * then write above the usage. The exit status tells the cases apart: 0 for success, 1 for a
 * configuration that does not load, 2 for a wrong command line.
 */
#include "app/command_line.h"

#include <cstdio>
#include <optional>

#include "app/startup_config.h"
#include "common/version.h"
#include "config/checks.h"
#include "logging/fallback.h"

namespace ostrel {

namespace {

// An argument named in a message: options as given, anything else (which may
// be a password typed in the wrong place) not repeated.
std::string describeArgument(std::string_view arg) {
    // So "--prot" is quoted back as an unknown option, while "hunter" gives only "unexpected
    // argument".
    if (arg.starts_with("-")) return "unknown option '" + std::string(arg) + "'";
    return "unexpected argument";
}

CommandLine usage(std::string problem) {
    return CommandLine{.mode = ProcessMode::Usage, .configPath = {}, .problem = std::move(problem)};
}

void writeOut(std::FILE* to, const std::string& text) {
    std::fputs(text.c_str(), to);
    std::fflush(to);
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
    // A default CommandLine has the mode Serve; returning here also keeps args[0] below from
    // reading an empty span.
    if (args.empty()) return CommandLine{};
    const std::string_view first = args[0];
    // The hash mode reads its own arguments (and none of the configuration).
    if (first == "--hashpass") return CommandLine{.mode = ProcessMode::HashPassword};
    if (first == "--check-config") {
        // args[0] is the option and args[1] the file, so args[2] is the first one too many:
        // "--check-config a.json b" is refused because of "b".
        if (args.size() > 2) return usage(describeArgument(args[2]) + " after --check-config FILE");
        return CommandLine{.mode = ProcessMode::CheckConfig,
                           .configPath = args.size() == 2 ? std::string(args[1]) : "config.json"};
    }
    if (first == "--version" || first == "--help") {
        if (args.size() > 1) return usage(describeArgument(args[1]) + " after " + std::string(first));
        return CommandLine{.mode = first == "--version" ? ProcessMode::Version : ProcessMode::Help};
    }
    return usage(describeArgument(first));
}

std::string usageText(std::string_view program) {
    static constexpr std::string_view kForms[] = {
        "                        run the server on config.json in the working directory",
        " --check-config [FILE]  check FILE (default config.json) and exit",
        " --hashpass PASSWORD    print a bcrypt hash for password_hash and exit",
        " --version              print the version and exit",
        " --help                 print this help and exit",
    };
    std::string text;
    for (std::string_view form : kForms) {
        // The text is empty only before the first form; the later forms get seven spaces, the
        // width of "Usage: ", so that the program names line up.
        text += text.empty() ? "Usage: " : "       ";
        text += program;
        text += form;
        text += '\n';
    }
    return text;
}

int runVersionMode(std::string_view program) {
    writeOut(stdout, std::string(program) + " " + kServerVersion + "\nwire protocol " +
                         std::to_string(kProtocolVersion) + " (admits clients of protocol " +
                         std::to_string(kMinProtocolVersion) + " to " + std::to_string(kProtocolVersion) + ")\n");
    return 0;
}

int runHelpMode(std::string_view program) {
    writeOut(stdout, usageText(program));
    return 0;
}

int runUsageError(std::string_view program, const std::string& problem) {
    writeOut(stderr, std::string(program) + ": " + problem + "\n" + usageText(program));
    return 2;
}

int runCheckConfigMode(const std::string& path, std::string_view argv0) {
    std::optional<Config> config = loadStartupConfig(path, argv0);
    // Only a failed load gives 1. Corrections still end in "OK" and 0, and the corrected Config is
    // dropped on return.
    if (!config) return 1;
    correctConfig(*config, fallbackLogger());
    writeOut(stdout, "OK\n");
    return 0;
}

}  // namespace ostrel
