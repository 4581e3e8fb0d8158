// Process entry of ostrel-server: the server, or one of the one-shot modes of
// the command line (app/command_line.h).
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/hash_mode.h"
#include "app/startup.h"
#include "app/startup_config.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ostrel::CommandLine line = ostrel::parseCommandLine(args);
    const char* argv0 = argc > 0 ? argv[0] : "ostrel-server";
    const std::string program = ostrel::programBaseName(argv0);
    // The value each mode's function returns becomes the exit status of the process. There is no
    // default label, so compilers that check switches over enums can warn when a new mode has no
    // case here.
    switch (line.mode) {
        case ostrel::ProcessMode::Serve: return ostrel::runServerProcess(argc, argv);
        case ostrel::ProcessMode::HashPassword: return ostrel::runHashMode(argc, argv);
        case ostrel::ProcessMode::CheckConfig: return ostrel::runCheckConfigMode(line.configPath, argv0);
        case ostrel::ProcessMode::Version: return ostrel::runVersionMode(program);
        case ostrel::ProcessMode::Help: return ostrel::runHelpMode(program);
        case ostrel::ProcessMode::Usage: return ostrel::runUsageError(program, line.problem);
    }
    // Reached only if mode holds a value outside the cases above. Without this line main would end
    // with status 0, which callers read as success.
    return 2;
}
