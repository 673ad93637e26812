#include "host/linux_host_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "host/key_decoder.h"
#include "platform/platform.h"
#include "host/process_signals.h"

namespace veldrune::host {

using namespace veldrune::platform;

namespace {

volatile std::sig_atomic_t breakFlag = 0;

void onBreakSignal(int) { breakFlag = 1; }

// The terminal as it was, put back at exit should the keys object never go.
struct termios savedTerminal;
int savedTerminalFd = -1;

void restoreTerminal() {
    if (savedTerminalFd >= 0) {
        ::tcsetattr(savedTerminalFd, TCSANOW, &savedTerminal);
        savedTerminalFd = -1;
        forgetTerminal();
    }
}

// Polls tolerated between two key polls for them to count as one wait.
constexpr uint64_t ACTIVITY_IN_A_WAIT = 8;
constexpr uint64_t NS_PER_MS = 1'000'000;

}  // namespace

uint64_t monotonicNs() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

void HostKeys::catchBreakSignals() {
    struct sigaction action{};
    action.sa_handler = onBreakSignal;
    sigemptyset(&action.sa_mask);
    // SIGINT and SIGTERM always break the run through its fatal path (a shell
    // that ignores SIGINT for a background job would otherwise leave only
    // SIGKILL, which skips the release); SIGQUIT unless ignored. A hang-up is
    // no break: the terminal is gone, its input has ended, and the run goes on
    // to its end (see process_signals.h).
    // Every other signal whose default ends the process (SIGUSR1, SIGALRM,
    // ...) is a break as well, unless ignored: ended by it, the run would
    // leave the drive in the debug mode and the terminal raw.
    for (int s : {SIGINT, SIGTERM}) ::sigaction(s, &action, nullptr);
    std::vector<int> others{SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGSTKFLT};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) others.push_back(s);
    for (int s : others) {
        struct sigaction old{};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

bool HostKeys::breakRequested() { return breakFlag != 0; }

HostKeys::HostKeys(Options options, std::function<void(const std::string&)> report, std::function<void()> beforeWait)
    : options_(options), report_(std::move(report)), beforeWait_(std::move(beforeWait)) {
    struct termios settings;
    if (::isatty(options_.fd) && ::tcgetattr(options_.fd, &settings) == 0 && savedTerminalFd < 0) {
        savedTerminal = settings;
        struct termios raw = settings;
        // No line editing and no echo; Ctrl-C still raises SIGINT (a break).
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(options_.fd, TCSANOW, &raw) == 0) {
            savedTerminalFd = options_.fd;
            rememberTerminal(options_.fd, settings, raw);
            static bool hooked = false;
            if (!hooked) std::atexit(restoreTerminal);
            hooked = true;
            terminal_ = true;
        }
    }
}

HostKeys::~HostKeys() {
    if (terminal_) restoreTerminal();
}

void HostKeys::fill(int waitMs) {
    if (hangUpSeen()) ended_ = true;  // the terminal is gone
    if (ended_) return;
    struct pollfd p{options_.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, waitMs);
    if (r < 0) return;  // EINTR: a signal; the caller looks at the break flag
    if (r == 0) return;
    if (p.revents & POLLNVAL) {
        ended_ = true;
        return;
    }
    // One byte at a time from a pipe: the rest stays for whoever reads next.
    char buffer[32];
    const size_t want = terminal_ ? sizeof buffer : 1;
    const ssize_t n = ::read(options_.fd, buffer, want);
    if (n > 0) {
        bytes_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (p.revents & (POLLHUP | POLLERR))) {
        if (n == 0 || errno != EINTR) ended_ = true;
    }
}

bool HostKeys::takeKey(int& key) {
    if (bytes_.empty()) return false;
    if (!terminal_) {
        key = static_cast<unsigned char>(bytes_[0]);
        bytes_.erase(0, 1);
        return true;
    }
    size_t used = decodeTerminalKey(bytes_, !ended_, key);
    if (used == 0) {
        // The start of an escape sequence: the rest follows at once, or it was a lone Esc.
        const uint64_t until = monotonicNs() + options_.sequenceGapMs * NS_PER_MS;
        for (uint64_t now = monotonicNs(); used == 0 && now < until && !ended_; now = monotonicNs()) {
            fill(static_cast<int>((until - now + NS_PER_MS - 1) / NS_PER_MS));
            used = decodeTerminalKey(bytes_, true, key);
        }
        if (used == 0) used = decodeTerminalKey(bytes_, false, key);
    }
    bytes_.erase(0, used);
    return used > 0;
}

bool HostKeys::endOfInputWaitTooLong() {
    const uint64_t now = monotonicNs();
    const bool sameWait = activity_ - activityAtLastPoll_ <= ACTIVITY_IN_A_WAIT && now - lastPollNs_ < 1000 * NS_PER_MS;
    if (!sameWait) pollStreakStartNs_ = now;
    activityAtLastPoll_ = activity_;
    lastPollNs_ = now;
    if (now - pollStreakStartNs_ < options_.endOfInputPatienceMs * NS_PER_MS) return false;
    report_("the input has ended and the wait has gone on for " +
            std::to_string(options_.endOfInputPatienceMs / 1000) + " s: it is ended as with Esc");
    return true;
}

bool HostKeys::keyPressed() {
    if (breakRequested() || giveEscForEnd_) return true;
    if (bytes_.empty()) fill(0);
    if (!bytes_.empty()) return true;
    if (ended_ && !runsToEnd_ && endOfInputWaitTooLong()) {
        giveEscForEnd_ = true;
        return true;
    }
    return false;
}

int HostKeys::readKey() {
    for (;;) {
        if (breakRequested()) return KEY_ESC;
        if (giveEscForEnd_) {
            giveEscForEnd_ = false;
            return KEY_ESC;
        }
        int key = 0;
        if (bytes_.empty()) fill(0);
        if (takeKey(key)) return key;
        if (ended_) {
            if (!endReported_) report_("the input has ended while a key was awaited");
            endReported_ = true;
            return KEY_END_OF_INPUT;
        }
        if (beforeWait_) beforeWait_();
        fill(200);  // woken by a key or a signal; the break flag is looked at each time
    }
}

}  // namespace veldrune::host
