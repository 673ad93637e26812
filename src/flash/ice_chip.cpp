/*
 * Erases and programs a flash chip through two-cycle commands, a command byte at COMMAND_ADDRESS
 * and then a second write, each followed by a fixed delay. The erase and program functions do not
 * issue the read sequences themselves, so a caller puts the opening one before them and the
 * closing one after. The sum returned by programming covers the bytes sent, not bytes read back
 * from the chip.
 */
#include "flash/ice_chip.h"

#include <array>

#include "platform/console.h"

namespace veldrune::flash {

namespace {

constexpr uint32_t COMMAND_ADDRESS = 0xFFFF;
constexpr uint8_t BLOCK_ERASE = 0x20;
constexpr uint8_t BLOCK_ERASE_CONFIRM = 0xD0;
constexpr uint8_t CHIP_ERASE = 0x30;
constexpr uint8_t BYTE_PROGRAM = 0x10;
constexpr uint16_t ERASE_WAIT_MS = 200;
constexpr uint16_t PROGRAM_WAIT_MS = 1;

constexpr std::array<uint16_t, 7> OPENING_SEQUENCE = {0x1823, 0x1820, 0x1822, 0x0418, 0x041B, 0x0419, 0x041A};
// The closing sequence differs only in its last read, 0x10 below the opening one.
constexpr uint16_t CLOSING_LAST = OPENING_SEQUENCE[6] - 0x10;

void chipErase(link::Link& link) {
    link.writeFlashByte(COMMAND_ADDRESS, CHIP_ERASE);
    link.writeFlashByte(COMMAND_ADDRESS, CHIP_ERASE);
    link.io.delayMs(ERASE_WAIT_MS);
}

void blockErase(link::Link& link, uint32_t address) {
    link.writeFlashByte(COMMAND_ADDRESS, BLOCK_ERASE);
    link.writeFlashByte(address, BLOCK_ERASE_CONFIRM);
    link.io.delayMs(ERASE_WAIT_MS);
}

}  // namespace

void takeIceChip(FlashState& flash) {
    flash.type.flashSize = ICE_FLASH_SIZE;
    flash.type.chipName = ICE_CHIP_NAME;
}

uint16_t progressPercent(uint32_t done, uint32_t total) {
    return total == 0 ? 0 : static_cast<uint16_t>(done * 100 / total);
}

// The values read are dropped; the addresses and their order are what counts. Closing ends at
// 0x041A - 0x10 = 0x040A.
void iceReadSequence(link::Link& link, bool closing) {
    for (size_t i = 0; i < OPENING_SEQUENCE.size(); ++i) {
        const bool last = i + 1 == OPENING_SEQUENCE.size();
        const uint16_t address = closing && last ? CLOSING_LAST : OPENING_SEQUENCE[i];
        link.readFlashByte(address);
    }
}

void eraseIceFlash(link::Link& link, std::optional<FlashRange> blocks) {
    platform::print(link.io, "\nErasing.....00%%");
    if (!blocks) {
        chipErase(link);
    } else {
        uint32_t address = blocks->start;
        // The test comes after the erase, so a length of 0 still erases one block. A length of 200
        // erases two, at offsets 0 and 128.
        do {
            // The percentage is that of the blocks already done, so it stays below 100 here and
            // the three backspaces always cover two digits and the sign.
            platform::print(link.io, "\b\b\b%02d%%", progressPercent(address - blocks->start, blocks->length));
            blockErase(link, address);
            address += ICE_ERASE_BLOCK;
        } while (address < blocks->start + blocks->length);
    }
    platform::print(link.io, "\rErasing.....100%%");
}

void eraseIceBlock(link::Link& link, uint32_t address) { blockErase(link, address); }

uint16_t programIceBlock(link::Link& link, std::span<const uint8_t> page, uint32_t address) {
    // Address bits 17-19 go to the features register: 0x20000 would give 1, while addresses inside
    // this 128 KB chip give 0.
    link.out(link::REG_FEATURES, static_cast<uint8_t>(((address >> 16) & 0x0E) >> 1));
    const uint8_t* image = page.data();
    uint16_t sum = 0;
    for (uint32_t i = 0; i < page.size(); ++i) {
        link.writeFlashByte(COMMAND_ADDRESS, BYTE_PROGRAM);
        link.writeFlashByte(address + i, image[i]);
        link.io.delayMs(PROGRAM_WAIT_MS);
        sum = static_cast<uint16_t>(sum + image[i]);
    }
    return sum;
}

}  // namespace veldrune::flash
