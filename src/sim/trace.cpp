/*
 * Turns port accesses into text lines and shares them out between memory and the file. record()
 * calls keep() only while keeping_ is set, so whatever changes the entry count, the limit or the
 * file must call update() afterwards.
 */
#include "sim/trace.h"

#include "platform/trace_lines.h"

namespace veldrune::sim {

namespace {

int formatInto(char* out, size_t size, const TraceEntry& e) {
    return platform::formatPortLine(out, size, e.timeNs, e.out, e.word, e.port, e.value);
}

}  // namespace

std::string formatTraceEntry(const TraceEntry& entry) {
    char line[64];
    int n = formatInto(line, sizeof line, entry);
    return std::string(line, n > 0 ? static_cast<size_t>(n) : 0);
}

bool Trace::toFile(const std::filesystem::path& path) {
    const bool opened = file_.open(path.string());
    // With memory already full, keeping_ is false, and without this call record() would never
    // reach the newly opened file.
    update();
    return opened;
}

void Trace::keep(uint64_t timeNs, bool out, bool word, uint16_t port, uint16_t value, bool interruptsOff) {
    const TraceEntry entry{timeNs, port, value, out, word, interruptsOff};
    if (entries_.size() < limit_) {
        entries_.push_back(entry);
        // With a limit of 2 and no file, the second entry clears keeping_, and record() only
        // counts the third.
        if (entries_.size() >= limit_) update();
    } else {
        ++dropped_;
    }
    if (file_.isOpen()) writeLine(entry);
}

void Trace::writeLine(const TraceEntry& entry) {
    char line[64];
    int n = formatInto(line, sizeof line, entry);
    // A line that does not fit the buffer is left out of the file.
    if (n > 0 && static_cast<size_t>(n) < sizeof line) file_.writeLine(line, n);
}

void Trace::recordInterrupts(uint64_t timeNs, bool enabled) {
    if (!file_.isOpen()) return;
    char line[64];
    const int n = platform::formatInterruptLine(line, sizeof line, timeNs, enabled);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) file_.writeLine(line, n);
}

std::string Trace::text() const {
    std::string all;
    all.reserve(entries_.size() * 24);
    for (const TraceEntry& e : entries_) {
        all += formatTraceEntry(e);
        all += '\n';
    }
    return all;
}

}  // namespace veldrune::sim
