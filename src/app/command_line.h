#pragma once
// The command line of ostrel-server: which mode the process runs in, and the
// one-shot modes that print and exit (--version, --help, --check-config).
//
//   ostrel-server                        run the server (config.json in the working directory)
//   ostrel-server --hashpass PASSWORD    print a bcrypt hash (app/hash_mode.h)
//   ostrel-server --check-config [FILE]  check FILE (default config.json), print the findings or "OK"
//   ostrel-server --version              print the version
//   ostrel-server --help                 print the usage
// Anything else prints the usage on standard error and exits with status 2.
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

enum class ProcessMode { Serve, HashPassword, CheckConfig, Version, Help, Usage };

struct CommandLine {
    ProcessMode mode = ProcessMode::Serve;
    std::string configPath;  // CheckConfig: the file to check
    std::string problem;     // Usage: what was wrong, for the message
};

// Reads the arguments after the program name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

// The usage text, starting with "Usage: <program> ...".
std::string usageText(std::string_view program);

// The one-shot modes; each returns the process's exit status.
// "--version": "<program> <version>" and the wire protocols, on standard output; 0.
int runVersionMode(std::string_view program);
// "--help": the usage on standard output; 0.
int runHelpMode(std::string_view program);
// A wrong command line: what was wrong and the usage on standard error; 2.
int runUsageError(std::string_view program, const std::string& problem);
// "--check-config": loads and checks the file as the server's start-up does,
// without opening a socket, a log file or the data directory. The failures
// and the corrections the server would make go to standard error as at
// start-up; then "OK" on standard output and 0, or 1 when the server would
// refuse to start.
int runCheckConfigMode(const std::string& path, std::string_view argv0);

}  // namespace ostrel
