/*
 * Turns a chip's two identification codes into a set of flags. Table rows name either one chip or
 * a whole manufacturer, and the lookup joins the flags of every row that fits. The table is
 * constant and the result is returned by value, so calls share no changing state.
 */
#include "flash/chip_quirks.h"

#include <array>

namespace veldrune::flash {

namespace {

// Lies outside the range of a byte, so it cannot equal a real device code. This is why the device
// column is an int.
constexpr int ANY_DEVICE = -1;

struct QuirkRow {
    uint8_t manufacturer;
    int device;  // ANY_DEVICE: every chip of the manufacturer
    uint16_t flags;
};

// The count has to grow with the table: a row too many does not compile. Row order has no effect,
// since flags are joined with OR.
constexpr std::array<QuirkRow, 24> QUIRK_TABLE = {{
    // Manufacturer-wide rows.
    {0x01, ANY_DEVICE, QUIRK_EXTRA_POLL_READ},     // AMD
    {0x37, ANY_DEVICE, QUIRK_PAGE_VERIFY},         // AMIC
    {0xC2, ANY_DEVICE, QUIRK_COMPLEMENT_ADDRESS},  // Macronix
    // Chips.
    {0x40, 0x02, QUIRK_PROTECTION_FLAG},  // F29C51002T
    {0x7F, 0xAF, QUIRK_PROTECTION_FLAG},
    {0xDA, 0x46, QUIRK_BOOT_BLOCK_LOCK},  // W29C040
    {0x8C, 0x00, QUIRK_EXTRA_ID_READS},   // F49B002UA
    {0x37, 0x34, QUIRK_EXTRA_POLL_READ},
    {0x37, 0xB5, QUIRK_EXTRA_POLL_READ},
    {0xBF, 0xD8, QUIRK_BLOCK_ERASE_COMMAND | QUIRK_COMPLEMENT_ADDRESS},  // SST39VF080
    {0xDA, 0xA1, QUIRK_BLOCK_ERASE_COMMAND},                             // W39F010
    {0x1F, 0x04, QUIRK_WHOLE_CHIP_ERASE},
    {0x1F, 0x13, QUIRK_WHOLE_CHIP_ERASE},  // AT49F040
    {0x1F, 0x05, QUIRK_WHOLE_CHIP_ERASE},
    {0xDA, 0x0B, QUIRK_WHOLE_CHIP_ERASE},  // W49F002U
    {0xC2, 0x3E, QUIRK_WHOLE_CHIP_ERASE},
    {0xC2, 0x37, QUIRK_WHOLE_CHIP_ERASE},  // MX29F022B
    {0xC2, 0xDA, QUIRK_WHOLE_CHIP_ERASE},
    {0xC2, 0x5B, QUIRK_WHOLE_CHIP_ERASE},
    {0x01, 0x3E, QUIRK_WHOLE_CHIP_ERASE},
    {0x01, 0x37, QUIRK_WHOLE_CHIP_ERASE},  // Am29LV008BB
    {0x04, 0x5B, QUIRK_ERASE_SPINNER},     // MBM29LV800BA
    {0x20, 0xEF, QUIRK_ERASE_SPINNER},
    {0x00, 0x01, QUIRK_SERIAL_SETUP},  // SST25VF040 (serial)
}};

}  // namespace

ChipQuirks chipQuirks(uint8_t manufacturer, uint8_t device) {
    ChipQuirks quirks;
    // The loop does not stop at the first match, because a chip can have its own row and its
    // manufacturer's. For 0xC2, 0x37 the flags are 0x100 | 0x10 = 0x110.
    for (const QuirkRow& row : QUIRK_TABLE) {
        if (row.manufacturer == manufacturer && (row.device == ANY_DEVICE || row.device == device))
            quirks.flags = static_cast<uint16_t>(quirks.flags | row.flags);
    }
    return quirks;
}

}  // namespace veldrune::flash
