/*
 * Frames the start-up and listening messages with rules of 54 equals signs and sends them through
 * the Logger it is given. In the coloured status lines the heading switches its colours on again
 * at its end, so they run on over the attributes until the last value resets them. An attribute
 * added to such a line therefore has to go before that last value.
 */
#include "app/banner.h"

#include <string>
#include <string_view>

#include "common/text.h"
#include "common/version.h"
#include "logging/logger.h"

namespace ostrel {

namespace {
const std::string kRule(54, '=');
}  // namespace

void logStartupBanner(Logger& log, const LoggingConfig& logging) {
    log.info("");
    log.info(kRule);
    log.info("Starting the Ostrel server", "version", kServerVersion);
    log.info("Logger configured", "level", logging.Level, "logDir", logging.LogDir);
    log.info("Data directory configured", "path", "data");
    log.info(kRule);
    log.info("");
}

void logListeningBanner(Logger& log, const ServerConfig& cfg, const UdpAddr& bound) {
    // The banner's colours are the server's own: its messages and the values
    // that end a colour run are trusted text, written without escaping. The
    // server name inside it is still escaped.
    const auto heading = [](const char* text) { return LogText::trusted(text); };
    // Escaping comes first, since afterwards it would reach the reset code as well; "true" becomes
    // "true" followed by the reset.
    const auto endColour = [](std::string_view text) { return LogText::trusted(escapedText(text) + "\033[0m"); };
    log.info("");
    log.info(kRule);
    log.info(heading("\033[44m\033[97m THE SERVER IS LISTENING \033[0m"));
    const LogText pub = endColour(cfg.ServerListEnabled ? "true" : "false");
    // An empty public address leaves the attribute out altogether; public_server stays last in
    // both branches because it carries the reset.
    if (cfg.PublicAddress.empty()) {
        log.info(heading("\033[44m\033[97m Network Status: \033[0m\033[44m\033[97m"), "bind_address", bound,
                 "public_server", pub);
    } else {
        log.info(heading("\033[44m\033[97m Network Status: \033[0m\033[44m\033[97m"), "bind_address", bound,
                 "public_address", cfg.PublicAddress, "public_server", pub);
    }
    log.info(heading("\033[44m\033[97m Protocol & Security: \033[0m\033[44m\033[97m"), "protocol", kProtocolVersion,
             "min_protocol", kMinProtocolVersion, "password_protected",
             endColour(cfg.ServerPasswordEnabled ? "true" : "false"));
    log.info(heading("\033[44m\033[97m Server Identity: \033[0m\033[44m\033[97m"), "name",
             endColour(cfg.ServerName));
    log.info(kRule);
    log.info("");
}

}  // namespace ostrel
