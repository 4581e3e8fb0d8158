#pragma once
// Raw mode for the terminal on standard input: no line buffering, no echo by
// the driver, no signals from control keys, no output processing. The
// settings from before are kept process-wide and put back on every way out:
// by the console before the shutdown, by the shutdown itself (a signal), at
// exit(), and from the handlers of fatal signals (a crash), which then let
// the signal take its usual course.
#include "common/result.h"

namespace ostrel::console {

// Puts the terminal on `fd` into raw mode, remembering its settings. Fails
// when fd is not a terminal (a pipe, /dev/null, a service manager's socket),
// or when the process runs in the terminal's background.
Status enableRawMode(int fd);

// Puts the remembered settings back; does nothing when raw mode is not set.
// Async-signal-safe.
void restoreTerminal();

// True while raw mode is set.
bool rawModeActive();

}  // namespace ostrel::console
