#include "sim/keyboard.h"

#include <algorithm>

#include "host/linux_host_keys.h"
#include "platform/platform.h"

namespace veldrune::sim {

namespace {
// The terminal is asked at most this often, so that a busy wait that tests for a
// key on every pass costs no system call per port access.
constexpr uint64_t HOST_POLL_INTERVAL_NS = NS_PER_MS;
constexpr unsigned HOST_POLL_EVERY_CALLS = 128;
}  // namespace

void Keyboard::schedule(uint64_t atMs, int key) {
    const uint64_t atNs = atMs > UINT64_MAX / NS_PER_MS ? UINT64_MAX : atMs * NS_PER_MS;
    auto at = std::upper_bound(keys_.begin(), keys_.end(), atNs,
                               [](uint64_t t, const Key& k) { return t < k.atNs; });
    keys_.insert(at, Key{atNs, key});
    updateDue();
}

void Keyboard::updateDue() {
    nextKeyNs_ = keys_.empty() ? NEVER : keys_.front().atNs;
    // The watchdog answers only once no scripted key is left.
    watchdogNs_ = watchdogMs_ == 0 || !keys_.empty() ? NEVER : watchdogMs_ * NS_PER_MS;
}

bool Keyboard::pollHost() {
    if (!host_) return false;
    const uint64_t now = clock_.now();
    if (now - lastHostPollNs_ < HOST_POLL_INTERVAL_NS && ++hostPollSkips_ < HOST_POLL_EVERY_CALLS)
        return false;
    lastHostPollNs_ = now;
    hostPollSkips_ = 0;
    return host_->poll();
}

bool Keyboard::keyPressed() {
    // A break signal (caught by the program that runs the machine) is an Esc that stays.
    if (host::HostKeys::breakRequested()) return true;
    if (scriptedDue()) return true;
    if (pollHost()) return true;
    return watchdogDue();
}

int Keyboard::readKey() {
    if (host::HostKeys::breakRequested()) return platform::KEY_ESC;
    if (scriptedDue()) {
        int key = keys_.front().code;
        keys_.pop_front();
        updateDue();
        return key;
    }
    if (host_ && host_->poll()) return host_->take();
    if (!keys_.empty()) {
        clock_.advanceTo(keys_.front().atNs);
        int key = keys_.front().code;
        keys_.pop_front();
        updateDue();
        return key;
    }
    if (host_ && !watchdogDue()) {
        int key = host_->take();
        if (key >= 0) return key;
        host_.reset();  // end of input: no key will ever come from there
    }
    return platform::KEY_ESC;
}

}  // namespace veldrune::sim
