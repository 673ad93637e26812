/*
 * Checks which cells an erase or a program changes, and for how long the part then refuses work.
 * The tests set the cells directly through cells() and pass made-up times, so the limits of the
 * busy time are checked to the nanosecond without waiting.
 */
#include "sim/serial_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace veldrune::sim {
namespace {

// Fills the part with 0x00, because a new one is all 0xFF and an erase would leave no mark on it.
SerialFlash makeSerial(const char* name) {
    SerialFlash part(*findChipModel(name));
    std::fill(part.cells().begin(), part.cells().end(), uint8_t{0x00});
    return part;
}

TEST(SerialFlashTest, SectorEraseClearsItsSectorAndKeepsThePartBusy) {
    struct Case {
        const char* chip;
        uint32_t address;
        uint32_t from;
        uint32_t to;
        uint64_t durationNs;
    };
    // In the second case 0x80FFF modulo 0x80000 is 0xFFF, which lies in the first 4 KB sector.
    for (const Case& c : {Case{"SST25VF040", 0x12345, 0x12000, 0x13000, 25'000'000},
                          Case{"SST25VF040", 0x80FFF, 0x00000, 0x01000, 25'000'000},  // modulo
                          Case{"M25P40", 0x7FFFF, 0x70000, 0x80000, 600'000'000}}) {
        SCOPED_TRACE(c.chip);
        SerialFlash part = makeSerial(c.chip);
        ASSERT_TRUE(part.eraseSector(c.address, 1000));
        std::vector<uint8_t> expected(0x80000, 0x00);
        std::fill(expected.begin() + c.from, expected.begin() + c.to, uint8_t{0xFF});
        EXPECT_TRUE(part.cells() == expected);
        // The busy end is exclusive: an erase of 25,000,000 ns begun at 1000 still refuses at
        // 25,000,999 and is over at 25,001,000.
        EXPECT_TRUE(part.busy(1000 + c.durationNs - 1));
        EXPECT_FALSE(part.eraseSector(0, 1000 + c.durationNs - 1));
        EXPECT_FALSE(part.program(0, std::vector<uint8_t>{0x00}, 1000 + c.durationNs - 1));
        EXPECT_EQ(part.cells()[0x40000], 0x00);
        EXPECT_FALSE(part.busy(1000 + c.durationNs));
    }
}

TEST(SerialFlashTest, ProgramClearsBitsWithinOnePageAndWraps) {
    SerialFlash part(*findChipModel("SST25VF040"));
    part.cells()[0x100] = 0x0F;
    std::vector<uint8_t> data(256);
    std::iota(data.begin(), data.end(), uint8_t{0});
    ASSERT_TRUE(part.program(0x80180, data, 0));  // 0x80000 beyond the part: page 0x100, from 0x80
    EXPECT_TRUE(part.busy(999'999));              // 1 ms per page
    EXPECT_FALSE(part.busy(1'000'000));
    EXPECT_EQ(part.cells()[0x180], 0x00);
    EXPECT_EQ(part.cells()[0x1FF], 0x7F);
    EXPECT_EQ(part.cells()[0x100], 0x80 & 0x0F);  // wrapped to the page start, bits cleared only
    // The last data byte, 0xFF, lands here and clears no bits.
    EXPECT_EQ(part.cells()[0x17F], 0xFF);
    EXPECT_EQ(part.cells()[0x200], 0xFF);

    // Of 258 bytes the last 256 count, the latch having wrapped once.
    std::vector<uint8_t> longer(258, 0xFF);
    longer[0] = 0x00;    // overwritten in the latch
    longer[257] = 0x11;  // lands at offset 1 of the page
    // The start time must be at or past 1,000,000, where the first program ends, or this one is
    // refused.
    ASSERT_TRUE(part.program(0x400, longer, 2'000'000));
    EXPECT_EQ(part.cells()[0x400], 0xFF);
    EXPECT_EQ(part.cells()[0x401], 0x11);
    // The part is busy until 3,000,000, yet a read returns the cell, since read() ignores the
    // time.
    EXPECT_EQ(part.read(0x80401, 2'000'000), 0x11);
}

}  // namespace
}  // namespace veldrune::sim
