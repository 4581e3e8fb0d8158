#include "logging/console_writer.h"

#include <cctype>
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
        term_->writeAbovePrompt(bytes);
        return bytes.size();
    }
    return writeOut(bytes);
}

void SafeConsoleWriter::WriteStatusBar(std::string_view bytes) {
    std::lock_guard lock(mu_);
    (void)writeOut(bytes);
}

size_t SafeConsoleWriter::writeOut(std::string_view bytes) {
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), out_);
    if (std::fflush(out_) != 0 || n != bytes.size()) {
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

}  // namespace ostrel
