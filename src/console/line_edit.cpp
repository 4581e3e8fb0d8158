/*
 * Keeps the state of a line being typed and turns raw input bytes into keys and the line into
 * terminal output. KeyDecoder takes one byte at a time and returns an empty key until a sequence
 * is complete; LineBuffer carries out edits on UTF-8 text, and History supplies earlier lines.
 * renderPromptLine then builds the redraw from the buffer. Nothing here touches the terminal
 * itself: input comes as arguments and output goes back as values. Cursor positions are byte
 * offsets on character boundaries, while drawing counts one column per code point.
 */
#include "console/line_edit.h"

namespace ostrel::console {

namespace {
// UTF-8 bytes after the first of a character have the form 10xxxxxx, so counting the other bytes
// counts characters.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Byte offset of the code point with index `column` (text.size() past the end).
size_t offsetOfColumn(std::string_view text, size_t column) {
    // In "éab", column 1 is byte 2: the é takes bytes 0 and 1, and its second byte is skipped
    // without raising col.
    size_t col = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isContinuation(text[i])) continue;
        if (col == column) return i;
        ++col;
    }
    return text.size();
}
}  // namespace

// ---- LineBuffer ------------------------------------------------------------------

size_t LineBuffer::prevBoundary(size_t pos) const {
    // At the start the position stays 0, which makes left and backspace harmless there.
    if (pos == 0) return 0;
    --pos;
    while (pos > 0 && isContinuation(text_[pos])) --pos;
    return pos;
}

size_t LineBuffer::nextBoundary(size_t pos) const {
    if (pos >= text_.size()) return text_.size();
    ++pos;
    while (pos < text_.size() && isContinuation(text_[pos])) ++pos;
    return pos;
}

bool LineBuffer::insert(std::string_view character) {
    // The limit is in bytes and a character goes in whole or not at all, so the text never ends in
    // half a character.
    if (character.empty() || text_.size() + character.size() > kMaxBytes) return false;
    text_.insert(cursor_, character);
    cursor_ += character.size();
    return true;
}

void LineBuffer::set(std::string_view text) {
    if (text.size() > kMaxBytes) {
        // text[cut] is the first byte to be dropped. While it is a continuation byte, the cut
        // would split a character, so it moves back to that character's first byte.
        size_t cut = kMaxBytes;
        while (cut > 0 && isContinuation(text[cut])) --cut;
        text = text.substr(0, cut);
    }
    text_.assign(text);
    cursor_ = text_.size();
}

void LineBuffer::left() { cursor_ = prevBoundary(cursor_); }
void LineBuffer::right() { cursor_ = nextBoundary(cursor_); }

// Skips blanks, then the word before them: in "kick bob  " the cursor goes from 10 to 8 and then
// to 5. Blanks are single bytes, so the plain decrement keeps to a boundary.
void LineBuffer::wordLeft() {
    while (cursor_ > 0 && isSpace(text_[cursor_ - 1])) --cursor_;
    while (cursor_ > 0 && !isSpace(text_[cursor_ - 1])) cursor_ = prevBoundary(cursor_);
}

// Stops behind the next word, not at its start: in "kick bob" the cursor goes from 0 to 4, then to
// 8.
void LineBuffer::wordRight() {
    while (cursor_ < text_.size() && isSpace(text_[cursor_])) ++cursor_;
    while (cursor_ < text_.size() && !isSpace(text_[cursor_])) cursor_ = nextBoundary(cursor_);
}

void LineBuffer::backspace() {
    const size_t from = prevBoundary(cursor_);
    text_.erase(from, cursor_ - from);
    cursor_ = from;
}

void LineBuffer::deleteAt() { text_.erase(cursor_, nextBoundary(cursor_) - cursor_); }

void LineBuffer::killToEnd() { text_.erase(cursor_); }

void LineBuffer::killToStart() {
    text_.erase(0, cursor_);
    cursor_ = 0;
}

void LineBuffer::deleteWordBefore() {
    // wordLeft moves the cursor to the start of the range to erase, so the old position must be
    // kept as its end.
    const size_t to = cursor_;
    wordLeft();
    text_.erase(cursor_, to - cursor_);
}

size_t LineBuffer::columnsBeforeCursor() const {
    size_t n = 0;
    for (size_t i = 0; i < cursor_; ++i) n += !isContinuation(text_[i]);
    return n;
}

size_t LineBuffer::columns() const {
    size_t n = 0;
    for (char c : text_) n += !isContinuation(c);
    return n;
}

// ---- History ---------------------------------------------------------------------

void History::add(const std::string& line) {
    // -1 means that no earlier line is being recalled; otherwise pos_ is an index into lines_. It
    // is reset even for lines that are not stored, and before pop_front shifts the indexes.
    pos_ = -1;
    if (line.empty() || (!lines_.empty() && lines_.back() == line)) return;
    lines_.push_back(line);
    if (lines_.size() > kMaxLines) lines_.pop_front();
}

std::optional<std::string> History::older(const std::string& current) {
    if (lines_.empty()) return std::nullopt;
    if (pos_ < 0) {
        // The unfinished line is saved only on the first step back, as later steps would save a
        // recalled line over it. With a and b stored and "x" typed, older gives b, then a, then
        // nothing; newer gives b, then x.
        draft_ = current;
        pos_ = static_cast<long>(lines_.size()) - 1;
        return lines_[static_cast<size_t>(pos_)];
    }
    if (pos_ == 0) return std::nullopt;
    --pos_;
    return lines_[static_cast<size_t>(pos_)];
}

std::optional<std::string> History::newer() {
    if (pos_ < 0) return std::nullopt;
    if (static_cast<size_t>(pos_) + 1 >= lines_.size()) {
        pos_ = -1;
        // Going past the newest line hands back the draft and ends the recall; the next older
        // saves a new one.
        return std::move(draft_);
    }
    ++pos_;
    return lines_[static_cast<size_t>(pos_)];
}

// ---- KeyDecoder ------------------------------------------------------------------

namespace {
constexpr size_t kMaxEscapeBytes = 16;
Key key(KeyType t) { return Key{t, {}}; }
}  // namespace

// Handles one byte according to what came before it. An empty key means that more bytes are needed
// or that the input was dropped.
Key KeyDecoder::feed(uint8_t b) {
    switch (state_) {
        case State::Ground: break;
        case State::Esc:
            if (b == '[') {
                state_ = State::Csi;
                // The prefix is stored too, because finishEscape cuts exactly two bytes off the
                // front.
                pending_ = "\x1b[";
                return {};
            }
            if (b == 'O') {
                state_ = State::Ss3;
                return {};
            }
            state_ = State::Ground;
            if (b == 'b') return key(KeyType::WordLeft);                        // Alt-b
            if (b == 'f') return key(KeyType::WordRight);                       // Alt-f
            if (b == 0x7f || b == 0x08) return key(KeyType::DeleteWordBefore);  // Alt-Backspace
            return {};
        case State::Ss3:
            state_ = State::Ground;
            switch (b) {
                case 'A': return key(KeyType::Up);
                case 'B': return key(KeyType::Down);
                case 'C': return key(KeyType::Right);
                case 'D': return key(KeyType::Left);
                case 'H': return key(KeyType::Home);
                case 'F': return key(KeyType::End);
                default: return {};
            }
        case State::Csi:
            pending_.push_back(static_cast<char>(b));
            // A byte from 0x40 to 0x7e ends the sequence; digits and semicolons lie below that
            // range and are collected.
            if (b >= 0x40 && b <= 0x7e) {
                state_ = State::Ground;
                return finishEscape();
            }
            // The length limit, which counts ESC and '[', keeps endless parameters from growing
            // pending_.
            if (b < 0x20 || pending_.size() > kMaxEscapeBytes) {  // not a sequence after all
                state_ = State::Ground;
                pending_.clear();
            }
            return {};
        case State::Utf8:
            if ((b & 0xC0) != 0x80) {  // the character broke off: drop it, read this byte afresh
                state_ = State::Ground;
                pending_.clear();
                // The state is Ground by now, so this recurses only once. An Enter after a broken
                // character still counts.
                return feed(b);
            }
            pending_.push_back(static_cast<char>(b));
            if (--utf8Need_ > 0) return {};
            state_ = State::Ground;
            {
                // Overlong forms, surrogates and code points past U+10FFFF are invalid.
                const auto c0 = static_cast<uint8_t>(pending_[0]), c1 = static_cast<uint8_t>(pending_[1]);
                // After these lead bytes the second byte has a narrower range: ED A0 80, for
                // example, would encode the surrogate U+D800. At least one continuation byte has
                // arrived, so pending_[1] exists.
                const bool bad = (c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 >= 0xA0) ||
                                 (c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 >= 0x90);
                // The C1 controls U+0080-U+009F are never typed text.
                const bool c1Control = c0 == 0xC2 && c1 < 0xA0;
                Key k;
                if (!bad && !c1Control) k = Key{KeyType::Char, std::move(pending_)};
                pending_.clear();
                return k;
            }
    }
    // Ground.
    switch (b) {
        case 0x01: return key(KeyType::Home);         // Ctrl-a
        case 0x02: return key(KeyType::Left);         // Ctrl-b
        case 0x03: return key(KeyType::Interrupt);    // Ctrl-c
        case 0x04: return key(KeyType::EndOfInput);   // Ctrl-d
        case 0x05: return key(KeyType::End);          // Ctrl-e
        case 0x06: return key(KeyType::Right);        // Ctrl-f
        case 0x08: return key(KeyType::Backspace);    // Ctrl-h
        case 0x0b: return key(KeyType::KillToEnd);    // Ctrl-k
        case 0x0c: return key(KeyType::ClearScreen);  // Ctrl-l
        case 0x0d:
        case 0x0a: return key(KeyType::Enter);
        case 0x0e: return key(KeyType::Down);              // Ctrl-n
        case 0x10: return key(KeyType::Up);                // Ctrl-p
        case 0x15: return key(KeyType::KillToStart);       // Ctrl-u
        case 0x17: return key(KeyType::DeleteWordBefore);  // Ctrl-w
        case 0x1b: state_ = State::Esc; return {};
        case 0x7f: return key(KeyType::Backspace);
        default: break;
    }
    if (b < 0x20) return {};  // other control keys (Tab among them) do nothing
    if (b < 0x80) return Key{KeyType::Char, std::string(1, static_cast<char>(b))};
    // The lead byte of a multi-byte character.
    if (b >= 0xC2 && b <= 0xDF) utf8Need_ = 1;
    else if (b >= 0xE0 && b <= 0xEF) utf8Need_ = 2;
    else if (b >= 0xF0 && b <= 0xF4) utf8Need_ = 3;
    else return {};  // a stray continuation byte or an invalid lead byte
    // utf8Need_ holds the continuation bytes still to come. For E2 82 AC it starts at 2, 82 lowers
    // it to 1, and AC to 0, which completes the character.
    state_ = State::Utf8;
    pending_.assign(1, static_cast<char>(b));
    return {};
}

Key KeyDecoder::finishEscape() {
    // pending_ is ESC '[' params final; modifiers (";5") do not change the key.
    std::string seq = std::move(pending_);
    pending_.clear();
    const char final = seq.back();
    // The length cannot underflow, as seq has at least ESC, '[' and the final byte. ESC [1;5C
    // gives params "1;5", first "1" and modified true.
    const std::string params = seq.substr(2, seq.size() - 3);
    const std::string first = params.substr(0, params.find(';'));
    const bool modified = params.find(';') != std::string::npos;
    switch (final) {
        case 'A': return key(KeyType::Up);
        case 'B': return key(KeyType::Down);
        // For Left and Right a second parameter does matter: ESC [C moves one character, ESC [1;5C
        // one word.
        case 'C': return key(modified ? KeyType::WordRight : KeyType::Right);
        case 'D': return key(modified ? KeyType::WordLeft : KeyType::Left);
        case 'H': return key(KeyType::Home);
        case 'F': return key(KeyType::End);
        case '~':
            if (first == "1" || first == "7") return key(KeyType::Home);
            if (first == "4" || first == "8") return key(KeyType::End);
            if (first == "3") return key(KeyType::Delete);
            return {};
        default: return {};
    }
}

// ---- drawing -----------------------------------------------------------------------

std::string renderPromptLine(std::string_view prompt, const LineBuffer& line) {
    size_t promptCols = 0;
    for (char c : prompt) promptCols += !isContinuation(c);
    // Columns for the text: the screen less the prompt and the last column.
    const size_t width = kScreenColumns > promptCols + 1 ? kScreenColumns - promptCols - 1 : 1;
    const size_t cursorCol = line.columnsBeforeCursor();
    // Long lines scroll sideways to keep the cursor visible. With a width of 71 and the cursor at
    // column 80, first is 9 and columns 9 to 79 are shown, with the cursor right behind them.
    const size_t first = cursorCol > width ? cursorCol - width : 0;
    const std::string_view text = line.text();
    const size_t from = offsetOfColumn(text, first);
    const size_t to = offsetOfColumn(text, first + width);
    // Neither bound is ever below cursorCol, so the unsigned subtraction cannot wrap.
    const size_t shownAfterCursor = std::min(line.columns(), first + width) - cursorCol;

    std::string out = "\r";
    out += prompt;
    out += text.substr(from, to - from);
    out += "\x1b[0K";
    // Zero needs the guard because terminals take a count of 0 as 1 and would move the cursor one
    // column too far.
    if (shownAfterCursor > 0) out += "\x1b[" + std::to_string(shownAfterCursor) + "D";
    return out;
}

std::string withCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        // Without output translation a bare newline moves down but not back to the first column.
        // An existing "\r\n" is left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace ostrel::console
