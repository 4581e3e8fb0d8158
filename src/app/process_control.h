#pragma once
// The process around the server: it starts serving (socket, listening banner,
// tasks, then the receive workers on the main thread) and it ends (the
// shutdown sequence with its lines, the 150 ms pause, the exit status). It
// also carries out the operators' commands, so that every way of stopping
// (a signal, the console, another operator interface) runs the one sequence.
//
// Threads: run() takes the calling thread; shutdown() and stop() run on
// whichever thread calls them and end the process; the other commands may be
// called from any thread.
#include <atomic>
#include <functional>

#include "logging/console_writer.h"
#include "server/operator_commands.h"
#include "server/server.h"

namespace ostrel {

class ProcessControl final : public OperatorCommands {
public:
    // The pause between unregistering and stopping the tasks, so that the
    // last datagrams and log lines leave before the process ends.
    static constexpr std::chrono::milliseconds kExitPause{150};

    // consoleWriter: whose level setLogLevel() changes.
    ProcessControl(Server& server, SafeConsoleWriter& consoleWriter) : server_(server), writer_(consoleWriter) {}
    ProcessControl(const ProcessControl&) = delete;
    ProcessControl& operator=(const ProcessControl&) = delete;

    // Puts the terminal's settings back (the console): run after the reason
    // line of stop() and once more at the very end of every shutdown, just
    // before the process ends. Set it before anything can call shutdown().
    void setTerminalRestore(std::function<void()> restore) { restoreTerminal_ = std::move(restore); }

    // Closes the operators' other ways in (the control socket: its file is
    // removed, no command is taken any more): run first in every shutdown.
    // Set it before anything can call shutdown().
    void setOperatorChannelsClose(std::function<void()> close) { closeOperatorChannels_ = std::move(close); }

    // Binds the socket, logs the listening banner, starts the server's tasks,
    // calls started() (the console starts there) and runs the receive workers
    // on the calling thread. Returns the error when the socket cannot be
    // bound; otherwise it returns once the shutdown has stopped the receive
    // workers, and the shutdown then ends the process.
    Status run(const std::function<void()>& started);

    // Saves the state (traffic stopped first), unregisters from the public
    // list, pauses kExitPause, stops the tasks, logs the last line and ends
    // the process: status 0, or 1 when the final save failed. A second caller
    // (a signal during the console's shutdown) waits for the first to end it.
    [[noreturn]] void shutdown();

    void kick(uint16_t uid, const std::string& reason) override;
    Status setLogLevel(std::string_view level) override;
    // Runs on the state store's own saving thread like every save but the
    // final one, and waits for it; a store that closes first gives "not committed".
    SaveOutcome saveNow() override;
    [[noreturn]] void stop(std::string_view reason) override;

private:
    Server& server_;
    SafeConsoleWriter& writer_;
    std::function<void()> restoreTerminal_;
    std::function<void()> closeOperatorChannels_;
    std::atomic<bool> shutdownStarted_{false};
};

}  // namespace ostrel
