/*
 * Switches the terminal on standard input to unbuffered input without echo, hands out its bytes as
 * keys and puts the old settings back afterwards. The saved settings and the flag beside them are
 * shared by the key source, the exit hook and the signal handler, so whichever comes first can
 * restore the terminal. The settings must be saved before the flag is set, because the flag is
 * what tells the others that they are valid.
 */
#include "sim/host_keys.h"

#include "host/linux_host_keys.h"
#include "platform/platform.h"
#include "host/process_signals.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace veldrune::sim {

namespace {

struct termios savedSettings;
bool settingsChanged = false;
bool exitHookInstalled = false;

// Clearing the flag makes a second call do nothing, so the destructor and the exit hook can both
// run, and it lets the terminal be opened again.
void restoreTerminal() {
    if (settingsChanged) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
        settingsChanged = false;
        host::forgetTerminal();
    }
}

// A signal that ends the process (Ctrl-C) must not leave the terminal without echo.
void restoreAndRaise(int signal) {
    if (settingsChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
    // The default action must be back before the raise, or the signal would come to this handler
    // again instead of ending the process.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class HostTerminal : public KeySource {
public:
    ~HostTerminal() override { restoreTerminal(); }

    bool poll() override {
        if (haveKey_) return true;
        unsigned char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            key_ = c;
            haveKey_ = true;
        }
        return haveKey_;
    }

    int take() override {
        while (!haveKey_) {
            struct pollfd fd{STDIN_FILENO, POLLIN, 0};
            // Reads return at once in this mode, so the wait has to happen here; without it the
            // loop would spin.
            int r = ::poll(&fd, 1, -1);
            if (r < 0 && errno != EINTR) return -1;
            // An interrupted wait counts as Esc only if a break was requested; after other signals
            // the loop goes on waiting.
            if (r < 0 && host::HostKeys::breakRequested()) return platform::KEY_ESC;
            if (r > 0 && (fd.revents & (POLLERR | POLLNVAL))) return -1;
            unsigned char c = 0;
            ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n == 1) {
                key_ = c;
                haveKey_ = true;
            } else if (r > 0 && (fd.revents & POLLHUP)) {
                return -1;
            } else if (n == 0 && r > 0) {
                // Readable yet nothing read: end of input on a raw terminal.
                return -1;
            }
        }
        haveKey_ = false;
        return key_;
    }

private:
    bool haveKey_ = false;
    int key_ = 0;
};

}  // namespace

std::unique_ptr<KeySource> openHostTerminal() {
    if (!::isatty(STDIN_FILENO)) return nullptr;
    if (settingsChanged) return nullptr;  // one terminal owner at a time
    if (::tcgetattr(STDIN_FILENO, &savedSettings) != 0) return nullptr;
    struct termios raw = savedSettings;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With VMIN and VTIME both 0, a read without input returns 0 immediately, which poll() relies
    // on.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return nullptr;
    settingsChanged = true;
    host::rememberTerminal(STDIN_FILENO, savedSettings, raw);
    if (!exitHookInstalled) {
        std::atexit(restoreTerminal);
        for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
            // A signal that was ignored when the process started stays ignored.
            if (std::signal(signal, restoreAndRaise) == SIG_IGN) std::signal(signal, SIG_IGN);
        }
        exitHookInstalled = true;
    }
    return std::make_unique<HostTerminal>();
}

}  // namespace veldrune::sim
