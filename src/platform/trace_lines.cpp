/*
 * Builds the text of trace lines and writes them to a file. Each format function passes through
 * formatLine, which puts the time in front and keeps snprintf's way of counting. TraceFile takes
 * the finished lines and holds on to the first error: later writes and flushes do nothing, and
 * close() then abandons the file instead of committing it.
 */
#include "platform/trace_lines.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "platform/pci_address.h"

namespace veldrune::platform {

namespace {

// "<seconds>.<microseconds> " in front of every line.
int formatTime(char* out, size_t size, uint64_t timeNs) {
    // Cuts to whole microseconds without rounding: 1234567890 ns becomes "1.234567 ".
    return std::snprintf(out, size, "%" PRIu64 ".%06" PRIu64 " ", timeNs / 1000000000u,
                         (timeNs / 1000u) % 1000000u);
}

// Time, then the rest from the caller's snprintf; the total length as snprintf gives it.
template <typename... Args>
int formatLine(char* out, size_t size, uint64_t timeNs, const char* format, Args... args) {
    int head = formatTime(out, size, timeNs);
    if (head < 0) return head;
    // If the time alone overfills out, no room is left: the second snprintf then stores nothing
    // but still returns its length, so the sum stays the full untruncated one.
    size_t used = static_cast<size_t>(head) < size ? static_cast<size_t>(head) : size;
    int tail = std::snprintf(out + used, size - used, format, args...);
    return tail < 0 ? tail : head + tail;
}

}  // namespace

int formatPortLine(char* out, size_t size, uint64_t timeNs, bool isOut, bool word, uint16_t port, uint16_t value) {
    const char* what = isOut ? (word ? "outw" : "out") : (word ? "inw" : "in");
    return formatLine(out, size, timeNs, "%s %x %x", what, static_cast<unsigned>(port),
                      static_cast<unsigned>(value));
}

int formatPciFindLine(char* out, size_t size, uint64_t timeNs, uint16_t vendorId, uint16_t deviceId,
                      uint16_t index, const PciAddress* found) {
    const std::string where = found != nullptr ? pciAddressText(*found) : "none";
    return formatLine(out, size, timeNs, "pci find %x:%x %u %s", static_cast<unsigned>(vendorId),
                      static_cast<unsigned>(deviceId), static_cast<unsigned>(index), where.c_str());
}

int formatPciReadLine(char* out, size_t size, uint64_t timeNs, const PciAddress& where, uint8_t offset,
                      const uint16_t* value) {
    char result[8] = "fail";
    if (value != nullptr) std::snprintf(result, sizeof result, "%x", static_cast<unsigned>(*value));
    return formatLine(out, size, timeNs, "pci read %s %x %s", pciAddressText(where).c_str(),
                      static_cast<unsigned>(offset), result);
}

int formatDelayLine(char* out, size_t size, uint64_t timeNs, uint16_t milliseconds) {
    return formatLine(out, size, timeNs, "delay %u", static_cast<unsigned>(milliseconds));
}

int formatInterruptLine(char* out, size_t size, uint64_t timeNs, bool enabled) {
    return formatLine(out, size, timeNs, "%s", enabled ? "sti" : "cli");
}

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string& path) {
    // Finishes a trace still open from before; its error is then cleared so that it cannot silence
    // the new one.
    close();
    error_.clear();
    if (!file_.open(path, FileUse::Output, &error_) || !file_.placeNow(&error_)) return false;
    open_ = true;
    return true;
}

void TraceFile::writeLine(const char* line, int n) {
    // n is negative when formatting failed. It must not exceed the text really held in line,
    // though a format function returns more than that when its buffer was too small.
    if (!open_ || n <= 0) return;
    // After the first failure nothing more is tried: a full disk stays full.
    if (!error_.empty()) return;
    if (!file_.write(line, static_cast<size_t>(n)) || !file_.write("\n", 1)) error_ = file_.failure();
}

void TraceFile::flush() {
    if (!open_ || !error_.empty()) return;
    if (!file_.flush()) error_ = file_.failure();
}

// May be called again: once closed, it only repeats the stored outcome, which also makes the
// destructor's call harmless after an explicit one.
bool TraceFile::close() {
    if (!open_) return error_.empty();
    open_ = false;
    if (!error_.empty()) {
        file_.abandon();
        return false;
    }
    std::string err;
    if (!file_.commit(&err)) error_ = err;
    return error_.empty();
}

}  // namespace veldrune::platform
