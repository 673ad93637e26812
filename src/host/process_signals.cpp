#include "host/process_signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace veldrune::host {

namespace {

volatile std::sig_atomic_t hangUp = 0;
volatile std::sig_atomic_t outputGone = 0;

// Read by the crash handler: set before terminalFd is.
struct termios crashTerminal;
volatile std::sig_atomic_t terminalFd = -1;

void onHangUp(int) { hangUp = 1; }

void onCrash(int signal) {
    const int fd = terminalFd;
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &crashTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void handleProcessSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onHangUp;
    struct sigaction old{};
    // Left ignored when the shell asked for that (nohup).
    if (::sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = onCrash;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &action, nullptr);
}

bool consoleGone() { return outputGone != 0; }
bool hangUpSeen() { return hangUp != 0; }

namespace {

// A failed write because the reader went away marks the console gone.
void noteOutputFailure() {
    if (errno == EPIPE || errno == EIO || errno == ENXIO) outputGone = 1;
    std::clearerr(stdout);
}

}  // namespace

void writeStandardOutput(std::string_view text, bool flush) {
    if (consoleGone() || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || (flush && std::fflush(stdout) != 0))
        noteOutputFailure();
}

void flushStandardOutput() {
    if (consoleGone()) return;
    if (std::fflush(stdout) != 0) noteOutputFailure();
}

void rememberTerminal(int fd, const struct termios& settings) {
    crashTerminal = settings;
    terminalFd = fd;
}

void forgetTerminal() { terminalFd = -1; }

}  // namespace veldrune::host
