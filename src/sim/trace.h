// A record of every port access of the simulated PC, in order: the time it
// began, its direction and width, the port and the value moved. Kept in memory
// for tests (up to a limit) and optionally written to a text file, one line per
// access, in the port-line format of the run trace (platform/trace_lines.h):
//
//     <seconds>.<microseconds> <in|out|inw|outw> <port, hex> <value, hex>
//     0.001234 out 1f6 a0
//
// Ports and values are lower-case hex without prefix or padding. The file also
// gets a line each time maskable interrupts go off or on again:
//
//     <seconds>.<microseconds> cli
//     <seconds>.<microseconds> sti
//
// In memory, each access instead carries whether interrupts were off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/trace_lines.h"

namespace veldrune::sim {

struct TraceEntry {
    uint64_t timeNs = 0;
    uint16_t port = 0;
    uint16_t value = 0;
    bool out = false;   // write (out) or read (in)
    bool word = false;  // 16-bit or 8-bit access
    bool interruptsOff = false;  // made while maskable interrupts were disabled (not in the file)

    bool operator==(const TraceEntry&) const = default;
};

// The line of the trace file for one access (without the line end).
std::string formatTraceEntry(const TraceEntry& entry);

class Trace {
public:
    Trace() = default;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Called on every port access of the simulated PC: when nothing keeps the
    // access (memory full or off, no file) it is only counted.
    void record(uint64_t timeNs, bool out, bool word, uint16_t port, uint16_t value,
                bool interruptsOff = false) {
        if (!keeping_) {
            ++dropped_;
            return;
        }
        keep(timeNs, out, word, port, value, interruptsOff);
    }

    // Maskable interrupts went off (enabled false) or on: a line in the file.
    void recordInterrupts(uint64_t timeNs, bool enabled);

    const std::vector<TraceEntry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    const TraceEntry& operator[](size_t i) const { return entries_[i]; }
    // Forgets the entries in memory (the file keeps its lines).
    void clear() {
        entries_.clear();
        dropped_ = 0;
        update();
    }

    // Entries beyond the limit are not kept in memory (they still go to the file).
    void setLimit(size_t limit) {
        limit_ = limit;
        update();
    }
    size_t limit() const { return limit_; }
    uint64_t dropped() const { return dropped_; }

    // Starts writing every further access to the file (replacing its content).
    // Returns false when it cannot be opened.
    bool toFile(const std::filesystem::path& path);
    void flush() { file_.flush(); }

    // The entries in memory as trace-file lines, each ending in "\n".
    std::string text() const;

private:
    void keep(uint64_t timeNs, bool out, bool word, uint16_t port, uint16_t value, bool interruptsOff);
    void writeLine(const TraceEntry& entry);
    // Whether a further access goes to memory or to the file.
    void update() { keeping_ = entries_.size() < limit_ || file_.isOpen(); }

    std::vector<TraceEntry> entries_;
    size_t limit_ = 1'000'000;
    uint64_t dropped_ = 0;
    platform::TraceFile file_;
    bool keeping_ = true;
};

}  // namespace veldrune::sim
