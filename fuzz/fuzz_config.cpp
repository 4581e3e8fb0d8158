// The configuration file's text, as the server decodes it at start-up, and
// the start-up checks and corrections applied to whatever decodes.
#include <cstdint>
#include <memory>
#include <string>

#include "config/checks.h"
#include "config/config.h"
#include "logging/logger.h"

namespace {
class Discard final : public ostrel::LogHandler {
public:
    bool enabled(ostrel::LogLevel) const override { return true; }
    void handle(const ostrel::LogRecord&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ostrel::Logger log(std::make_shared<Discard>());
    auto cfg = ostrel::decodeConfig(std::string(reinterpret_cast<const char*>(data), size));
    if (!cfg) return 0;
    (void)ostrel::checkPasswordHash(cfg.value());
    (void)ostrel::checkServerName(cfg.value());
    ostrel::correctPublicAddress(cfg.value(), log);
    ostrel::correctMaxUsers(cfg.value(), log);
    ostrel::correctClientCheckInterval(cfg.value(), log);
    (void)ostrel::sqlitePath(cfg->Server);
    (void)ostrel::maxStateAgeMinutes(cfg->Server);
    return 0;
}
