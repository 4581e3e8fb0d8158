// The console's line editor: editing over whole UTF-8 characters, the key
// decoder, the history, the prompt line, and output written above the prompt
// while a line is half typed. The editor runs on pipes here; the end-to-end
// tests run it on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "console/line_edit.h"
#include "console/line_editor.h"

using namespace std::chrono_literals;
using namespace ostrel::console;

namespace {

// A LineEditor between two pipes: the test types into one and reads the
// screen from the other.
class EditorOnPipes {
public:
    EditorOnPipes() {
        EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
        editor = std::make_unique<LineEditor>(in_[0], out_[1], "Ostrel> ");
    }
    ~EditorOnPipes() {
        closeInput();
        for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
    }
    void type(std::string_view bytes) {
        ASSERT_EQ(::write(in_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void closeInput() {
        if (in_[1] >= 0) ::close(in_[1]);
        in_[1] = -1;
    }
    // Everything written to the screen so far (appended to `screen`).
    const std::string& drain() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_[0], buf, sizeof buf)) > 0) screen.append(buf, static_cast<size_t>(n));
        return screen;
    }
    // Waits (bounded) until the screen holds the text.
    bool waitScreen(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (drain().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::unique_ptr<LineEditor> editor;
    std::string screen;

private:
    int in_[2]{-1, -1};
    int out_[2]{-1, -1};
};

}  // namespace

TEST(ConsoleLineEditor, EditingKeysWorkOnWholeCharacters) {
    const struct {
        const char* name;
        std::string typed;  // ends with Enter
        std::string want;
    } cases[] = {
        {"plain", "status\r", "status"},
        {"line feed also enters", "tree\n", "tree"},
        {"backspace removes whole characters", "zółw\x7f\x7f\r", "zó"},
        {"left arrow over a two-byte character", "ab\x1b[Dż\r", "ażb"},
        {"left over a four-byte character",
         "a\xf0\x9f\x98\x80"
         "b\x1b[D\x1b[Dx\r",
         "ax\xf0\x9f\x98\x80"
         "b"},
        {"right arrow and SS3 arrows", "żó\x1bOD\x1bOD\x1b[Cx\r", "żxó"},
        {"Ctrl-a goes home", "abc\x01X\r", "Xabc"},
        {"Home and Delete", "ńbc\x1b[H\x1b[3~\r", "bc"},
        {"End after Home", "bc\x1b[1~a\x1b[4~d\r", "abcd"},
        {"Ctrl-w deletes the word before", "kick 12 spam\x17\r", "kick 12 "},
        {"Ctrl-k kills to the end", "abcdef\x1b[D\x1b[D\x0b\r", "abcd"},
        {"Ctrl-u kills to the start", "abc\x1b[Dxy\x15\r", "c"},
        {"Ctrl-d inside a line deletes under the cursor", "ab\x1b[D\x04\r", "a"},
        {"Ctrl-left and Ctrl-right move by words", "one two\x1b[1;5D\x1b[1;5DX\x1b[1;5C\x1b[1;5CY\r", "Xone twoY"},
        {"control bytes and unknown sequences are ignored",
         "a\tb\x1b[99~\x07"
         "c\x1b[15;2~\r",
         "abc"},
        {"invalid UTF-8 never reaches the line",
         "a\xff\xc3"
         "b\xe2\x82\r",
         "ab"},
        {"C1 controls and overlong forms are dropped",
         "a\xc2\x9b\xe0\x80\xaf"
         "b\r",
         "ab"},
    };
    for (const auto& c : cases) {
        EditorOnPipes t;
        t.type(c.typed);
        std::optional<std::string> line = t.editor->readLine();
        ASSERT_TRUE(line.has_value()) << c.name;
        EXPECT_EQ(*line, c.want) << c.name;
    }
}

TEST(ConsoleLineEditor, InputEnds) {
    const struct {
        const char* name;
        std::string typed;
        bool close;
    } cases[] = {
        {"Ctrl-d on an empty line", "\x04", false},
        {"Ctrl-c with text typed", "stat\x03", false},
        {"input closed", "", true},
        {"input closed in the middle of a line", "sta", true},
    };
    for (const auto& c : cases) {
        EditorOnPipes t;
        t.type(c.typed);
        if (c.close) t.closeInput();
        EXPECT_FALSE(t.editor->readLine().has_value()) << c.name;
    }
}

TEST(ConsoleLineEditor, HistoryOnTheArrowKeys) {
    EditorOnPipes t;
    t.type("one\rtwo\rtwo\r");
    EXPECT_EQ(t.editor->readLine(), "one");
    EXPECT_EQ(t.editor->readLine(), "two");
    EXPECT_EQ(t.editor->readLine(), "two");
    EXPECT_EQ(t.editor->history().size(), 2u);  // a repeat of the newest is not kept twice

    t.type("\x1b[A\x1b[A\r");  // two up: "one"
    EXPECT_EQ(t.editor->readLine(), "one");
    t.type("\x1b[A\x1b[A\r");  // history: one two one
    EXPECT_EQ(t.editor->readLine(), "two");
    std::string ups;
    for (int i = 0; i < 10; ++i) ups += "\x1b[A";
    t.type(ups + "\r");  // up past the oldest stays there
    EXPECT_EQ(t.editor->readLine(), "one");
    // Down past the newest gives back what was typed before browsing.
    t.type("dra\x1b[A\x1b[B\x1b[Bft\r");
    EXPECT_EQ(t.editor->readLine(), "draft");
    // A recalled line can be edited.
    t.type("\x1b[A\x7f\x7f\x7f\x7f\x7fx\r");
    EXPECT_EQ(t.editor->readLine(), "x");
}

TEST(ConsoleLineEditor, HistoryKeepsTheLast100Lines) {
    History h;
    for (int i = 0; i < 150; ++i) h.add("line " + std::to_string(i));
    h.add("");
    ASSERT_EQ(h.size(), History::kMaxLines);
    EXPECT_EQ(h.at(0), "line 50");
    EXPECT_EQ(h.at(99), "line 149");
    std::optional<std::string> oldest;
    size_t steps = 0;
    while (std::optional<std::string> next = h.older("typed")) {
        oldest = next;
        ++steps;
    }
    EXPECT_EQ(steps, 100u);
    EXPECT_EQ(oldest, "line 50");
}

TEST(ConsoleLineEditor, TypedLineIsBounded) {
    EditorOnPipes t;
    t.type(std::string(3000, 'a') + "ż\r");
    auto line = t.editor->readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), LineBuffer::kMaxBytes);
    LineBuffer b;
    b.set(std::string(LineBuffer::kMaxBytes - 1, 'a') + "ż");  // a cut never splits a character
    EXPECT_EQ(b.text(), std::string(LineBuffer::kMaxBytes - 1, 'a'));
}

TEST(ConsoleLineEditor, PromptLineScrollsToKeepTheCursorVisible) {
    LineBuffer b;
    EXPECT_EQ(renderPromptLine("Ostrel> ", b), "\rOstrel> \x1b[0K");
    for (int i = 0; i < 100; ++i) b.insert(i < 50 ? "a" : "ż");
    // 80 columns less the prompt (8) and the last column: 71 characters shown.
    std::string tail;
    for (int i = 0; i < 71; ++i) tail += i < 21 ? "a" : "ż";
    EXPECT_EQ(renderPromptLine("Ostrel> ", b), "\rOstrel> " + tail + "\x1b[0K");
    b.home();
    EXPECT_EQ(
        renderPromptLine("Ostrel> ", b), "\rOstrel> " + std::string(50, 'a') + [] {
            std::string s;
            for (int i = 0; i < 21; ++i) s += "ż";
            return s;
        }() + "\x1b[0K\x1b[71D");
    b.right();
    b.right();
    b.left();
    EXPECT_EQ(b.columnsBeforeCursor(), 1u);
    EXPECT_EQ(withCrLf("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
}

TEST(ConsoleLineEditor, OutputFromAnotherThreadLeavesTheTypedLineIntact) {
    EditorOnPipes t;
    auto reader = std::async(std::launch::async, [&] { return t.editor->readLine(); });
    // On a failed assertion the input closes before the reader is waited for.
    struct CloseInputFirst {
        EditorOnPipes& t;
        ~CloseInputFirst() { t.closeInput(); }
    } closeInputFirst{t};
    t.type("sta");
    ASSERT_TRUE(t.waitScreen("Ostrel> sta")) << t.screen;
    const size_t before = t.drain().size();

    t.editor->writeAbovePrompt("2026-01-01 10:00:00 INFO: a log line\n");
    // The prompt line is erased, the text written with CR LF, the prompt and
    // the typed text drawn again below it.
    ASSERT_TRUE(t.waitScreen("\r\x1b[0K2026-01-01 10:00:00 INFO: a log line\r\n\rOstrel> sta\x1b[0K")) << t.screen;
    for (size_t i = before; i < t.drain().size(); ++i) {
        if (t.screen[i] == '\n') {
            EXPECT_EQ(t.screen[i - 1], '\r') << "a bare line feed at " << i;
        }
    }

    t.type("tus\r");
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "status");

    // After close() output is still written, without a prompt.
    t.editor->close();
    t.drain();
    const size_t mark = t.screen.size();
    t.editor->print("last\n");
    ASSERT_TRUE(t.waitScreen("last\r\n"));
    EXPECT_EQ(t.screen.substr(mark), "last\r\n");
    EXPECT_FALSE(t.editor->readLine().has_value());
}
