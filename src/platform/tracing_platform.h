// A platform that writes the run trace (platform/trace_lines.h) of another:
// every port access, PCI lookup and configuration read, delay and interrupt
// change is passed on to the inner platform and written to the trace file.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/trace_lines.h"

namespace veldrune::platform {

class TracingPlatform : public Platform {
public:
    // now gives the time of an event in nanoseconds since the start of the run.
    TracingPlatform(Platform& inner, std::function<uint64_t()> now) : inner_(inner), now_(std::move(now)) {}

    // Starts the trace file (its content replaced); false when it cannot be opened.
    bool open(const std::string& path) { return file_.open(path); }
    void flush() { file_.flush(); }
    // Ends the trace file; false when it could not be written whole.
    bool close() { return file_.close(); }
    // Why the trace file could not be opened or written.
    const std::string& error() const { return file_.error(); }

    uint8_t portReadByte(uint16_t port) override;
    void portWriteByte(uint16_t port, uint8_t value) override;
    uint16_t portReadWord(uint16_t port) override;
    void portWriteWord(uint16_t port, uint16_t value) override;
    bool openChannel(uint16_t base) override { return inner_.openChannel(base); }
    void disableInterrupts() override;
    void enableInterrupts() override;
    void delayMs(uint16_t milliseconds) override;
    bool keyPressed() override { return inner_.keyPressed(); }
    void waitRunsToEnd(bool on) override { inner_.waitRunsToEnd(on); }
    void holdStops(bool on) override { inner_.holdStops(on); }
    bool keysFromTerminal() override { return inner_.keysFromTerminal(); }
    int readKey() override;
    bool findPciDevice(uint16_t vendorId, uint16_t deviceId, uint16_t index, PciAddress& found) override;
    bool readConfigWord(const PciAddress& where, uint8_t offset, uint16_t& value) override;
    void consoleWrite(std::string_view text) override { inner_.consoleWrite(text); }
    CursorPosition getCursor() override { return inner_.getCursor(); }
    void setCursor(const CursorPosition& position) override { inner_.setCursor(position); }
    bool consoleRedrawsInPlace() override { return inner_.consoleRedrawsInPlace(); }
    int64_t calendarTime() override { return inner_.calendarTime(); }
    std::tm localTime(int64_t seconds) override { return inner_.localTime(seconds); }
    uint64_t elapsedMs() override { return inner_.elapsedMs(); }
    std::vector<KernelDrive> kernelOpticalDrives() override { return inner_.kernelOpticalDrives(); }

private:
    void port(uint64_t at, bool isOut, bool word, uint16_t port, uint16_t value);

    Platform& inner_;
    std::function<uint64_t()> now_;
    TraceFile file_;
};

}  // namespace veldrune::platform
