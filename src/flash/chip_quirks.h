// What some chips need beyond the JEDEC sequences that every chip takes:
// one table, keyed by the chip's JEDEC codes (or by its manufacturer's code
// alone), looked up once the chip is identified.
#pragma once

#include <cstdint>

namespace veldrune::flash {

enum Quirk : uint16_t {
    // The check report reads byte 2 of ID mode: bit 0 set means protected.
    QUIRK_PROTECTION_FLAG = 1u << 0,
    // The check report queries the boot-block locks (0x80, 0x60) and unlocks
    // a locked block (0x80, 0x40, 0xAA at 0x2AAA).
    QUIRK_BOOT_BLOCK_LOCK = 1u << 1,
    // After identification ID mode is entered again for addresses 4, 8 and
    // 12, until one of them does not read 0x7F.
    QUIRK_EXTRA_ID_READS = 1u << 2,
    // The ready poll reads address 0 once after its first read.
    QUIRK_EXTRA_POLL_READ = 1u << 3,
    // Erased only as a whole chip, even when /A names banks.
    QUIRK_WHOLE_CHIP_ERASE = 1u << 4,
    // The sector erase takes 0x50 (block erase) in place of 0x30.
    QUIRK_BLOCK_ERASE_COMMAND = 1u << 5,
    // The chip erase shows a spinner while the alternate command addresses
    // are in force.
    QUIRK_ERASE_SPINNER = 1u << 6,
    // WRT_JEDEC: byte program with page verify on either access method.
    QUIRK_PAGE_VERIFY = 1u << 7,
    // Byte program with byte verify: after each byte the address high
    // register gets its complement, then the address again.
    QUIRK_COMPLEMENT_ADDRESS = 1u << 8,
    // Serial flash: the set-up control code before a page's sector erase.
    QUIRK_SERIAL_SETUP = 1u << 9,
};

struct ChipQuirks {
    uint16_t flags = 0;

    bool has(Quirk quirk) const { return (flags & quirk) != 0; }
};

// The quirks of the chip with these codes: its own row and its
// manufacturer's, together. None for a chip the table does not name.
ChipQuirks chipQuirks(uint8_t manufacturer, uint8_t device);

}  // namespace veldrune::flash
