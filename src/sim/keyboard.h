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
    void clear() {
        keys_.clear();
        updateDue();
    }

    // 0 turns the watchdog off.
    void setWatchdogMs(uint64_t ms) {
        watchdogMs_ = ms;
        updateDue();
    }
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

    // A busy wait asks on every pass: each test is one comparison with a time
    // worked out when the keys or the watchdog change.
    bool scriptedDue() const { return clock_.now() >= nextKeyNs_; }
    bool watchdogDue() const { return clock_.now() >= watchdogNs_; }
    void updateDue();
    bool pollHost();

    Clock& clock_;
    std::deque<Key> keys_;
    uint64_t watchdogMs_ = 600'000;
    static constexpr uint64_t NEVER = UINT64_MAX;
    uint64_t nextKeyNs_ = NEVER;  // the first scripted key's time; NEVER when none is left
    uint64_t watchdogNs_ = 600'000 * NS_PER_MS;  // when the watchdog answers Esc; NEVER when it cannot
    std::unique_ptr<KeySource> host_;
    uint64_t lastHostPollNs_ = 0;
    unsigned hostPollSkips_ = 0;
};

}  // namespace veldrune::sim
