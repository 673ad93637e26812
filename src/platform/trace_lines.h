// The lines of the run trace (VELDRUNE_TRACE), one format for the simulated PC
// and the real host. Every line starts with the time since the start of the
// run, then the kind of event:
//
//     <seconds>.<microseconds> <in|out|inw|outw> <port> <value>
//     <seconds>.<microseconds> pci find <vendor>:<device> <index> <address|none>
//     <seconds>.<microseconds> pci read <address> <offset> <value|fail>
//     <seconds>.<microseconds> delay <milliseconds>
//     <seconds>.<microseconds> <cli|sti>      maskable interrupts go off, come on
//
// Ports, values, IDs and offsets are lower-case hex without prefix or padding;
// the index and the milliseconds are decimal; a PCI address is written
// dddd:bb:dd.f as Linux names devices.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"

namespace veldrune::platform {

// Each writes the line without its end into out (at most size bytes with the
// terminating zero) and returns its length, as snprintf does.
int formatPortLine(char* out, size_t size, uint64_t timeNs, bool isOut, bool word, uint16_t port, uint16_t value);
int formatPciFindLine(char* out, size_t size, uint64_t timeNs, uint16_t vendorId, uint16_t deviceId,
                      uint16_t index, const PciAddress* found);
int formatPciReadLine(char* out, size_t size, uint64_t timeNs, const PciAddress& where, uint8_t offset,
                      const uint16_t* value);
int formatDelayLine(char* out, size_t size, uint64_t timeNs, uint16_t milliseconds);
int formatInterruptLine(char* out, size_t size, uint64_t timeNs, bool enabled);

// A trace file written through a large buffer; lines are handed over complete.
class TraceFile {
public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // A new file that replaces the one of that name at once and grows while
    // the run goes (a link of another user is never followed:
    // platform/files.h); false when it cannot be made (error() then says why).
    bool open(const std::string& path);
    bool isOpen() const { return open_; }
    // One line of length n (from a format function above), line end added.
    void writeLine(const char* line, int n);
    void flush();
    // Writes what is buffered and closes the file; false when any line could
    // not be written (a full disk, /dev/full), with the system's reason in error().
    bool close();
    const std::string& error() const { return error_; }

private:
    OutputFile file_;
    bool open_ = false;
    std::string error_;
};

}  // namespace veldrune::platform
