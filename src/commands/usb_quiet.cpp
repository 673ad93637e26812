#include "commands/usb_quiet.h"

namespace veldrune::commands {

namespace {
constexpr uint8_t UHCI_BASE_REGISTER = 0x20;
constexpr uint32_t UHCI_INTERRUPT_ENABLE = 4;
}  // namespace

void findUsbControllers(platform::Platform& io, UsbControllers& usb) {
    for (UsbController& row : usb.rows) {
        platform::PciAddress at;
        if (!io.findPciDevice(row.vendorId, row.deviceId, 0, at)) continue;
        uint16_t base = 0;
        if (!io.readConfigWord(at, UHCI_BASE_REGISTER, base)) continue;
        const uint32_t ioBase = base & 0xFFFEu;
        // A base whose interrupt-enable register lies past the last port (a
        // word of all ones: nothing answered) would have the write wrap round
        // to the lowest ports: it is not taken.
        if (ioBase + UHCI_INTERRUPT_ENABLE > 0xFFFFu) continue;
        row.ioBase = ioBase;
    }
}

void quietUsbControllers(platform::Platform& io, const UsbControllers& usb) {
    for (const UsbController& row : usb.rows)
        if (row.ioBase != 0) io.portWriteWord(static_cast<uint16_t>(row.ioBase + UHCI_INTERRUPT_ENABLE), 0);
}

QuietStretch::QuietStretch(platform::Platform& io, UsbControllers& usb, bool active)
    : io_(io), usb_(usb), on_(active) {
    if (!on_) return;
    findUsbControllers(io_, usb);
    io_.disableInterrupts();
}

QuietStretch::~QuietStretch() {
    try {
        end();
    } catch (...) {
        // Leaving on a failure already: a second one changes nothing.
    }
}

void QuietStretch::end() {
    if (!on_) return;
    on_ = false;
    io_.enableInterrupts();
    quietUsbControllers(io_, usb_);
}

}  // namespace veldrune::commands
