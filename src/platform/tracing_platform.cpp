/*
 * Passes each call on to the inner platform and records it as one line, built in a stack buffer,
 * cut by clamp and handed to file_. Calls that return a result run the inner call first, because
 * the line holds that result. Port writes, interrupt disabling and delays are recorded before they
 * are passed on, enabling after. readKey records no line and flushes the file instead.
 */
#include "platform/tracing_platform.h"

namespace veldrune::platform {

namespace {

// Bounds what a formatter's result may claim: 120 becomes 95, a negative result becomes 0.
constexpr size_t LINE = 96;

// A formatted line of at most LINE - 1 characters.
int clamp(int n) { return n < 0 ? 0 : (static_cast<size_t>(n) >= LINE ? static_cast<int>(LINE - 1) : n); }

}  // namespace

void TracingPlatform::port(uint64_t at, bool isOut, bool word, uint16_t port, uint16_t value) {
    char line[LINE];
    file_.writeLine(line, clamp(formatPortLine(line, sizeof line, at, isOut, word, port, value)));
}

uint8_t TracingPlatform::portReadByte(uint16_t p) {
    // Taken before the access, which can itself move the clock, so the line shows when the read
    // began.
    const uint64_t at = now_();
    const uint8_t value = inner_.portReadByte(p);
    port(at, false, false, p, value);
    return value;
}

void TracingPlatform::portWriteByte(uint16_t p, uint8_t value) {
    port(now_(), true, false, p, value);
    inner_.portWriteByte(p, value);
}

uint16_t TracingPlatform::portReadWord(uint16_t p) {
    const uint64_t at = now_();
    const uint16_t value = inner_.portReadWord(p);
    port(at, false, true, p, value);
    return value;
}

void TracingPlatform::portWriteWord(uint16_t p, uint16_t value) {
    port(now_(), true, true, p, value);
    inner_.portWriteWord(p, value);
}

void TracingPlatform::disableInterrupts() {
    char line[LINE];
    file_.writeLine(line, clamp(formatInterruptLine(line, sizeof line, now_(), false)));
    inner_.disableInterrupts();
}

void TracingPlatform::enableInterrupts() {
    inner_.enableInterrupts();
    char line[LINE];
    file_.writeLine(line, clamp(formatInterruptLine(line, sizeof line, now_(), true)));
}

void TracingPlatform::delayMs(uint16_t milliseconds) {
    char line[LINE];
    // The line carries the start of the delay; its length shows in the time of the next event.
    file_.writeLine(line, clamp(formatDelayLine(line, sizeof line, now_(), milliseconds)));
    inner_.delayMs(milliseconds);
}

int TracingPlatform::readKey() {
    // A run that waits for a key shows everything up to the wait in the file,
    // should it be ended there by a signal or by power.
    file_.flush();
    return inner_.readKey();
}

bool TracingPlatform::findPciDevice(uint16_t vendorId, uint16_t deviceId, uint16_t index, PciAddress& found) {
    const uint64_t at = now_();
    const bool ok = inner_.findPciDevice(vendorId, deviceId, index, found);
    char line[LINE];
    // After a failed lookup the formatter gets null and writes none, so the content of found is
    // not used.
    file_.writeLine(line, clamp(formatPciFindLine(line, sizeof line, at, vendorId, deviceId, index, ok ? &found : nullptr)));
    return ok;
}

bool TracingPlatform::readConfigWord(const PciAddress& where, uint8_t offset, uint16_t& value) {
    const uint64_t at = now_();
    const bool ok = inner_.readConfigWord(where, offset, value);
    char line[LINE];
    file_.writeLine(line, clamp(formatPciReadLine(line, sizeof line, at, where, offset, ok ? &value : nullptr)));
    return ok;
}

}  // namespace veldrune::platform
