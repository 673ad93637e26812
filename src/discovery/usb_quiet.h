// The USB step around the long interrupts-off stretches: three known UHCI
// host controllers are looked up before interrupts go off, and their
// interrupt-enable registers are written 0 after interrupts are on again.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace veldrune::discovery {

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

}  // namespace veldrune::discovery
