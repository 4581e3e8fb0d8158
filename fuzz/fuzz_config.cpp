// The configuration file's text, as the server decodes it at start-up, and
// the start-up checks and corrections applied to whatever decodes. The log
// records of the corrections are formatted and checked like the server's
// (output_checks.h); a corrected max_users lies in 1..65535 and is the value
// written whenever that one was in range, and the client check period is positive.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "config/checks.h"
#include "config/config.h"
#include "logging/logger.h"
#include "output_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ostrel::Logger log(std::make_shared<ostrel::fuzzing::FormattingSink>());
    auto cfg = ostrel::decodeConfig(std::string(reinterpret_cast<const char*>(data), size));
    if (!cfg) return 0;
    (void)ostrel::checkPasswordHash(cfg.value());
    (void)ostrel::checkServerName(cfg.value());
    ostrel::correctPublicAddress(cfg.value(), log);
    const int64_t written = cfg->Server.MaxUsers;
    ostrel::correctMaxUsers(cfg.value(), log);
    const int64_t corrected = cfg->Server.MaxUsers;
    if (corrected < 1 || corrected > 65535 || (written >= 1 && written <= 65535 && corrected != written)) {
        ostrel::fuzzing::violated("max_users corrected wrongly",
                                  std::to_string(written) + " -> " + std::to_string(corrected));
    }
    ostrel::correctClientCheckInterval(cfg.value(), log);
    if (ostrel::clientCheckIntervalSeconds(cfg->Timeouts) <= 0) {
        ostrel::fuzzing::violated("client check period not positive",
                                  std::to_string(ostrel::clientCheckIntervalSeconds(cfg->Timeouts)));
    }
    (void)ostrel::sqlitePath(cfg->Server);
    (void)ostrel::maxStateAgeMinutes(cfg->Server);
    return 0;
}
