#include "flash/block_read.h"

#include <algorithm>

namespace veldrune::flash {

namespace {

using link::REG_ADDRESS_HIGH;
using link::REG_ADDRESS_LOW;
using link::REG_CONTROL;
using link::REG_DATA_BYTE;
using link::REG_DEVICE;
using link::REG_FEATURES;

constexpr uint32_t SERIAL_BLOCK = 2048;
constexpr uint32_t PARALLEL_BLOCK = 256;

// The serial flash moves a whole block into the controller's buffer, which
// is then read out 256 bytes per offset setting.
BlockResult readSerialBlock(link::Link& link, uint32_t address, uint8_t* transfer) {
    uint16_t low = static_cast<uint16_t>(address);
    uint16_t high = static_cast<uint16_t>(address >> 16);
    link.out(REG_CONTROL, 0x00);
    link.out(REG_CONTROL, 0x00);
    link.out(REG_ADDRESS_HIGH, 0x00);
    link.out(REG_ADDRESS_LOW, 0x00);
    link.out(REG_FEATURES, static_cast<uint8_t>(high & 0xFF));
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(low >> 8));
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(low & 0xFF));
    link.out(REG_CONTROL, 0x01);
    link.io.delayMs(10);
    link::waitControlClear(link, 0x01);
    link.out(REG_FEATURES, 0x00);
    link.out(REG_ADDRESS_HIGH, 0x00);
    link.out(REG_ADDRESS_LOW, 0x00);
    uint16_t sum = 0;
    for (uint32_t j = 0; j < SERIAL_BLOCK; ++j) {
        if (j % 256 == 0) {
            link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(j >> 8));
            link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(j & 0xFF));
        }
        uint8_t byte = link.in(REG_DATA_BYTE);
        transfer[j] = byte;
        sum = static_cast<uint16_t>(sum + byte);
    }
    link.io.delayMs(5);
    link.io.delayMs(5);
    return {true, sum};
}

BlockResult readSataBlock(link::Link& link, uint32_t address, uint8_t* transfer) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < PARALLEL_BLOCK; ++i) {
        const uint8_t byte = link.readFlashByte(address + i);
        transfer[i] = byte;
        sum = static_cast<uint16_t>(sum + byte);
    }
    return {true, sum};
}

BlockResult readIdeBlock(link::Link& link, uint32_t address, uint8_t* transfer) {
    uint16_t high = static_cast<uint16_t>(address >> 16);
    link.out(REG_DEVICE, link.deviceSelect);
    link.out(REG_FEATURES, static_cast<uint8_t>((high & 0x0E) >> 1));
    uint8_t h = static_cast<uint8_t>((high & 1) << 7);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < PARALLEL_BLOCK; ++i) {
        const uint8_t byte = link::ideRead(link, h, static_cast<uint16_t>(address + i));
        transfer[i] = byte;
        sum = static_cast<uint16_t>(sum + byte);
    }
    return {true, sum};
}

}  // namespace

BlockResult readFlashBlock(link::Link& link, const FlashState& flash, uint32_t address, uint8_t* transfer) {
    if (flash.writeAlgorithm == WRT_SERIAL) return readSerialBlock(link, address, transfer);
    if (link.sataStyle != 0) return readSataBlock(link, address, transfer);
    return readIdeBlock(link, address, transfer);
}

BlockResult readFlashBlockRetried(link::Link& link, const FlashState& flash, uint32_t address, uint8_t* transfer) {
    constexpr int READ_ATTEMPTS = 11;
    BlockResult block;
    for (int attempt = 0; attempt < READ_ATTEMPTS && !block.done; ++attempt)
        block = readFlashBlock(link, flash, address, transfer);
    return block;
}

bool verifyFlashBlock(link::Link& link, const image::BankBuffers& bank, BankPosition at, uint32_t address,
                      uint16_t count) {
    // The run must stay inside the slot; one that would leave it, or a slot
    // without a buffer, compares as a difference.
    if (at.slot > 3 || !bank.holds(at.slot) || at.offset + count > image::SLOT_SIZE) return false;
    const uint8_t* image = bank.slot(at.slot) + at.offset;
    if (link.sataStyle != 0) {
        for (uint32_t i = 0; i < count; ++i)
            if (link.readFlashByte(address + i) != image[i]) return false;
        return true;
    }
    uint8_t h = static_cast<uint8_t>(((address >> 16) & 1) << 7);
    for (uint32_t i = 0; i < count; ++i)
        if (link::ideRead(link, h, static_cast<uint16_t>(address + i)) != image[i]) return false;
    return true;
}

ReadBack readBackCompare(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                         const std::function<uint8_t(uint32_t)>& expected, uint32_t& firstDifference) {
    const uint32_t blockSize = readBlockSize(flash);
    const uint64_t end = uint64_t{start} + length;
    uint8_t block[TRANSFER_SIZE];
    ReadBack result = ReadBack::Same;
    for (uint64_t blockStart = start - start % blockSize; blockStart < end && result == ReadBack::Same;
         blockStart += blockSize) {
        const uint32_t at = static_cast<uint32_t>(blockStart);
        if (!readFlashBlockRetried(link, flash, at, block).done) {
            firstDifference = at;
            result = ReadBack::ReadFailed;
        }
        for (uint64_t a = std::max<uint64_t>(blockStart, start); result == ReadBack::Same && a < end &&
                                                                  a < blockStart + blockSize;
             ++a) {
            const uint32_t address = static_cast<uint32_t>(a);
            if (block[a - blockStart] != expected(address)) {
                firstDifference = address;
                result = ReadBack::Differs;
            }
        }
    }
    return result;
}

ReadBack readBackBlank(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                       uint32_t& firstDifference) {
    return readBackCompare(link, flash, start, length, [](uint32_t) { return uint8_t{0xFF}; }, firstDifference);
}

}  // namespace veldrune::flash
