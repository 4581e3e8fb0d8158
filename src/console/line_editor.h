#pragma once
// The console's line editor on a terminal in raw mode: prompt, echo, cursor
// movement and editing over whole UTF-8 characters, a history of the last 100
// lines on the arrow keys. Output from any thread (log lines from the log
// writer thread, replies, periodic statistics) is written above the prompt:
// the prompt line is erased, the text written with every "\n" as "\r\n", and
// the prompt with the partly typed line drawn again below it, all in one
// write under the editor's lock, so the typed text stays intact.
//
// Lock order: the console writer's lock (SafeConsoleWriter) may be held when
// the editor's lock is taken, never the reverse.
//
// A terminal that takes no text (a stopped or hung-up terminal) holds a write
// up for at most kStallWait; while it stays blocked later writes are dropped
// without waiting, as the console writer does for standard output.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console/line_edit.h"
#include "logging/console_writer.h"

namespace ostrel::console {

// Where console replies and views are written.
class ConsoleOutput {
public:
    virtual ~ConsoleOutput() = default;
    // Writes text above the prompt ("\n" as a line end).
    virtual void print(std::string_view text) = 0;
};

class LineEditor final : public TerminalSink, public ConsoleOutput {
public:
    static constexpr std::chrono::milliseconds kStallWait{250};

    LineEditor(int inFd, int outFd, std::string prompt);

    // Shows the prompt and reads one line. nullopt when the input ends:
    // Ctrl-d on an empty line, Ctrl-c, or the input closed or unreadable.
    std::optional<std::string> readLine();

    bool writeAbovePrompt(std::string_view bytes) override;
    void print(std::string_view text) override { (void)writeAbovePrompt(text); }

    // The input is over: the prompt line is erased and not drawn again; later
    // output is still written (with "\r\n" line ends).
    void close();

    const History& history() const { return history_; }

private:
    // Applies one key; returns true when the line is finished (Enter) or the
    // input ends (*ended set). mu_ held.
    bool apply(const Key& key, bool* ended, std::string* redraw);
    // Writes all the bytes, or drops the rest and returns false. mu_ held.
    bool writeLocked(std::string_view bytes);

    const int inFd_;
    const int outFd_;
    const std::string prompt_;

    std::mutex mu_;
    bool reading_ = false;  // the prompt is on the screen
    bool closed_ = false;
    bool stalled_ = false;
    LineBuffer line_;
    History history_;
    KeyDecoder decoder_;  // the reading thread's only
    std::string input_;   // bytes read and not yet applied (the reading thread's only)
};

}  // namespace ostrel::console
