#pragma once
// The configuration step of start-up: load the file and run the checks that
// must pass before the log pipeline exists. Failures are reported on standard
// error (and, for the password hash, a hint on standard output).
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace ostrel {

// Last element of the path the program was started by ("./build/ostrel-server" -> "ostrel-server").
std::string programBaseName(std::string_view argv0);

// Returns the checked configuration, or nullopt after writing the failure
// messages; the caller then ends the process with status 1.
std::optional<Config> loadStartupConfig(const std::string& path, std::string_view argv0);

}  // namespace ostrel
