/*
 * Reads flash through the drive's registers in one of three ways and compares what it reads with
 * expected bytes. readFlashBlock picks the way from the write algorithm and the link's style;
 * readRange repeats it over a stretch, and the read-back comparisons run on readRange with a
 * callback that can stop it. verifyFlashBlock goes around the blocks and reads byte by byte. On an
 * IDE link the bank bits live in the features register, so reads depend on what was last written
 * there.
 */
#include "flash/block_read.h"

#include <algorithm>
#include <vector>

namespace veldrune::flash {

namespace {

using link::REG_ADDRESS_HIGH;
using link::REG_ADDRESS_LOW;
using link::REG_CONTROL;
using link::REG_DATA_BYTE;
using link::REG_DEVICE;
using link::REG_FEATURES;

// These two sizes have to agree with readBlockSize in the header: readRange steps by that value,
// while the loops here fill this many bytes.
constexpr uint32_t SERIAL_BLOCK = 2048;
constexpr uint32_t PARALLEL_BLOCK = 256;

// The serial flash moves a whole block into the controller's buffer, which
// is then read out 256 bytes per offset setting.
uint16_t readSerialBlock(link::Link& link, uint32_t address, uint8_t* transfer) {
    uint16_t low = static_cast<uint16_t>(address);
    uint16_t high = static_cast<uint16_t>(address >> 16);
    link.out(REG_CONTROL, 0x00);
    link.out(REG_CONTROL, 0x00);
    link.out(REG_ADDRESS_HIGH, 0x00);
    link.out(REG_ADDRESS_LOW, 0x00);
    link.out(REG_FEATURES, static_cast<uint8_t>(high & 0xFF));
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(low >> 8));
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(low & 0xFF));
    // The flash address must be in the three registers before this write. Once the control bit has
    // cleared, the same registers are set to 0 and then hold offsets into the buffer.
    link.out(REG_CONTROL, 0x01);
    link.io.delayMs(10);
    link::waitControlClear(link, 0x01);
    link.out(REG_FEATURES, 0x00);
    link.out(REG_ADDRESS_HIGH, 0x00);
    link.out(REG_ADDRESS_LOW, 0x00);
    uint16_t sum = 0;
    for (uint32_t j = 0; j < SERIAL_BLOCK; ++j) {
        // One offset setting serves 256 reads of the data register. At j = 512 the high register
        // gets 2 and the low one 0.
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
    return sum;
}

// Each byte is read with its full address, so no bank has to be set up beforehand.
uint16_t readSataBlock(link::Link& link, uint32_t address, uint8_t* transfer) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < PARALLEL_BLOCK; ++i) {
        const uint8_t byte = link.readFlashByte(address + i);
        transfer[i] = byte;
        sum = static_cast<uint16_t>(sum + byte);
    }
    return sum;
}

// Splits the address three ways: bits 17 to 19 go to the features register, bit 16 becomes bit 7
// of h, and the low 16 bits go with each read. For 0x3FF00 high is 3, so features gets 1 and h is
// 0x80. Both bank parts are set once, before the loop, so a block has to lie within one 64 KB
// bank.
uint16_t readIdeBlock(link::Link& link, uint32_t address, uint8_t* transfer) {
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
    return sum;
}

}  // namespace

// The serial test comes first because a serial flash is read the same way on both link styles.
uint16_t readFlashBlock(link::Link& link, const FlashState& flash, uint32_t address, uint8_t* transfer) {
    if (flash.writeAlgorithm == WRT_SERIAL) return readSerialBlock(link, address, transfer);
    if (link.sataStyle != 0) return readSataBlock(link, address, transfer);
    return readIdeBlock(link, address, transfer);
}

uint16_t readRange(link::Link& link, const FlashState& flash, uint32_t start, std::span<uint8_t> into,
                   const AfterBlock& afterBlock) {
    const uint32_t blockSize = readBlockSize(flash);
    // Sized for the largest block, since a serial read stores 2,048 bytes however few are wanted.
    // Reading here first also keeps the last block from running past the end of into.
    uint8_t block[TRANSFER_SIZE];
    uint16_t sum = 0;
    for (size_t done = 0; done < into.size();) {
        readFlashBlock(link, flash, start + static_cast<uint32_t>(done), block);
        const size_t count = std::min<size_t>(blockSize, into.size() - done);
        std::copy_n(block, count, into.begin() + static_cast<std::ptrdiff_t>(done));
        // The sum returned by readFlashBlock covers the whole block, so it is not used; a last
        // block may be kept in part. With 0x250 bytes to read in blocks of 256, the counts are
        // 256, 256 and 80.
        for (size_t i = 0; i < count; ++i) sum = static_cast<uint16_t>(sum + block[i]);
        done += count;
        if (afterBlock && !afterBlock(static_cast<uint32_t>(done))) break;
    }
    return sum;
}

bool verifyFlashBlock(link::Link& link, std::span<const uint8_t> expected, uint32_t address) {
    if (link.sataStyle != 0) {
        for (size_t i = 0; i < expected.size(); ++i)
            if (link.readFlashByte(address + static_cast<uint32_t>(i)) != expected[i]) return false;
        return true;
    }
    // Just bit 16 and the low 16 bits of the address are used on an IDE link. The caller must have
    // set the features register to bits 17 to 19 beforehand. An empty span gives true without a
    // read.
    uint8_t h = static_cast<uint8_t>(((address >> 16) & 1) << 7);
    for (size_t i = 0; i < expected.size(); ++i)
        if (link::ideRead(link, h, static_cast<uint16_t>(address + i)) != expected[i]) return false;
    return true;
}

ReadBack readBackCompare(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                         const std::function<uint8_t(uint32_t)>& expected, uint32_t& firstDifference) {
    if (length == 0) return ReadBack::Same;
    const uint32_t blockSize = readBlockSize(flash);
    // Widens the range to whole blocks, in 64 bits so that an end at the top of the address space
    // does not wrap. With start 0x1F080, length 0x100 and blocks of 256, from is 0x1F000, end
    // 0x1F180 and wholeEnd 0x1F200, so 512 bytes are read.
    const uint64_t from = start - start % blockSize;
    const uint64_t end = uint64_t{start} + length;
    const uint64_t wholeEnd = (end + blockSize - 1) / blockSize * blockSize;
    std::vector<uint8_t> bytes(static_cast<size_t>(wholeEnd - from));
    ReadBack result = ReadBack::Same;
    readRange(link, flash, static_cast<uint32_t>(from), bytes, [&](uint32_t done) {
        // The buffer is a whole number of blocks, so done grows by exactly blockSize and this is
        // the start of the block just read. Bytes outside the requested range are read but skipped
        // by the loop bounds.
        const uint64_t blockStart = from + done - blockSize;
        for (uint64_t a = std::max<uint64_t>(blockStart, start); a < end && a < from + done; ++a) {
            const uint32_t address = static_cast<uint32_t>(a);
            if (bytes[static_cast<size_t>(a - from)] != expected(address)) {
                // Written at a mismatch alone; after Same the caller's variable is unchanged.
                firstDifference = address;
                result = ReadBack::Differs;
                return false;
            }
        }
        return true;
    });
    return result;
}

ReadBack readBackBlank(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                       uint32_t& firstDifference) {
    return readBackCompare(link, flash, start, length, [](uint32_t) { return uint8_t{0xFF}; }, firstDifference);
}

}  // namespace veldrune::flash
