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

bool writeCycle(link::Link& link, uint32_t address, uint8_t data) {
    link.bData = data;
    return link.writeFlashByte(address);
}

bool unlockCycles(link::Link& link, const AddressSet& set) {
    return writeCycle(link, set.first, 0xAA) && writeCycle(link, set.second, 0x55);
}

// Chips whose status poll starts with one extra read at address 0.
bool needsExtraRead(const FlashType& type) {
    return type.manufacturerCode == 0x01 || type.flashId() == 0x3437 || type.flashId() == 0xB537;
}

constexpr uint16_t POLL_LIMIT = 0xFFFA;

}  // namespace

bool sendFlashCommand(link::Link& link, const FlashState& flash, uint8_t command) {
    const AddressSet& set = addressSet(flash);
    return unlockCycles(link, set) && writeCycle(link, set.first, command);
}

bool sendFlashCommandAt(link::Link& link, const FlashState& flash, uint32_t address, uint8_t data) {
    return unlockCycles(link, addressSet(flash)) && writeCycle(link, address, data);
}

bool resetFlashChip(link::Link& link, const FlashState& flash) {
    if (flash.writeAlgorithm == WRT_SERIAL) return true;
    return sendFlashCommand(link, flash, FLASH_RESET);
}

bool waitFlashReady(link::Link& link, const FlashState& flash, uint32_t address) {
    if (!link.readFlashByte(address)) return false;
    if (needsExtraRead(flash.type) && !link.readFlashByte(0)) return false;
    for (uint16_t count = 0; count < POLL_LIMIT; ++count) {
        uint8_t previous = link.bData & 0x40;
        if (!link.readFlashByte(address)) return false;
        if ((link.bData & 0x40) == previous) return true;
    }
    return false;
}

}  // namespace veldrune::flash
