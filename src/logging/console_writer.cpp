#include "logging/console_writer.h"

#include <poll.h>
#include <stdio.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace ostrel {

bool levelFromName(std::string_view name, LogLevel& out) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "DEBUG") out = LogLevel::Debug;
    else if (upper == "INFO") out = LogLevel::Info;
    else if (upper == "WARN") out = LogLevel::Warn;
    else if (upper == "ERROR") out = LogLevel::Error;
    else return false;
    return true;
}

SafeConsoleWriter& SafeConsoleWriter::instance() {
    static SafeConsoleWriter* const writer = new SafeConsoleWriter(stdout);
    return *writer;
}

SafeConsoleWriter::SafeConsoleWriter(std::FILE* out) : out_(out) {}

size_t SafeConsoleWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (term_ != nullptr) {
        if (term_->writeAbovePrompt(bytes)) return bytes.size();
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return writeOut(bytes);
}

void SafeConsoleWriter::WriteStatusBar(std::string_view bytes) {
    std::lock_guard lock(mu_);
    (void)writeOut(bytes);
}

size_t SafeConsoleWriter::writeOut(std::string_view bytes) {
    // A stream that cannot take text within the stall wait (none while it is
    // known to be blocked) loses this text instead of stopping the writer.
    // (A stream without a descriptor, such as a memory stream, never blocks.)
    pollfd p{::fileno(out_), POLLOUT, 0};
    const int waitMs = stalled_ ? 0 : static_cast<int>(kStallWait.count());
    int ready = 1;
    while (p.fd >= 0 && (ready = ::poll(&p, 1, waitMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
        stalled_ = true;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    stalled_ = false;
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), out_);
    if (std::fflush(out_) != 0 || n != bytes.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        // EPIPE (nobody reads the pipe any more), EIO, ENOSPC...: the text is
        // lost. The stream's error flag is cleared so that later writes are
        // tried afresh: a terminal or file may work again.
        std::clearerr(out_);
        return 0;
    }
    return n;
}

Status SafeConsoleWriter::SetLogLevel(std::string_view name) {
    LogLevel level;
    if (!levelFromName(name, level)) return makeError("unknown level");
    setLevel(level);
    return {};
}

void SafeConsoleWriter::SetTerminal(TerminalSink* term) {
    std::lock_guard lock(mu_);
    term_ = term;
}

Status SafeConsoleWriter::AttachTerminal(TerminalSink* term, const std::function<Status()>& prepare) {
    std::lock_guard lock(mu_);
    Status st = prepare();
    if (st) term_ = term;
    return st;
}

}  // namespace ostrel
