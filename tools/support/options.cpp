/*
 * Walks the command line once, left to right, looking each --name up in the caller's table and
 * writing the converted value straight through the pointer held there. Fields whose option is
 * absent keep what the caller put in them, which is how defaults work. Any failure goes through
 * badOptions and ends the process, so a return from parseOptions means every argument was
 * accepted.
 */
#include "tools/support/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel::tools {

namespace {

void printUsage(FILE* to, const char* tool, std::span<const Option> table) {
    std::fprintf(to, "usage: %s [options]\n", tool);
    for (const Option& o : table) {
        const std::string left = std::string("--") + o.name + (o.value[0] != '\0' ? std::string(" ") + o.value : "");
        std::fprintf(to, "  %-24s %s\n", left.c_str(), o.help);
    }
}

// Reads text into the option's field; false when it does not read as its type.
bool assign(const Option& o, const char* text) {
    char* end = nullptr;
    if (auto* i = std::get_if<int*>(&o.target)) {
        const long v = std::strtol(text, &end, 10);
        // The first test catches text with no digits, the second trailing characters: "12x" stops
        // at 'x' and is refused. The range test comes before the cast so that the int holds the
        // number as typed.
        if (end == text || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
        **i = static_cast<int>(v);
        return true;
    }
    if (auto* d = std::get_if<double*>(&o.target)) {
        const double v = std::strtod(text, &end);
        if (end == text || *end != '\0') return false;
        **d = v;
        return true;
    }
    if (auto* s = std::get_if<std::string*>(&o.target)) {
        **s = text;
        return true;
    }
    if (auto* hp = std::get_if<HostPort*>(&o.target)) {
        auto parsed = parseHostPort(text);
        if (!parsed) return false;
        **hp = *parsed;
        return true;
    }
    return false;
}

}  // namespace

void badOptions(const char* tool, std::span<const Option> table, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    printUsage(stderr, tool, table);
    std::exit(2);
}

void parseOptions(const char* tool, int argc, char** argv, std::span<const Option> table) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            printUsage(stdout, tool, table);
            std::exit(0);
        }
        const Option* found = nullptr;
        if (std::strncmp(arg, "--", 2) == 0) {
            for (const Option& o : table) {
                if (std::strcmp(arg + 2, o.name) == 0) found = &o;
            }
        }
        // badOptions does not return, so found is non-null from here on.
        if (found == nullptr) badOptions(tool, table, std::string("unknown argument ") + arg);
        if (auto* flag = std::get_if<bool*>(&found->target)) {
            **flag = true;
            continue;
        }
        if (i + 1 >= argc) badOptions(tool, table, std::string(arg) + " needs a value");
        // The next argument is taken whatever it looks like, so "--rate -5" reads -5 as the value;
        // ++i also keeps the loop from seeing it as an option.
        if (!assign(*found, argv[++i]))
            badOptions(tool, table, std::string("bad value for ") + arg + ": " + argv[i]);
    }
}

}  // namespace ostrel::tools
