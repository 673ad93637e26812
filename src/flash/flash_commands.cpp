/*
 * Sends JEDEC commands and polls for their end. Each command repeats the two unlock writes, at the
 * address pair that the chip's state selects. An erase takes two calls in order, the setup command
 * and then the erase command, followed by waitFlashReady.
 */
#include "flash/flash_commands.h"

namespace veldrune::flash {

namespace {

struct AddressSet {
    uint16_t first;
    uint16_t second;
};

constexpr AddressSet STANDARD_SET{0x5555, 0x2AAA};
constexpr AddressSet ALTERNATE_SET{0xAAAA, 0x5555};

const AddressSet& addressSet(const FlashState& flash) {
    return flash.alternateAddressSet ? ALTERNATE_SET : STANDARD_SET;
}

void unlockCycles(link::Link& link, const AddressSet& set) {
    link.writeFlashByte(set.first, 0xAA);
    link.writeFlashByte(set.second, 0x55);
}

constexpr uint16_t POLL_LIMIT = 0xFFFA;

}  // namespace

void sendFlashCommand(link::Link& link, const FlashState& flash, uint8_t command) {
    const AddressSet& set = addressSet(flash);
    unlockCycles(link, set);
    link.writeFlashByte(set.first, command);
}

// The last write goes to the caller's address, which tells a sector erase which sector to take.
void sendFlashCommandAt(link::Link& link, const FlashState& flash, uint32_t address, uint8_t data) {
    unlockCycles(link, addressSet(flash));
    link.writeFlashByte(address, data);
}

void resetFlashChip(link::Link& link, const FlashState& flash) {
    if (flash.writeAlgorithm == WRT_SERIAL) return;
    sendFlashCommand(link, flash, FLASH_RESET);
}

// Bit 6 toggles between reads while the chip is busy, so two equal reads mean ready: 0x40, 0x00,
// 0x00 returns true on the third. False means it was still toggling at the limit.
bool waitFlashReady(link::Link& link, const FlashState& flash, uint32_t address) {
    uint8_t last = link.readFlashByte(address);
    // The extra read stands in for the first one: its bit 6 starts the comparison.
    if (flash.quirks.has(QUIRK_EXTRA_POLL_READ)) last = link.readFlashByte(0);
    for (uint16_t count = 0; count < POLL_LIMIT; ++count) {
        const uint8_t previous = last & 0x40;
        last = link.readFlashByte(address);
        if ((last & 0x40) == previous) return true;
    }
    return false;
}

}  // namespace veldrune::flash
