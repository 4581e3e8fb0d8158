#pragma once
// The server's metrics: what the services count and hold, the state saves,
// the log pipeline's drops and the process's own figures, in the Prometheus
// text format.
//
// The server's figures come from its OperatorView's counters, which take no
// lock of the packet path: counters and counts are atomics; the handshake
// table's size, the reliable sender's sends in flight and the password-check
// queue's length are read under those services' own locks for one size read
// each. No label value comes from a client.
#include <string>

namespace ostrel {
class OperatorView;
class AsyncLogHandler;
class SafeConsoleWriter;
}  // namespace ostrel

namespace ostrel::metrics {

struct ServerMetricsSources {
    const OperatorView& view;
    const AsyncLogHandler* logQueue = nullptr;   // null: no log pipeline
    const SafeConsoleWriter* console = nullptr;  // null: no console output
};

std::string renderServerMetrics(const ServerMetricsSources& src);

}  // namespace ostrel::metrics
