/*
 * Builds the metrics text by appending to one string. family() writes the HELP and TYPE lines,
 * sample() one line with its labels, and counter() and gauge() join the two for a single sample
 * without labels. The order is the caller's part: family() first, then its samples under the same
 * name.
 */
#include "metrics/exposition.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace ostrel::metrics {

namespace {

// [a-zA-Z_:][a-zA-Z0-9_:]* for metric names; label names without the colon.
[[maybe_unused]] bool validName(std::string_view name, bool allowColon) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allowColon && c == ':');
        const bool digit = c >= '0' && c <= '9';
        // A digit is refused only in first place: "a1" passes, "1a" does not.
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// HELP text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view help) {
    for (char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // A single pass, so an added backslash is not escaped again: the two characters \" become the
    // four \\\".
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void Exposition::appendValue(double value) {
    // The format has its own spelling for these, where to_chars would write nan and inf.
    if (std::isnan(value)) {
        out_ += "NaN";
    } else if (std::isinf(value)) {
        out_ += value > 0 ? "+Inf" : "-Inf";
    } else if (value == std::trunc(value) && std::fabs(value) < 9.007199254740992e15) {
        // The bound is 2 to the power 53, well inside int64_t, so the cast is exact: 3.0 prints as
        // 3, and -0.0 as 0.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
        (void)ec;
        out_.append(buf, end);
    } else {
        // Fractions come here, and whole values beyond the bound. The shortest form of a double
        // takes at most 24 characters, so the buffer suffices.
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        (void)ec;
        out_.append(buf, end);
    }
}

void Exposition::family(std::string_view name, std::string_view help, Type type) {
    assert(validName(name, true));
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    appendHelp(out_, help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += type == Type::Counter ? " counter\n" : " gauge\n";
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    assert(validName(name, true));
    out_ += name;
    // Without labels there are no braces: name x and value 5 give "x 5".
    if (labels.size() > 0) {
        out_ += '{';
        bool first = true;
        for (const Label& l : labels) {
            assert(validName(l.name, false));
            if (!first) out_ += ',';
            first = false;
            out_ += l.name;
            out_ += "=\"";
            out_ += escapeLabelValue(l.value);
            out_ += '"';
        }
        out_ += '}';
    }
    out_ += ' ';
    appendValue(value);
    out_ += '\n';
}

void Exposition::counter(std::string_view name, std::string_view help, double value) {
    family(name, help, Type::Counter);
    sample(name, {}, value);
}

void Exposition::gauge(std::string_view name, std::string_view help, double value) {
    family(name, help, Type::Gauge);
    sample(name, {}, value);
}

}  // namespace ostrel::metrics
