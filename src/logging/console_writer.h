#pragma once
// The one lock-guarded writer for everything the server prints on its terminal:
// log lines and the status bar. Once the operator console runs, log text goes
// through its line editor so that a line arriving while the operator types
// never garbles the prompt or the partly typed command. Log lines reach it on
// the log pipeline's writer thread, so a slow terminal holds up only that
// thread; a failing output (a closed pipe) loses the text and nothing else.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/result.h"
#include "logging/logger.h"

namespace ostrel {

// The console's line editor as seen by the log output: writes text above the
// prompt and the typed line, redrawing both below it (line feeds become CR LF).
// Returns false when the terminal did not take the text (blocked or gone): it
// was dropped.
class TerminalSink {
public:
    virtual ~TerminalSink() = default;
    virtual bool writeAbovePrompt(std::string_view bytes) = 0;
};

// Parses one of the four level names, letter case ignored ("warn" -> WARN).
// Returns false for any other text.
bool levelFromName(std::string_view name, LogLevel& out);

class SafeConsoleWriter {
public:
    // The process-wide instance writing to standard output. It is never
    // destroyed, so threads still logging at exit never see a dead object.
    static SafeConsoleWriter& instance();

    // A writer on another stream; the server uses instance(), tests use this
    // to capture the output. The stream must outlive the writer.
    explicit SafeConsoleWriter(std::FILE* out);
    SafeConsoleWriter(const SafeConsoleWriter&) = delete;
    SafeConsoleWriter& operator=(const SafeConsoleWriter&) = delete;

    // How long a write waits for a stream that cannot take text (a pipe nobody
    // reads, a stopped terminal) before the text is dropped. While the stream
    // stays blocked, later writes do not wait at all, so a blocked console
    // never holds up the log writer (and the log file behind it).
    static constexpr std::chrono::milliseconds kStallWait{250};

    // Writes log text: through the line editor when one is attached, otherwise
    // unchanged to the output stream. Returns the number of bytes written; 0
    // when the stream failed (a closed pipe, a full disk) or stayed blocked, in
    // which case the text is dropped (and counted) and the next write is tried
    // anew.
    size_t Write(std::string_view bytes);

    // Texts dropped because the stream failed or was blocked, since start.
    uint64_t droppedWrites() const { return dropped_.load(std::memory_order_relaxed); }

    // Writes the bytes unchanged to the output stream, never through the
    // editor; a failed write is dropped like in Write().
    void WriteStatusBar(std::string_view bytes);

    // "DEBUG", "INFO", "WARN" or "ERROR" in any letter case; any other name
    // leaves the level unchanged and returns the error "unknown level".
    Status SetLogLevel(std::string_view name);

    // Attaches the console's line editor; it stays attached for good.
    void SetTerminal(TerminalSink* term);
    // Runs prepare (the console puts the terminal into raw mode) under the
    // writer's lock and attaches term when it succeeds, so that no log line
    // reaches the terminal between the two without the editor.
    Status AttachTerminal(TerminalSink* term, const std::function<Status()>& prepare);

    // The console's minimum level, read without taking the lock.
    LogLevel level() const { return static_cast<LogLevel>(levelVar_.load(std::memory_order_relaxed)); }
    void setLevel(LogLevel level) { levelVar_.store(static_cast<int>(level), std::memory_order_relaxed); }
    const std::atomic<int>& levelVar() const { return levelVar_; }

private:
    size_t writeOut(std::string_view bytes);  // mu_ held

    std::mutex mu_;
    TerminalSink* term_ = nullptr;
    bool stalled_ = false;  // the last write found the stream blocked (mu_ held)
    std::atomic<uint64_t> dropped_{0};
    std::atomic<int> levelVar_{static_cast<int>(LogLevel::Info)};
    std::FILE* out_;
};

}  // namespace ostrel
