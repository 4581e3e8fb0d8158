#pragma once
// Command-line options of the tools, declared as a table: each --name writes
// its value into a field of the tool's options, and the usage text is made
// from the same table.
//
//   Options o;
//   const ostrel::tools::Option table[] = {
//       {"server", &o.server, "HOST:PORT", "server address (required)"},
//       {"rate", &o.rate, "R", "datagrams per second (default 280)"},
//       {"json", &o.json, "", "print only a one-line JSON summary"},
//   };
//   ostrel::tools::parseOptions("ostrel-x", argc, argv, table);
//
// A bool option takes no value and sets its field; every other option takes
// one. --help prints the usage and exits 0; an unknown option, a value that
// does not read as its type or a stray argument prints it and exits 2.
#include <span>
#include <string>
#include <variant>

#include "tools/support/cli.h"

namespace ostrel::tools {

struct Option {
    const char* name;
    std::variant<int*, double*, std::string*, bool*, HostPort*> target;
    const char* value;  // the value's name in the usage text; "" for a bool
    const char* help;
};

void parseOptions(const char* tool, int argc, char** argv, std::span<const Option> table);

// Prints "tool: message" and the usage, then exits 2: for the checks a tool
// makes of the values it was given.
[[noreturn]] void badOptions(const char* tool, std::span<const Option> table, const std::string& message);

}  // namespace ostrel::tools
