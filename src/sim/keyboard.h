// The keyboard of the simulated PC: keystrokes scripted to arrive at virtual
// times, and optionally the real terminal behind them.
//
// A run can never wait forever for a key: readKey with nothing scheduled
// answers Esc (unless the real terminal is attached), and once the watchdog
// time has passed with no scripted key left, keyPressed reports an Esc too, so
// a busy wait on a controller that never gets ready ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "sim/clock.h"
#include "sim/host_keys.h"

namespace veldrune::sim {

class Keyboard {
public:
    explicit Keyboard(Clock& clock) : clock_(clock) {}

    // A key that arrives at atMs of virtual time. Keys with equal times arrive
    // in the order they were scheduled.
    void schedule(uint64_t atMs, int key);
    // Scripted keys not yet taken (due or not).
    size_t pending() const { return keys_.size(); }
    void clear() { keys_.clear(); }

    // 0 turns the watchdog off.
    void setWatchdogMs(uint64_t ms) { watchdogMs_ = ms; }
    uint64_t watchdogMs() const { return watchdogMs_; }

    void attachHost(std::unique_ptr<KeySource> source) { host_ = std::move(source); }
    bool hostAttached() const { return host_ != nullptr; }

    bool keyPressed();
    int readKey();

private:
    struct Key {
        uint64_t atNs;
        int code;
    };

    bool scriptedDue() const { return !keys_.empty() && keys_.front().atNs <= clock_.now(); }
    bool watchdogDue() const;
    bool pollHost();

    Clock& clock_;
    std::deque<Key> keys_;
    uint64_t watchdogMs_ = 600'000;
    std::unique_ptr<KeySource> host_;
    uint64_t lastHostPollNs_ = 0;
    unsigned hostPollSkips_ = 0;
};

}  // namespace veldrune::sim
