// Entering and leaving the controller's debug mode, and the status waits
// that every access in that mode goes through.
#include "base/error_code.h"
#include "link/link.h"
#include "platform/console.h"

namespace veldrune::link {

namespace {

constexpr uint8_t DEBUG_PATTERN = 0x70;

bool looksInDebugMode(uint8_t status) { return (status & DEBUG_PATTERN) == DEBUG_PATTERN; }

// Takes a waiting key; true when it was Esc.
bool escPressed(Link& link) {
    if (!link.io.keyPressed()) return false;
    return link.io.readKey() == platform::KEY_ESC;
}

}  // namespace

DebugEntry enterDebugMode(Link& link, uint8_t key) {
    link.out(REG_DEVICE, link.deviceSelect);
    if (looksInDebugMode(link.in(REG_STATUS))) {
        // Left in the mode by an earlier run: let it go and look again.
        releaseDrive(link, 0);
        if (looksInDebugMode(link.in(REG_STATUS))) return DebugEntry::StillInDebugMode;
    }
    link.out(REG_DATA_BYTE, key);
    link.out(REG_COMMAND, CMD_ENTER_DEBUG);
    if (key != DSP_KEY) return DebugEntry::Entered;

    link.io.delayMs(100);
    if (link.in(REG_STATUS) == STATUS_READY) {
        link.readyStatus = STATUS_READY;
        return DebugEntry::Entered;
    }
    if (link.in(REG_STATUS) == STATUS_READY_DSP) {
        link.readyStatus = STATUS_READY_DSP;
        return DebugEntry::Entered;
    }
    return DebugEntry::NoDspAnswer;
}

bool packetDeviceOrDebugMode(Link& link) {
    constexpr uint8_t SIGNATURE_LOW = 0x14;
    constexpr uint8_t SIGNATURE_HIGH = 0xEB;
    constexpr uint8_t CMD_DEVICE_RESET = 0x08;
    constexpr uint8_t STATUS_BSY = 0x80;
    constexpr uint8_t STATUS_ERR = 0x01;
    constexpr uint8_t ERROR_ABRT = 0x04;
    constexpr int RESET_WAIT_MS = 2000;
    auto signature = [&] { return link.in(REG_ADDRESS_LOW) == SIGNATURE_LOW && link.in(REG_ADDRESS_HIGH) == SIGNATURE_HIGH; };

    link.out(REG_DEVICE, link.deviceSelect);
    const uint8_t status = link.in(REG_STATUS);
    // A channel with nothing on it floats (7Fh or FFh on every register):
    // that status is no controller in debug mode unless the device register
    // holds what was written to it.
    if ((status == 0x7F || status == 0xFF) && link.in(REG_DEVICE) != link.deviceSelect) return false;
    if (looksInDebugMode(status)) return true;
    if (signature()) return true;
    link.out(REG_COMMAND, CMD_DEVICE_RESET);
    uint8_t after = link.in(REG_STATUS);
    for (int waited = 0; (after & STATUS_BSY) != 0 && waited < RESET_WAIT_MS; ++waited) {
        link.io.delayMs(1);
        after = link.in(REG_STATUS);
    }
    if ((after & STATUS_BSY) != 0) return false;
    if ((after & STATUS_ERR) != 0 && (link.in(REG_FEATURES) & ERROR_ABRT) != 0) return false;
    return signature();
}

void waitStatus(Link& link, uint8_t expected) {
    // A controller that never answers holds the run here: after a few
    // seconds one line says how to stop it (the clock is looked at only now
    // and then, never at each poll).
    constexpr uint32_t POLLS_PER_LOOK = 4096;
    constexpr int64_t HINT_AFTER_S = 3;
    const int64_t start = link.io.calendarTime();
    bool hinted = false;
    for (uint32_t polls = 1;; ++polls) {
        if (link.in(REG_STATUS) == expected) return;
        if (escPressed(link)) {
            uint8_t status = link.in(REG_STATUS);
            platform::print(link.io, "Status = %02x, should be %02x", status, expected);
            base::fatalError(base::ERR_USER_BREAK);
        }
        if (!hinted && polls % POLLS_PER_LOOK == 0 && link.io.calendarTime() - start >= HINT_AFTER_S) {
            platform::print(link.io, "The drive does not answer (waiting for status %02x): Esc stops the run\n", expected);
            hinted = true;
        }
        link.out(REG_DEVICE, link.deviceSelect);
    }
}

void waitControlClear(Link& link, uint8_t mask) {
    for (;;) {
        uint8_t control = link.in(REG_CONTROL);
        if ((control & mask) == 0) return;
        // Busy bits that never clear would hold the run for ever: Esc ends the
        // wait as it ends the status waits.
        if (escPressed(link)) {
            platform::print(link.io, "Control = %02x, busy bits %02x", control, mask);
            base::fatalError(base::ERR_USER_BREAK);
        }
        link.out(REG_DEVICE, link.deviceSelect);
    }
}

bool waitStatusBits(Link& link, uint8_t mask, bool set, uint16_t limitMs) {
    // A controller normally answers within a few reads; the delays only start
    // once it is plainly slow, so that a dead one ends the wait in bounded time.
    constexpr int FAST_POLLS = 1000;
    int polls = 0;
    uint16_t waitedMs = 0;
    for (;;) {
        uint8_t status = link.in(REG_STATUS);
        if (set ? (status & mask) == mask : (status & mask) == 0) return true;
        if (escPressed(link)) {
            platform::print(link.io, "Status = %02x, bits %02x should be %s", link.in(REG_STATUS), mask,
                            set ? "set" : "clear");
            base::fatalError(base::ERR_USER_BREAK);
        }
        if (polls < FAST_POLLS) {
            ++polls;
            continue;
        }
        if (waitedMs >= limitMs) return false;
        link.io.delayMs(1);
        ++waitedMs;
    }
}

void breakOnEsc(Link& link) {
    if (escPressed(link)) base::fatalError(base::ERR_USER_BREAK);
}

void releaseDrive(Link& link, uint16_t writeAlgorithm) {
    if (writeAlgorithm != 2 && link.sataStyle == 0) {
        link.out(REG_CONTROL, 0x08);
        link.out(REG_FEATURES, 0x00);
    }
    link.out(REG_COMMAND, CMD_LEAVE_DEBUG);
}

}  // namespace veldrune::link
