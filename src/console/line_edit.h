#pragma once
// The pieces of the console's line editor that do not touch the terminal:
// the typed line with a cursor that moves over whole UTF-8 characters, the
// history of entered lines, the decoder that turns the bytes of the keyboard
// into keys, and the drawing of the prompt line. LineEditor (line_editor.h)
// puts them on the terminal.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::console {

// The line being typed. Text is valid UTF-8 (the key decoder hands over only
// whole, valid characters); the cursor is a byte offset that always sits on
// a character boundary.
class LineBuffer {
public:
    // The longest line the operator can type, in bytes; characters beyond it
    // are refused.
    static constexpr size_t kMaxBytes = 1024;

    const std::string& text() const { return text_; }
    size_t cursor() const { return cursor_; }
    bool empty() const { return text_.empty(); }

    // Inserts one character (its UTF-8 bytes) at the cursor; false when the
    // line would grow past kMaxBytes.
    bool insert(std::string_view character);
    // Replaces the whole line, cursor at its end (cut at kMaxBytes on a
    // character boundary).
    void set(std::string_view text);
    void clear() {
        text_.clear();
        cursor_ = 0;
    }

    void left();
    void right();
    void home() { cursor_ = 0; }
    void end() { cursor_ = text_.size(); }
    void wordLeft();
    void wordRight();
    void backspace();         // the character before the cursor
    void deleteAt();          // the character under the cursor
    void killToEnd();         // Ctrl-k
    void killToStart();       // Ctrl-u
    void deleteWordBefore();  // Ctrl-w: spaces, then the word before the cursor

    // Characters (code points) before the cursor and in the whole line.
    size_t columnsBeforeCursor() const;
    size_t columns() const;

private:
    size_t prevBoundary(size_t pos) const;
    size_t nextBoundary(size_t pos) const;
    std::string text_;
    size_t cursor_ = 0;
};

// The last kMaxLines entered lines, browsed with the arrow keys. Browsing
// keeps the line being typed and gives it back when the operator comes down
// past the newest entry.
class History {
public:
    static constexpr size_t kMaxLines = 100;

    // Adds an entered line (not an empty one, nor a repeat of the newest) and
    // ends browsing.
    void add(const std::string& line);
    // One entry older; `current` is the typed line when browsing starts.
    // nullopt when there is nothing older.
    std::optional<std::string> older(const std::string& current);
    // One entry newer, or the line typed before browsing; nullopt when not browsing.
    std::optional<std::string> newer();
    void stopBrowsing() { pos_ = -1; }

    size_t size() const { return lines_.size(); }
    const std::string& at(size_t i) const { return lines_[i]; }  // 0 = oldest

private:
    std::deque<std::string> lines_;
    long pos_ = -1;  // index browsed, -1 when not browsing
    std::string draft_;
};

enum class KeyType {
    None,  // nothing complete yet, or a byte or sequence that is ignored
    Char,
    Enter,
    Backspace,
    Delete,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    WordLeft,
    WordRight,
    KillToEnd,
    KillToStart,
    DeleteWordBefore,
    ClearScreen,
    Interrupt,   // Ctrl-c
    EndOfInput,  // Ctrl-d
};

struct Key {
    KeyType type = KeyType::None;
    std::string text;  // the character's UTF-8 bytes for KeyType::Char
};

// Turns keyboard bytes into keys, one byte at a time. Escape sequences
// (arrows, Home, End, Delete, with or without modifiers) are collected until
// complete; unknown ones, stray control bytes and invalid UTF-8 give
// KeyType::None and never reach the line.
class KeyDecoder {
public:
    Key feed(uint8_t byte);

private:
    Key finishEscape();
    enum class State { Ground, Esc, Csi, Ss3, Utf8 } state_ = State::Ground;
    std::string pending_;  // the sequence or character collected so far
    size_t utf8Need_ = 0;
};

// The screen is taken as 80 columns wide; the prompt line never reaches the
// last column, so the terminal never wraps it.
inline constexpr size_t kScreenColumns = 80;

// The bytes that redraw the prompt line: carriage return, prompt, the part of
// the line that fits (scrolled so that the cursor is visible), erase to the
// end of the screen line, and the cursor moved back to its place.
std::string renderPromptLine(std::string_view prompt, const LineBuffer& line);

// Text for the terminal in raw mode: every "\n" becomes "\r\n" (a "\r\n"
// already there stays as it is).
std::string withCrLf(std::string_view text);

}  // namespace ostrel::console
