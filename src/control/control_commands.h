#pragma once
// What the control socket does with a request: the console's commands with
// the console's replies (console/commands.h), plus `save`, `version` and
// `help`, each also in a JSON form (docs/operations.md lists the fields).
// It reads the server only through the OperatorView and acts only through
// OperatorCommands, like the console.
//
// Runs on the control socket's thread; `save` waits there for the save.
#include <sys/types.h>
#include <functional>
#include <string>

#include "control/protocol.h"
#include "logging/logger.h"
#include "server/operator_commands.h"
#include "server/operator_view.h"

namespace ostrel::control {

// Who is on the other end of a control connection (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct ControlReply {
    std::string text;                 // "OK\n" and the output, or one error line
    std::function<void()> afterSent;  // run once the reply has left (exit: the shutdown)
};

class ControlCommands {
public:
    ControlCommands(const OperatorView& view, OperatorCommands& commands, Logger& log)
        : view_(view), commands_(commands), log_(log) {}

    // Every command that changes something (kick, loglevel, save, exit) is
    // logged at INFO with the peer's uid and pid before it acts.
    ControlReply run(const ControlRequest& request, const PeerCredentials& peer);

private:
    const OperatorView& view_;
    OperatorCommands& commands_;
    Logger& log_;
};

// Time in RFC 3339 form, UTC, whole seconds: "2026-12-17T13:41:36Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace ostrel::control
