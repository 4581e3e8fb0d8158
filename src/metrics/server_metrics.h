#pragma once
// The server's metrics: what the services count and hold, the state saves,
// the log pipeline's drops and the process's own figures, in the Prometheus
// text format.
//
// Reading them takes no lock of the packet path: counters and counts are
// atomics; the handshake table's size, the reliable sender's sends in flight
// and the password-check queue's length are read under those services' own
// locks for one size read each. No label value comes from a client.
#include <string>

namespace ostrel {
class Server;
class AsyncLogHandler;
class SafeConsoleWriter;
namespace persist {
class StateStore;
}
}  // namespace ostrel

namespace ostrel::metrics {

struct ServerMetricsSources {
    Server& server;
    const persist::StateStore* store = nullptr;       // null: no saves to report
    const AsyncLogHandler* logQueue = nullptr;        // null: no log pipeline
    const SafeConsoleWriter* console = nullptr;       // null: no console output
};

std::string renderServerMetrics(const ServerMetricsSources& src);

}  // namespace ostrel::metrics
