/*
 * Reads command lines on a detached thread and answers them, while two coroutines report figures
 * on their own schedule. A line travels from the editor to execute, which handles help, stats,
 * statusbar and exit itself and hands other words to runSharedCommand; a false result ends the
 * read loop by stopping the server. The coroutines build their text on their strands and post only
 * the write to the blocking pool. Atomics carry state between threads: editor_ for leaveTerminal,
 * isStatusBarActive_ and drawsOnTerminal_ for the status-bar task. The stats task is steered
 * through the timer and stop flag it shares with periodic_.
 */
#include "console/console.h"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "console/commands.h"
#include "console/format.h"
#include "console/process_stats.h"
#include "console/raw_mode.h"
#include "server/scheduler.h"

namespace ostrel::console {

namespace {
constexpr const char* kHelp[] = {
    "\n--- Ostrel server commands ---",
    "status - Shows the current server status and statistics.",
    "stats <1|0> [time] - Enables(1)/disables(0) periodic statistics (default time is 3s).",
    "statusbar <1|0> - Enables(1)/disables(0) the permanent status bar at the top of the screen.",
    "tree - Displays a tree of rooms and users.",
    "users - Displays a list of all connected users.",
    "rooms - Displays a list of all active rooms.",
    "handshakes - Displays a list of clients in the process of establishing a connection.",
    "pending - Displays a list of all clients waiting for client list sync.",
    "pending <room_uid> - Displays a list of clients waiting to sync the client list of room <room_uid>",
    "inboxes - Displays all inboxes on the server.",
    "inboxes <room_uid> - Displays inboxes for a specific room.",
    "tokens <room_uid> - Displays all tokens assigned to the room.",
    "kick <uid> [reason] - Kicks the user from the server (reason - optional)",
    "loglevel <DEBUG|INFO|WARN|ERROR> - Sets the log level for the CLI console.",
    "exit - Closes the server.",
    "-----------------------------------",
};
}  // namespace

Console::Console(Deps deps)
    : view_(deps.view),
      commands_(deps.commands),
      runtime_(deps.runtime),
      tasks_(deps.tasks),
      log_(deps.log),
      writer_(deps.writer),
      isStatusBarActive_(deps.view.settings().statusBarAtStart) {}

// editor_ is null until startCLI has raw mode on, so a stop before that, or without a terminal,
// skips close and only restores the settings.
void Console::leaveTerminal() {
    if (LineEditor* e = editor_.load()) e->close();
    restoreTerminal();
}

void Console::start() {
    auto strand = asio::make_strand(runtime_.executor());
    tasks_.spawnOn(strand, runStatusBar(strand));
    // Detached because the thread spends its life blocked in readLine, where a join would wait for
    // the operator. It uses this throughout.
    std::thread([this] { startCLI(); }).detach();
}

void Console::startCLI() {
    log_.info("The console interface is ready. Type 'help' to see a list of commands.");
    // The lines queued so far are written before the terminal changes mode.
    log_.flush();
    auto editor = std::make_unique<LineEditor>(STDIN_FILENO, STDOUT_FILENO, std::string(kPrompt));
    // On failure the unique_ptr still owns the editor and frees it on return. editor_ stays null
    // and drawsOnTerminal_ false, so the status-bar task keeps ticking without drawing.
    if (Status st = writer_.AttachTerminal(editor.get(), [] { return enableRawMode(STDIN_FILENO); }); !st) {
        log_.error("Failed to enable raw mode", "error", st.error());
        return;
    }
    // Other threads write to the editor until the process ends: never freed.
    LineEditor* const e = editor.release();
    editor_.store(e);
    // Raw mode only proves that standard input is a terminal. Output may still be redirected, and
    // then cursor codes would end up in a file or pipe.
    drawsOnTerminal_.store(::isatty(STDOUT_FILENO) == 1);
    for (;;) {
        std::optional<std::string> line = e->readLine();
        // stop() logs the reason, puts the terminal back (leaveTerminal, as
        // the process's terminal restore) and ends the process.
        if (!line) return commands_.stop("CLI session closed or interrupted. Shutting down server...");
        if (!execute(*line, *e)) return commands_.stop("Zamykanie serwera na polecenie użytkownika...");
    }
}

void printWithTimestamp(ConsoleOutput& out, std::string_view text) {
    out.print(timestamped(WallClock::now(), text));
}

bool Console::execute(std::string_view line, ConsoleOutput& out) {
    // The words are views into line, so they are valid only while the caller's string lives. A
    // blank line gives no words and returns true, which keeps the console reading; past that check
    // words[0] exists.
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty()) return true;
    // Only the command word is lowered: "KICK Bob" becomes the command "kick" with the argument
    // "Bob", since reasons and identifiers must keep their case.
    const std::string command = asciiLower(words[0]);
    const std::vector<std::string_view> args(words.begin() + 1, words.end());
    const WallTime now = WallClock::now();

    if (command == "help") {
        std::string text;
        for (const char* l : kHelp) text += std::string(l) + "\n";
        out.print(text);
    } else if (command == "stats") {
        commandStats(args, out);
    } else if (command == "statusbar") {
        commandStatusBar(args, out);
    } else if (command == "exit") {
        return false;
    } else if (std::optional<CommandReply> reply = runSharedCommand(command, args, view_, commands_, now)) {
        out.print(reply->text);
    } else {
        printWithTimestamp(out, "Unknown command: '" + termSafe(command) + "'. Type 'help' for a list of commands.");
    }
    return true;
}

std::string Console::displayStats(WallTime now) { return statisticsLines(view_, now); }

void Console::commandStats(const std::vector<std::string_view>& args, ConsoleOutput& out) {
    if (args.empty() || (args[0] != "1" && args[0] != "0")) {
        printWithTimestamp(out, "Usage: stats <1|0> [interval_seconds]");
        return;
    }
    if (args[0] == "0") {
        // A set periodic_ means that a task was started and not yet told to stop; it is the only
        // record of that.
        if (!periodic_) {
            printWithTimestamp(out, "Periodic statistics are not enabled.");
            return;
        }
        // The task sees its own stop signal at its next wake-up; the timer is
        // cancelled on the task's strand, so that wake-up is now.
        periodic_->stop->store(true);
        // Both the flag and the cancel are needed. If the timer has already expired and its
        // handler is queued, cancel has no effect and the wait reports no error, so the flag is
        // what ends the task. A timer must not be used from two threads at once, hence the post to
        // its strand.
        asio::post(periodic_->strand, [timer = periodic_->timer] { timer->cancel(); });
        // Drops only this side's references. The coroutine and the posted cancel hold their own
        // shared pointers, so the timer and flag outlive the reset.
        periodic_.reset();
        printWithTimestamp(out, "Periodic statistics disabled.");
        return;
    }
    // A running task keeps its interval: "stats 1 10" changes nothing here until "stats 0" has
    // been given.
    if (periodic_) {
        printWithTimestamp(out, "Periodic statistics are now enabled.");
        return;
    }
    int64_t interval = kDefaultStatsInterval;
    if (args.size() > 1) {
        std::optional<int64_t> v = parseSigned(args[1]);
        // The test for a missing value comes first, as the other two dereference v. 1 and 86400
        // are accepted, 0 and 86401 refused.
        if (!v || *v < 1 || *v > kMaxStatsInterval) {
            printWithTimestamp(out, "Invalid interval. Must be a positive integer.");
            return;
        }
        interval = *v;
    }
    printWithTimestamp(
        out, printfText("Włączono okresowe statystyki (co %lld sekund).", static_cast<long long>(interval)));
    auto strand = asio::make_strand(runtime_.executor());
    // Each start gets a fresh timer, flag and strand. A reused flag, set back to false, could
    // revive a task that was told to stop but has not woken yet.
    PeriodicStats p{std::make_shared<MonoTimer>(strand), std::make_shared<std::atomic<bool>>(false), strand};
    tasks_.spawnOn(strand, runPeriodicStats(p.timer, p.stop, std::chrono::seconds(interval), &out));
    periodic_ = std::move(p);
}

asio::awaitable<void> Console::runPeriodicStats(std::shared_ptr<MonoTimer> timer,
                                                std::shared_ptr<std::atomic<bool>> stop,
                                                std::chrono::seconds interval, ConsoleOutput* out) {
    // The first report comes one interval after the command, not at once.
    MonoTime planned = MonoClock::now() + interval;
    for (;;) {
        timer->expires_at(planned);
        asio::error_code ec;
        // redirect_error puts a cancellation into ec instead of throwing, so the coroutine can end
        // with a plain co_return.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Cancelled: by `stats 0` (its stop signal) or by the shutdown.
        if (ec || stop->load()) co_return;
        const MonoTime ranAt = MonoClock::now();
        // Written on the blocking pool: a terminal that takes no text holds
        // up a pool thread for at most the editor's stall wait, never an io thread.
        asio::post(runtime_.blockingPool(), [out, text = displayStats(WallClock::now())] { out->print(text); });
        planned = nextTick(planned, ranAt, interval);
    }
}

void Console::commandStatusBar(const std::vector<std::string_view>& args, ConsoleOutput& out) {
    // A missing argument becomes an empty view, which matches neither "1" nor "0" and so falls
    // through to the usage line.
    const std::string_view arg = args.empty() ? std::string_view() : args[0];
    if (arg == "1") {
        // exchange sets the flag and returns its old value in one step, which tells a change from
        // a repeat. Nothing is drawn here: the bar appears at the task's next tick, normally
        // within kStatusBarPeriod.
        if (isStatusBarActive_.exchange(true)) printWithTimestamp(out, "The status bar is already enabled.");
        else printWithTimestamp(out, "Status bar on.");
    } else if (arg == "0") {
        if (isStatusBarActive_.exchange(false)) {
            // Save the cursor, erase the first screen line, restore the cursor.
            out.print("\x1b[s\x1b[H\x1b[K\x1b[u");
            printWithTimestamp(out, "Status bar disabled.");
        } else {
            printWithTimestamp(out, "The status bar is already disabled.");
        }
    } else {
        printWithTimestamp(out, "Usage: statusbar <1|0>");
    }
}

// ---- status bar ----------------------------------------------------------------------

std::string Console::statusBarText(const BarFigures& f) {
    const auto [txRate, txTotal] = formatBandwidth(f.txRate, f.txTotal);
    const auto [rxRate, rxTotal] = formatBandwidth(f.rxRate, f.rxTotal);
    // Saves the cursor, goes to the first screen line, erases it and switches to cyan. The codes
    // appended at the end reset the colour and restore the cursor, so the operator's typing
    // position is kept.
    std::string bar = "\x1b[s\x1b[H\x1b[K\x1b[36m";
    // The arguments must follow the order and types of the format, as printfText passes them on
    // unchecked; the casts match %llu and %lld. The c_str() temporaries live until the call
    // returns.
    bar += printfText(
        "%s CPU: %.1f%% | avg CPU: %.1f%% | RAM: %s | TX: %s (%s) | RX: %s (%s) | TX: %llu pps | RX: %llu pps"
        " | Clients: %d/%lld | Rooms: %d | Tasks: %d",
        clockTime(f.now).c_str(), f.cpuPercent, f.avgCpuPercent, formatBytes(f.heap).c_str(), txRate.c_str(),
        txTotal.c_str(), rxRate.c_str(), rxTotal.c_str(), static_cast<unsigned long long>(f.txPackets),
        static_cast<unsigned long long>(f.rxPackets), f.clients, static_cast<long long>(f.maxUsers), f.rooms,
        f.tasks);
    bar += "\x1b[0m\x1b[u";
    return bar;
}

asio::awaitable<void> Console::runStatusBar(asio::strand<asio::any_io_executor> strand) {
    MonoTimer timer(strand);
    const unsigned processors = logicalProcessors();
    WallTime prevTime = WallClock::now();
    // Zero marks that no CPU sample has been taken yet. This and prevTime live in the coroutine
    // frame and are updated by drawStatusBar through references.
    double prevCpu = 0;
    MonoTime planned = MonoClock::now() + kStatusBarPeriod;
    for (;;) {
        timer.expires_at(planned);
        // A cancelled wait throws here, and that is how this endless loop is left.
        co_await timer.async_wait(asio::use_awaitable);
        const MonoTime ranAt = MonoClock::now();
        // Nothing is measured while the bar is off or there is no terminal.
        if (isStatusBarActive_.load() && drawsOnTerminal_.load()) drawStatusBar(processors, prevTime, prevCpu);
        planned = nextTick(planned, ranAt, kStatusBarPeriod);
    }
}

void Console::drawStatusBar(unsigned processors, WallTime& prevTime, double& prevCpu) {
    const WallTime now = WallClock::now();
    const ServerCounters counters = view_.counters();
    const TrafficFigures& st = counters.traffic;
    if (std::optional<double> total = processCpuSeconds()) {
        const double sinceSample = std::chrono::duration<double>(now - prevTime).count();
        const double uptime = std::chrono::duration<double>(now - st.startTime).count();
        // The first sample has nothing to compare with, and a wall clock set back can make a span
        // zero or negative; the old percentages then stay.
        if (prevCpu > 0 && sinceSample > 0 && uptime > 0) {
            std::unique_lock lock(cpuMutex_);
            // 100% means all processors busy. With 12 CPU seconds now, 11 at the last sample 2 s
            // ago and 4 processors: 1 / 2 * 100 / 4 = 12.5%. Over an uptime of 100 s the average
            // is 3%.
            cpuPercent_ = (*total - prevCpu) / sinceSample * 100.0 / processors;
            avgCpuPercent_ = *total / uptime * 100.0 / processors;
        }
        // Ticks with the bar off skip this method, so the first figure after switching it on again
        // covers the whole time since the last drawn sample.
        prevTime = now;
        prevCpu = *total;
    }
    BarFigures f;
    f.now = now;
    f.heap = heapInUse();
    f.clients = counters.clients;
    f.rooms = counters.rooms;
    f.tasks = taskCount();
    f.maxUsers = view_.settings().maxUsers;
    f.txRate = st.currentBytesSentPerSecond;
    f.txTotal = st.totalBytesSent;
    f.rxRate = st.currentBytesRcvdPerSecond;
    f.rxTotal = st.totalBytesReceived;
    f.txPackets = st.currentPacketsSentPerSecond;
    f.rxPackets = st.currentPacketsRcvdPerSecond;
    {
        // The exclusive lock above has ended with its block; taking this one while still holding
        // it would be undefined.
        std::shared_lock lock(cpuMutex_);
        f.cpuPercent = cpuPercent_;
        f.avgCpuPercent = avgCpuPercent_;
    }
    // Written on the blocking pool, like the periodic statistics.
    asio::post(runtime_.blockingPool(), [this, bar = statusBarText(f)] { writer_.WriteStatusBar(bar); });
}

}  // namespace ostrel::console
