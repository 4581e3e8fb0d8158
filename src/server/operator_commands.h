#pragma once
// What operators may do to the running server. The console acts only through
// this interface (and reads only OperatorView); another operator interface
// uses the same commands. The process's start-up code implements it
// (app/process_control.h), since stopping is the process's business.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrel {

struct SaveOutcome {
    bool committed = false;
    std::chrono::duration<double> duration{};  // of the save itself; zero when none ran
};

class OperatorCommands {
public:
    virtual ~OperatorCommands() = default;

    // Kicks the client with this UID from the server with the reason; the
    // outcome (kicked, or no such client) is logged, not returned.
    virtual void kick(uint16_t uid, const std::string& reason) = 0;

    // Sets the console's log level: "DEBUG", "INFO", "WARN" or "ERROR" in any
    // letter case; another name is an error and changes nothing. The log
    // file keeps its level.
    virtual Status setLogLevel(std::string_view level) = 0;

    // Saves the state now and waits for the save to end (blocks the caller).
    virtual SaveOutcome saveNow() = 0;

    // Logs the reason at INFO and runs the shutdown sequence; the process ends.
    [[noreturn]] virtual void stop(std::string_view reason) = 0;
};

}  // namespace ostrel
