/*
 * Holds the starting list of controllers and fills in one row at a time from PCI configuration
 * space. findController changes the table only after the device is found and both base registers
 * are read, so a failure on the way leaves it untouched.
 */
#include "discovery/controller_table.h"

namespace veldrune::discovery {

namespace {

constexpr uint8_t BAR0 = 0x10;
constexpr uint8_t BAR2 = 0x18;
constexpr uint16_t IO_SPACE_BIT = 0x0001;

}  // namespace

ControllerTable initialControllerTable() {
    constexpr uint16_t P = LEGACY_PRIMARY_BASE;
    constexpr uint16_t S = LEGACY_SECONDARY_BASE;
    // Rows are addressed by position, so the order must match LEGACY_ROW, FIRST_PCI_ROW and
    // LAST_PCI_ROW in the header.
    return ControllerTable{{
        {0x00FF, 0x00FF, P, S, 1, "IDE"},
        {0x8086, 0x24D1, P, S, 0, "ICH5"},
        {0x8086, 0x266F, P, S, 0, "ICH6P"},
        {0x8086, 0x2652, P, S, 0, "ICH6"},
        {0x8086, 0x2653, P, S, 0, "ICH6M"},
        {0x1106, 0x3149, P, S, 0, "VIA8237"},
        {0x1095, 0x3112, P, S, 0, "Si3112"},
        {0x1095, 0x3114, P, S, 0, "Si3114"},
        {0x1039, 0x0180, P, S, 0, "SiS964"},
        {0x1039, 0x0181, P, S, 0, "SiS180"},
        {0x1039, 0x0182, P, S, 0, "SiS965"},
        {0x10DE, 0x00E3, P, S, 0, "NV nForce3"},
        {0x00FF, 0x00FF, P, S, 0, "Unknown"},
    }};
}

void findController(platform::Platform& io, ControllerTable& table, int row) {
    ControllerEntry& entry = table[static_cast<size_t>(row)];
    platform::PciAddress at;
    if (!io.findPciDevice(entry.vendorId, entry.deviceId, 0, at)) return;
    uint16_t primary = 0;
    uint16_t secondary = 0;
    if (!io.readConfigWord(at, BAR0, primary)) return;
    if (!io.readConfigWord(at, BAR2, secondary)) return;

    // Bit 0 marks an I/O space register and is no part of the address: 0xD001 becomes 0xD000, and
    // 0x0001 becomes 0, which counts as legacy mode below.
    entry.primaryBase = static_cast<uint16_t>(primary & ~IO_SPACE_BIT);
    entry.secondaryBase = static_cast<uint16_t>(secondary & ~IO_SPACE_BIT);
    entry.present = 1;
    if (entry.primaryBase == 0) {
        // Legacy mode: the controller decodes the ISA-compatible channels,
        // which are then probed under its name and not again as "IDE".
        table[LEGACY_ROW].present = 0;
        entry.primaryBase = LEGACY_PRIMARY_BASE;
        entry.secondaryBase = LEGACY_SECONDARY_BASE;
    }
}

}  // namespace veldrune::discovery
