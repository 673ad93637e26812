#include "host/process_signals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace veldrune::host {

namespace {

volatile std::sig_atomic_t hangUp = 0;
// The console's stream: standard output, or the error output when standard
// output carries an image.
std::FILE* consoleStream = nullptr;
volatile std::sig_atomic_t outputGone = 0;

// Read by the crash, stop and continue handlers: set before terminalFd is.
struct termios crashTerminal;
struct termios runTerminal;
volatile std::sig_atomic_t terminalFd = -1;
volatile std::sig_atomic_t stopsHeld = 0;

void onHangUp(int) { hangUp = 1; }

// The terminal as the run uses it, again: a shell that took the terminal
// back while the process was stopped leaves it in its own mode.
void onContinue(int) {
    const int saved = errno;
    const int fd = terminalFd;
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &runTerminal);
    errno = saved;
}

void onStop(int signal) {
    const int saved = errno;
    if (stopsHeld != 0) {
        static const char notice[] =
            "\nveldrune: not stopped: the flash is being changed; Esc (or Ctrl-C) breaks the run\n";
        const ssize_t written = ::write(STDERR_FILENO, notice, sizeof notice - 1);
        (void)written;
        errno = saved;
        return;
    }
    // Stopped as the signal asks, with the terminal as the shell expects it;
    // once continued, the run's mode again.
    const int fd = terminalFd;
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &crashTerminal);
    struct sigaction original{};
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, &original);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    ::sigaction(signal, &original, nullptr);
    onContinue(SIGCONT);
    errno = saved;
}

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
    action.sa_handler = onContinue;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &action, nullptr);
    action.sa_handler = onStop;
    for (int s : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

void holdStops(bool on) { stopsHeld = on ? 1 : 0; }

bool consoleGone() { return outputGone != 0; }
bool hangUpSeen() { return hangUp != 0; }

namespace {

// A failed write because the reader went away marks the console gone.
void noteOutputFailure() {
    if (errno == EPIPE || errno == EIO || errno == ENXIO) outputGone = 1;
    std::clearerr(consoleOutput());
}

}  // namespace

std::FILE* consoleOutput() { return consoleStream != nullptr ? consoleStream : stdout; }

void consoleToErrorOutput() { consoleStream = stderr; }

bool isStandardOutput(const std::string& path) {
    struct stat named {};
    struct stat output {};
    if (::stat(path.c_str(), &named) != 0 || ::fstat(STDOUT_FILENO, &output) != 0) return false;
    return named.st_dev == output.st_dev && named.st_ino == output.st_ino;
}

void writeStandardOutput(std::string_view text, bool flush) {
    if (consoleGone() || text.empty()) return;
    std::FILE* out = consoleOutput();
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || (flush && std::fflush(out) != 0))
        noteOutputFailure();
}

void flushStandardOutput() {
    if (consoleGone()) return;
    if (std::fflush(consoleOutput()) != 0) noteOutputFailure();
}

void rememberTerminal(int fd, const struct termios& settings, const struct termios& inUse) {
    crashTerminal = settings;
    runTerminal = inUse;
    terminalFd = fd;
}

void forgetTerminal() { terminalFd = -1; }

}  // namespace veldrune::host
