#include "app/process_control.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/banner.h"

namespace ostrel {

Status ProcessControl::run(const std::function<void()>& started) {
    if (Status st = server_.listen(); !st) return st;
    logListeningBanner(server_.log(), server_.config().Server, server_.boundAddr());
    server_.startTasks();
    if (started) started();
    server_.serve();
    return Status{};
}

void ProcessControl::shutdown() {
    // A signal and the console may both ask; the first one runs the sequence
    // and ends the process, a later caller waits for that.
    if (shutdownStarted_.exchange(true)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (closeOperatorChannels_) closeOperatorChannels_();
    Logger& log = server_.log();
    log.info("Saving final server state...");
    const bool saved = server_.stopTrafficAndSave();
    if (!saved) log.error("The final state save failed: the server exits with status 1");
    log.info("Shutting down the server...");
    server_.unregisterFromServerList();
    std::this_thread::sleep_for(kExitPause);
    server_.stopTasks();
    log.info("The server has been safely shut down");
    log.flush();
    std::fflush(stdout);
    if (restoreTerminal_) restoreTerminal_();
    std::_Exit(saved ? 0 : 1);
}

void ProcessControl::stop(std::string_view reason) {
    server_.log().info(reason);
    if (restoreTerminal_) restoreTerminal_();
    shutdown();
}

void ProcessControl::kick(uint16_t uid, const std::string& reason) { server_.membership().kick(uid, reason); }

Status ProcessControl::setLogLevel(std::string_view level) { return writer_.SetLogLevel(level); }

SaveOutcome ProcessControl::saveNow() {
    StateSaver& saver = server_.stateSaver();
    // The callback is dropped unrun when the store closes first: the broken
    // promise then reads as a save that was not committed.
    auto done = std::make_shared<std::promise<SaveOutcome>>();
    std::future<SaveOutcome> outcome = done->get_future();
    saver.saveStateAsync([done, &saver](bool committed) {
        // Runs on the saving thread right after the save: its figures are this save's.
        const std::chrono::duration<double> took(saver.saveFigures().lastDurationSeconds);
        done->set_value(SaveOutcome{committed, took});
    });
    done.reset();
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return SaveOutcome{};
    }
}

}  // namespace ostrel
