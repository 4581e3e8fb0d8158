#pragma once
// A writer of the Prometheus text exposition format (version 0.0.4): for each
// metric family a HELP line, a TYPE line and its samples.
//
// Names and label names are the server's own constants (checked in debug
// builds); label values are escaped (backslash, double quote, line feed), so
// that even a value that is not the server's own cannot break a line. Values
// are written as integers when they are whole, otherwise in the shortest
// form that reads back to the same double.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::metrics {

// One label pair of a sample.
struct Label {
    std::string_view name;
    std::string_view value;
};

class Exposition {
public:
    // A family without labels and its one sample.
    void counter(std::string_view name, std::string_view help, double value);
    void gauge(std::string_view name, std::string_view help, double value);

    // A family whose samples differ by label values; samples() follows.
    enum class Type { Counter, Gauge };
    void family(std::string_view name, std::string_view help, Type type);
    // One sample of the family last begun.
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void appendValue(double value);
    std::string out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace ostrel::metrics
