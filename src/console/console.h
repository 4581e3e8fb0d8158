#pragma once
// The operator console: commands typed at the "Ostrel> " prompt, the periodic
// statistics, and the status bar on the first screen line. It reads the
// server only through its OperatorView and acts only through OperatorCommands.
//
// Threads: the console reads the terminal on a thread of its own (a blocking
// read, started by start()); the commands run there. The periodic statistics
// and the status bar are coroutines of the server's task group, each on a
// strand of its own with its own timer, so the shutdown cancels them with the
// other tasks; they hand their text to the blocking pool for writing, so no io
// thread waits for the terminal. Everything the console writes goes through
// the line editor (the status bar through the console writer), whose writes
// wait for a blocked terminal at most LineEditor::kStallWait.
//
// With standard input not a terminal (a service manager, a pipe, /dev/null)
// raw mode fails, the console logs "Failed to enable raw mode" and ends: the
// server runs on, its log lines go to standard output, no status bar is drawn.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "console/line_editor.h"
#include "console/views.h"
#include "logging/console_writer.h"
#include "logging/logger.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "runtime/timer.h"
#include "server/operator_commands.h"
#include "server/operator_view.h"

namespace ostrel::console {

inline constexpr std::string_view kPrompt = "Ostrel> ";

// Writes one reply line, "HH:MM:SS | text\n" with the current local time.
void printWithTimestamp(ConsoleOutput& out, std::string_view text);

class Console {
public:
    static constexpr std::chrono::seconds kStatusBarPeriod{2};
    static constexpr int kDefaultStatsInterval = 3;
    // The longest `stats` interval accepted (a day): a larger one would
    // overflow the timer's arithmetic.
    static constexpr int64_t kMaxStatsInterval = 86400;

    struct Deps {
        const OperatorView& view;
        OperatorCommands& commands;
        // The periodic statistics and the status bar run on the runtime's io
        // threads as tasks of this group (the shutdown cancels them) and write
        // on its blocking pool.
        Runtime& runtime;
        TaskGroup& tasks;
        Logger& log;
        // Where the console attaches its line editor and draws the status bar.
        SafeConsoleWriter& writer;
    };
    explicit Console(Deps deps);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Starts the status-bar task and the console's reading thread. The
    // console ends the process (through the stop command) when its input
    // ends or on `exit`, so the Console must live until then.
    void start();

    // Erases the prompt and puts the terminal's settings back: before a
    // stop's shutdown and the last thing before the process ends. Any thread.
    void leaveTerminal();

    // Runs one typed line and writes its replies to out. Returns false for
    // `exit` (the caller then stops the server). out must outlive the
    // periodic statistics that `stats 1` starts.
    bool execute(std::string_view line, ConsoleOutput& out);

    // The statistics lines, time-stamped with now.
    std::string displayStats(WallTime now);

    bool statusBarActive() const { return isStatusBarActive_.load(); }
    // Draws the status bar only when set: the console has a terminal in raw
    // mode and standard output is a terminal. Tests of the drawing set it.
    void setDrawsOnTerminal(bool on) { drawsOnTerminal_.store(on); }

    // The status bar's line for the given figures (without the cursor codes).
    struct BarFigures {
        WallTime now;
        double cpuPercent = 0, avgCpuPercent = 0;
        uint64_t heap = 0;
        uint64_t txRate = 0, txTotal = 0, rxRate = 0, rxTotal = 0;
        uint64_t txPackets = 0, rxPackets = 0;
        int32_t clients = 0;
        int64_t maxUsers = 0;
        int32_t rooms = 0;
        int tasks = 1;
    };
    static std::string statusBarText(const BarFigures& f);

private:
    struct PeriodicStats {
        std::shared_ptr<MonoTimer> timer;
        std::shared_ptr<std::atomic<bool>> stop;
        asio::strand<asio::any_io_executor> strand;
    };

    void startCLI();

    void commandStats(const std::vector<std::string_view>& args, ConsoleOutput& out);
    void commandStatusBar(const std::vector<std::string_view>& args, ConsoleOutput& out);

    asio::awaitable<void> runPeriodicStats(std::shared_ptr<MonoTimer> timer, std::shared_ptr<std::atomic<bool>> stop,
                                           std::chrono::seconds interval, ConsoleOutput* out);
    asio::awaitable<void> runStatusBar(asio::strand<asio::any_io_executor> strand);
    void drawStatusBar(unsigned processors, WallTime& prevTime, double& prevCpu);

    const OperatorView& view_;
    OperatorCommands& commands_;
    Runtime& runtime_;
    TaskGroup& tasks_;
    Logger& log_;
    SafeConsoleWriter& writer_;
    std::atomic<bool> isStatusBarActive_;
    std::atomic<bool> drawsOnTerminal_{false};
    // Set once raw mode is on; never freed: other threads write to it until the process ends.
    std::atomic<LineEditor*> editor_{nullptr};
    std::optional<PeriodicStats> periodic_;  // the console thread's only

    // The last CPU figures, written and read by the status-bar task.
    std::shared_mutex cpuMutex_;
    double cpuPercent_ = 0, avgCpuPercent_ = 0;
};

}  // namespace ostrel::console
