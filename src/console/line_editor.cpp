/*
 * Runs an editable prompt on a raw-mode terminal while other threads print above it. readLine
 * reads bytes, feeds them to decoder_, lets apply change line_ or history_, and redraws the prompt
 * once per batch. mu_ guards the line and the state flags, but the blocking read happens outside
 * it, so writeAbovePrompt can get in while the operator is idle. Output goes through writeLocked,
 * whose callers hold mu_.
 */
#include "console/line_editor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::console {

LineEditor::LineEditor(int inFd, int outFd, std::string prompt)
    : inFd_(inFd), outFd_(outFd), prompt_(std::move(prompt)) {}

std::optional<std::string> LineEditor::readLine() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return std::nullopt;
        line_.clear();
        reading_ = true;
        writeLocked(renderPromptLine(prompt_, line_));
    }
    for (;;) {
        // Bytes left over from the previous call are used before any new read. If "ls\rwho\r"
        // arrives at once, the first call returns "ls" at i = 2 and erases three bytes; the next
        // call finds "who\r" here.
        if (input_.empty()) {
            char buf[256];
            const ssize_t n = ::read(inFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // end of input, or the terminal is gone
                std::lock_guard lock(mu_);
                reading_ = false;
                writeLocked("\r\n");
                return std::nullopt;
            }
            input_.assign(buf, static_cast<size_t>(n));
        }
        std::lock_guard lock(mu_);
        std::string out;
        bool changed = false;
        for (size_t i = 0; i < input_.size(); ++i) {
            const Key key = decoder_.feed(static_cast<uint8_t>(input_[i]));
            // A sequence split between two reads stays in decoder_, so clearing input_ after the
            // batch loses nothing.
            if (key.type == KeyType::None) continue;
            bool ended = false;
            if (apply(key, &ended, &out)) {
                // The finished line stays on the screen as typed.
                if (!ended) {
                    line_.end();
                    out += renderPromptLine(prompt_, line_);
                }
                out += "\r\n";
                reading_ = false;
                writeLocked(out);
                // What came after Enter (pasted lines) is the next line's.
                input_.erase(0, i + 1);
                if (ended) return std::nullopt;
                std::string text = line_.text();
                history_.add(text);
                line_.clear();
                return text;
            }
            changed = true;
        }
        input_.clear();
        if (changed) out += renderPromptLine(prompt_, line_);
        if (!out.empty()) writeLocked(out);
    }
}

bool LineEditor::apply(const Key& key, bool* ended, std::string* redraw) {
    switch (key.type) {
        case KeyType::Char: line_.insert(key.text); break;
        case KeyType::Enter: return true;
        // Draws the line here so that ^C lands after its end; readLine skips its own redraw
        // because ended is set.
        case KeyType::Interrupt:
            line_.end();
            *redraw += renderPromptLine(prompt_, line_) + "^C";
            *ended = true;
            return true;
        case KeyType::EndOfInput:
            if (line_.empty()) {
                *ended = true;
                return true;
            }
            line_.deleteAt();
            break;
        case KeyType::Backspace: line_.backspace(); break;
        case KeyType::Delete: line_.deleteAt(); break;
        case KeyType::Left: line_.left(); break;
        case KeyType::Right: line_.right(); break;
        case KeyType::Home: line_.home(); break;
        case KeyType::End: line_.end(); break;
        case KeyType::WordLeft: line_.wordLeft(); break;
        case KeyType::WordRight: line_.wordRight(); break;
        case KeyType::KillToEnd: line_.killToEnd(); break;
        case KeyType::KillToStart: line_.killToStart(); break;
        case KeyType::DeleteWordBefore: line_.deleteWordBefore(); break;
        case KeyType::Up:
            if (auto older = history_.older(line_.text())) line_.set(*older);
            break;
        case KeyType::Down:
            if (auto newer = history_.newer()) line_.set(*newer);
            break;
        // The prompt goes with the screen, but the key counts as a change, so readLine appends a
        // fresh prompt after these bytes.
        case KeyType::ClearScreen: *redraw += "\x1b[H\x1b[2J"; break;
        case KeyType::None: break;
    }
    return false;
}

// The text should finish with a line end: the prompt drawn after it starts with a carriage return
// and would otherwise cover its last line.
bool LineEditor::writeAbovePrompt(std::string_view bytes) {
    std::lock_guard lock(mu_);
    std::string out;
    if (reading_) out = "\r\x1b[0K";
    out += withCrLf(bytes);
    if (reading_) out += renderPromptLine(prompt_, line_);
    return writeLocked(out);
}

void LineEditor::close() {
    std::lock_guard lock(mu_);
    if (reading_) writeLocked("\r\x1b[0K");
    reading_ = false;
    closed_ = true;
}

bool LineEditor::writeLocked(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{outFd_, POLLOUT, 0};
        // The wait applies to each poll, not to the whole text. After a timeout, later calls only
        // look (timeout 0) until the terminal accepts bytes again, so a frozen terminal does not
        // delay every log line by 250 ms.
        const int ready = ::poll(&p, 1, stalled_ ? 0 : static_cast<int>(kStallWait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            stalled_ = ready == 0;
            return false;  // the terminal is blocked or gone: the text is dropped
        }
        stalled_ = false;
        const ssize_t w = ::write(outFd_, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

}  // namespace ostrel::console
