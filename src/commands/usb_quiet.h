// The USB step around the long interrupts-off stretches: three known UHCI
// host controllers are looked up before interrupts go off, and their
// interrupt-enable registers are written 0 after interrupts are on again.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace veldrune::commands {

struct UsbController {
    uint16_t vendorId;
    uint16_t deviceId;
    uint32_t ioBase;  // 0 until found
};

// The table of the run: Intel 82801DB UHCI controllers.
struct UsbControllers {
    std::array<UsbController, 3> rows{{{0x8086, 0x24C2, 0}, {0x8086, 0x24C4, 0}, {0x8086, 0x24C7, 0}}};
};

// Fills the I/O bases of the controllers present. Runs with interrupts enabled.
void findUsbControllers(platform::Platform& io, UsbControllers& usb);
// Writes the word 0 to base + 4 of every controller found.
void quietUsbControllers(platform::Platform& io, const UsbControllers& usb);

// The quiet stretch: the USB controllers looked up and interrupts off from
// construction; interrupts on and the USB controllers quieted at end() or,
// whichever way the command is left (a fatal error, a break), when the scope
// ends. An inactive stretch (a transport that needs none) does nothing.
class QuietStretch {
public:
    QuietStretch(platform::Platform& io, UsbControllers& usb, bool active = true);
    ~QuietStretch();
    QuietStretch(const QuietStretch&) = delete;
    QuietStretch& operator=(const QuietStretch&) = delete;
    void end();

private:
    platform::Platform& io_;
    const UsbControllers& usb_;
    bool on_;
};

}  // namespace veldrune::commands
