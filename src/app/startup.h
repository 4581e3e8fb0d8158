#pragma once

namespace ostrel {

// Runs the server process in its start-up order; returns only on a fatal
// start-up error (with the exit status), otherwise the process ends through
// the shutdown sequence.
int runServerProcess(int argc, char** argv);

}  // namespace ostrel
