// The seam between the tool and the machine it runs on. Everything above this
// interface reaches ports, time, keys, PCI configuration space and the console
// only through it; a real Linux host and the simulated PC both implement it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune::platform {

struct PciAddress {
    uint16_t domain = 0;  // PCI segment; 0 on a machine with one
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
};

struct CursorPosition {
    int column = 0;
    int row = 0;
};

// An optical drive that the kernel has as a device (/dev/srN).
struct KernelDrive {
    std::string device;
    std::string model;  // vendor and model as the kernel read them; empty when unknown
};

constexpr int KEY_ESC = 27;
// readKey's answer when no key can ever come (the input ended, as a pipe does).
constexpr int KEY_END_OF_INPUT = -1;

class Platform {
public:
    virtual ~Platform() = default;

    // I/O ports: every call is one bus cycle, in program order, never merged.
    virtual uint8_t portReadByte(uint16_t port) = 0;
    virtual void portWriteByte(uint16_t port, uint8_t value) = 0;
    virtual uint16_t portReadWord(uint16_t port) = 0;
    virtual void portWriteWord(uint16_t port, uint16_t value) = 0;

    // The run is about to use the channel whose task file lies at base..base+7.
    // False when this machine may not or cannot reach it: the platform has then
    // said why in one line, and no port of the channel was touched.
    virtual bool openChannel(uint16_t base) {
        (void)base;
        return true;
    }

    // Maskable interrupts stay off between the two calls.
    virtual void disableInterrupts() = 0;
    virtual void enableInterrupts() = 0;

    // Returns after at least that time; works with interrupts disabled.
    virtual void delayMs(uint16_t milliseconds) = 0;

    // Keyboard: keyPressed leaves the key waiting; readKey takes one without echo,
    // waiting if none waits. Esc is 27; KEY_END_OF_INPUT when no key can come.
    virtual bool keyPressed() = 0;
    virtual int readKey() = 0;
    // Between on and off the run waits for something it must not cut short
    // (the drive copying its DRAM into its flash): keys and breaks are still
    // reported, but the end of the input never turns into an Esc.
    virtual void waitRunsToEnd(bool on) { (void)on; }
    // Between on and off the flash is being changed: a stop request (Ctrl-Z)
    // does not stop the run.
    virtual void holdStops(bool on) { (void)on; }
    // The keys come from a person at a terminal (not a pipe, a file or a script).
    virtual bool keysFromTerminal() { return false; }

    // PCI configuration access (the PCI BIOS functions of the original machine).
    // index counts devices with the same IDs, from 0. readConfigWord is false
    // when the word could not be read (value is then left as it was).
    virtual bool findPciDevice(uint16_t vendorId, uint16_t deviceId, uint16_t index,
                               PciAddress& found) = 0;
    virtual bool readConfigWord(const PciAddress& where, uint8_t offset, uint16_t& value) = 0;

    // Console.
    virtual void consoleWrite(std::string_view text) = 0;
    virtual CursorPosition getCursor() = 0;
    virtual void setCursor(const CursorPosition& position) = 0;
    // The console is a terminal that shows text redrawn in place (a pipe or a
    // file gets each line once, as it ends).
    virtual bool consoleRedrawsInPlace() { return false; }

    // Calendar time in whole seconds, and its broken-down local form.
    virtual int64_t calendarTime() = 0;
    virtual std::tm localTime(int64_t seconds) = 0;
    // Milliseconds from an arbitrary start, never going back: for rates and
    // the time left, not for delays.
    virtual uint64_t elapsedMs() { return static_cast<uint64_t>(calendarTime()) * 1000; }

    // The optical drives the kernel has as devices, for the listing; none on a
    // machine without a kernel of its own (the simulated PC).
    virtual std::vector<KernelDrive> kernelOpticalDrives() { return {}; }
};

}  // namespace veldrune::platform
