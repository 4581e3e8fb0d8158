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
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), out_);
    std::fflush(out_);
    return n;
}

void SafeConsoleWriter::WriteStatusBar(std::string_view bytes) {
    std::lock_guard lock(mu_);
    std::fwrite(bytes.data(), 1, bytes.size(), out_);
    std::fflush(out_);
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
