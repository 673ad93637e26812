// Virtual time of the simulated PC, in nanoseconds from power-on. Nothing in the
// simulator sleeps: port accesses and delays move this clock forward, and every
// part that has timing of its own compares against it.
#pragma once

#include <cstdint>

namespace veldrune::sim {

class Clock {
public:
    uint64_t now() const { return nowNs_; }
    void advance(uint64_t ns) { nowNs_ += ns; }
    // Moves forward to t; never backwards.
    void advanceTo(uint64_t t) {
        if (t > nowNs_) nowNs_ = t;
    }

private:
    uint64_t nowNs_ = 0;
};

constexpr uint64_t NS_PER_US = 1000;
constexpr uint64_t NS_PER_MS = 1000 * 1000;
constexpr uint64_t NS_PER_S = 1000 * 1000 * 1000;

}  // namespace veldrune::sim
