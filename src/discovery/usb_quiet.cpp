/*
 * Looks up I/O bases over PCI first and writes to ports later. The rows of the shared table carry
 * the bases between the two steps, and a base of 0 makes the second step skip that row.
 */
#include "discovery/usb_quiet.h"

namespace veldrune::discovery {

void findUsbControllers(platform::Platform& io, UsbControllers& usb) {
    for (UsbController& row : usb.rows) {
        platform::PciAddress at;
        if (!io.findPciDevice(row.vendorId, row.deviceId, 0, at)) continue;
        uint16_t base = 0;
        if (!io.readConfigWord(at, 0x20, base)) continue;
        // Bit 0 of a PCI base register flags I/O space and is not part of the address: 0xE001
        // gives the base 0xE000.
        row.ioBase = base & 0xFFFEu;
    }
}

void quietUsbControllers(platform::Platform& io, const UsbControllers& usb) {
    for (const UsbController& row : usb.rows)
        if (row.ioBase != 0) io.portWriteWord(static_cast<uint16_t>(row.ioBase + 4), 0);
}

}  // namespace veldrune::discovery
