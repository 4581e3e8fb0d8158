#pragma once
// The process's banners in the log: the start-up banner, once the log
// pipeline and the data directory exist, and the listening banner, once the
// socket is bound.
#include "common/udp_addr.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ostrel {

void logStartupBanner(Logger& log, const LoggingConfig& logging);

// The server name is escaped; the banner's own colour codes are written as they are.
void logListeningBanner(Logger& log, const ServerConfig& cfg, const UdpAddr& bound);

}  // namespace ostrel
