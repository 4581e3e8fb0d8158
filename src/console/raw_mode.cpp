#include "console/raw_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ostrel::console {

namespace {
struct termios gSaved;
std::atomic<int> gFd{-1};  // the terminal in raw mode, -1 when none

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPrevious[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void onFatalSignal(int sig, siginfo_t* info, void*) {
    restoreTerminal();
    // Hand the signal on as it would have gone without us: the previous
    // handler (a sanitizer's report) or the default action (a core dump).
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == sig) sigaction(sig, &gPrevious[i], nullptr);
    }
    // A fault re-runs its instruction and raises the signal again on return;
    // a signal sent by someone (kill, abort's raise) is raised anew.
    if (info == nullptr || info->si_code <= 0) raise(sig);
}

void installRestorers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
            struct sigaction sa {};
            sa.sa_sigaction = onFatalSignal;
            sa.sa_flags = SA_SIGINFO;
            sigemptyset(&sa.sa_mask);
            sigaction(kFatalSignals[i], &sa, &gPrevious[i]);
        }
        std::atexit(restoreTerminal);
    });
}
}  // namespace

Status enableRawMode(int fd) {
    if (gFd.load() >= 0) return {};
    struct termios original;
    if (tcgetattr(fd, &original) != 0) return makeError(std::strerror(errno));
    // A server started in the background (`&`) would be stopped by the
    // terminal (SIGTTOU, SIGTTIN) as soon as it set modes or read keys.
    if (tcgetpgrp(fd) != getpgrp()) return makeError("not in the terminal's foreground process group");
    struct termios raw = original;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    gSaved = original;
    installRestorers();
    gFd.store(fd);
    if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
        const int e = errno;
        gFd.store(-1);
        return makeError(std::strerror(e));
    }
    return {};
}

void restoreTerminal() {
    const int fd = gFd.exchange(-1);
    if (fd >= 0) tcsetattr(fd, TCSANOW, &gSaved);
}

bool rawModeActive() { return gFd.load() >= 0; }

}  // namespace ostrel::console
