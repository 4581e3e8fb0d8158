/*
 * Takes a configuration from file to checked value, one gate after another, and stops at the first
 * failure, so one run reports one problem. The metrics and control settings are parsed here just
 * to see whether they are valid; the parsed results are dropped and the Config itself is returned.
 */
#include "app/startup_config.h"

#include <cstdio>

#include "config/checks.h"
#include "logging/fallback.h"

namespace ostrel {

// Trailing slashes go first, so "bin/tool/" gives "tool"; the size test keeps a lone "/" from
// becoming empty.
std::string programBaseName(std::string_view argv0) {
    while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
    if (argv0.empty()) return ".";
    if (argv0 == "/") return "/";
    size_t slash = argv0.rfind('/');
    return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::optional<Config> loadStartupConfig(const std::string& path, std::string_view argv0) {
    auto loaded = LoadConfig(path);
    if (!loaded) {
        fallbackLogger().error("Failed to load configuration file", "error", loaded.error());
        return std::nullopt;
    }
    Config cfg = std::move(loaded).value();

    if (!checkPasswordHash(cfg)) {
        fallbackLogger().error("Server password protection is ENABLED, but 'password_hash' is empty or invalid!");
        fallbackLogger().info("Every connection attempt will be rejected in this state.");
        std::printf("\n[!] To generate a proper bcrypt hash, run:\n    ./%s --hashpass <your_password>\n\n",
                    programBaseName(argv0).c_str());
        // Standard output is usually block-buffered when it is not a terminal, so the hint is
        // pushed out before the caller ends the process.
        std::fflush(stdout);
        return std::nullopt;
    }
    if (!checkServerName(cfg)) {
        fallbackLogger().error(
            "The server name contains illegal characters! Only letters, numbers, spaces, dots, dashes and hash are "
            "allowed.");
        return std::nullopt;
    }
    if (auto metrics = parseMetricsListen(cfg.Metrics.Listen); !metrics) {
        fallbackLogger().error("Invalid metrics configuration", "error", metrics.error());
        return std::nullopt;
    }
    if (auto control = parseControlSettings(cfg.Control); !control) {
        fallbackLogger().error("Invalid control configuration", "error", control.error());
        return std::nullopt;
    }
    return cfg;
}

}  // namespace ostrel
