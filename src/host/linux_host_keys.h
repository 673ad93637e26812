// Keys on a real Linux host, from standard input.
//
// On a terminal: raw single keys without echo (the terminal is restored when
// this object goes, and at process exit); an escape sequence is one key,
// KEY_EXTENDED; a lone Esc is Esc. From a pipe or a file: one byte a key.
//
// A break request (SIGINT, SIGTERM, SIGQUIT, and every other signal whose
// default ends the process: SIGUSR1, SIGALRM, ...) is a key Esc that stays:
// every later key test sees it, so every wait ends through the fatal path and
// the drive is released. At the end of the input readKey answers
// KEY_END_OF_INPUT; a wait that only polls (keyPressed) with the input ended is
// given an Esc once it has gone on for endOfInputPatienceMs without the run
// doing anything else, so it cannot spin for ever, unless the wait must run
// to its end (setWaitRunsToEnd). After a hang-up (SIGHUP) the input has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace veldrune::host {

class HostKeys {
public:
    struct Options {
        int fd = 0;
        uint64_t endOfInputPatienceMs = 30'000;
        uint64_t sequenceGapMs = 40;  // how long the rest of an escape sequence may take
    };
    // report takes one-line notes; before a blocking read, beforeWait runs
    // (the console shows its prompt).
    HostKeys(Options options, std::function<void(const std::string&)> report, std::function<void()> beforeWait);
    ~HostKeys();
    HostKeys(const HostKeys&) = delete;
    HostKeys& operator=(const HostKeys&) = delete;

    bool keyPressed();
    int readKey();

    // The run did something else than poll for keys (a port access with data).
    void noteActivity() { ++activity_; }
    // While on, the end of the input never turns into an Esc.
    void setWaitRunsToEnd(bool on) { runsToEnd_ = on; }

    bool isTerminal() const { return terminal_; }

    // Installs the handlers that turn the break signals into a break request.
    static void catchBreakSignals();
    static bool breakRequested();

private:
    // Reads what is there without waiting (or up to waitMs); false at end of input.
    void fill(int waitMs);
    // Takes a key from the bytes read, if one is complete.
    bool takeKey(int& key);
    bool endOfInputWaitTooLong();

    Options options_;
    std::function<void(const std::string&)> report_;
    std::function<void()> beforeWait_;
    bool terminal_ = false;
    std::string bytes_;
    bool ended_ = false;
    bool giveEscForEnd_ = false;
    bool endReported_ = false;
    bool runsToEnd_ = false;
    // The end-of-input rule: polls that follow each other with little else between.
    uint64_t activity_ = 0;
    uint64_t activityAtLastPoll_ = 0;
    uint64_t lastPollNs_ = 0;
    uint64_t pollStreakStartNs_ = 0;
};

// Monotonic time in nanoseconds.
uint64_t monotonicNs();

}  // namespace veldrune::host
