/*
 * Drives the simulated part through a bus helper and checks its read-sequence protection, its
 * erase and program commands, its status reads and its worn block. Each test opens the part with
 * the read sequence before the commands that are meant to work. Results are mostly taken from the
 * cell array directly, because bus reads give status while an operation runs and also feed the
 * sequence matcher.
 */
#include "sim/ice_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "support/chip_bus.h"

namespace veldrune::sim {
namespace {

using testing::ChipBus;

constexpr std::array<uint32_t, 7> kOpening = {0x1823, 0x1820, 0x1822, 0x0418, 0x041B, 0x0419, 0x041A};

// Opening and closing differ only in the seventh read, so one table serves both.
void readSequence(ChipBus& bus, bool closing) {
    for (std::size_t i = 0; i < kOpening.size(); ++i) {
        bus.r(i == 6 && closing ? 0x040A : kOpening[i]);
    }
}

void program(ChipBus& bus, uint32_t address, uint8_t value) {
    bus.w(0xFFFF, 0x10);
    bus.w(address, value);
    // The wait lets the operation end, since a write to a busy part is ignored.
    bus.waitUs(1000);
}

TEST(IceFlashTest, WritesNeedTheOpeningSequenceAndStopAfterTheClosingOne) {
    ChipBus bus("ICE28LF010");
    program(bus, 0x100, 0x00);
    EXPECT_EQ(bus.cells()[0x100], 0xFF);

    // A stray read in the sequence breaks it; starting over works.
    for (std::size_t i = 0; i < kOpening.size(); ++i) {
        // The stray 0x1823 counts as a new first read, but 0x0418 follows where 0x1820 is due, so
        // the part stays closed.
        if (i == 3) bus.r(0x1823);
        bus.r(kOpening[i]);
    }
    program(bus, 0x100, 0x00);
    EXPECT_EQ(bus.cells()[0x100], 0xFF);

    readSequence(bus, false);
    program(bus, 0x100, 0x3C);
    // 0x20100 % 0x20000 = 0x100, and 0x3C & 0xF0 = 0x30.
    program(bus, 0x20100, 0xF0);  // beyond 128 KB: the same cell; bits only clear
    EXPECT_EQ(bus.cells()[0x100], 0x30);

    readSequence(bus, true);
    program(bus, 0x101, 0x00);
    EXPECT_EQ(bus.cells()[0x101], 0xFF);
}

TEST(IceFlashTest, BlockAndChipEraseAndTheStatusWhileBusy) {
    ChipBus bus("ICE28LF010");
    std::fill(bus.cells().begin(), bus.cells().end(), uint8_t{0x00});
    readSequence(bus, false);

    bus.w(0xFFFF, 0x20);
    bus.w(0x10085, 0xD0);  // the 128-byte block at 0x10080
    const uint8_t a = bus.r(0x10080);
    const uint8_t b = bus.r(0x10080);
    EXPECT_EQ(a ^ b, 0x40);
    EXPECT_EQ(a & 0x80, 0x00);
    bus.w(0xFFFF, 0x20);  // ignored while the erase runs (5 ms)
    bus.w(0x0000, 0xD0);
    bus.waitUs(5000);
    // A count of 256 would mean that the second block erase had been accepted during the first.
    EXPECT_EQ(std::count(bus.cells().begin(), bus.cells().end(), 0xFF), 128);
    EXPECT_EQ(bus.r(0x10080), 0xFF);
    EXPECT_EQ(bus.r(0x1007F), 0x00);
    EXPECT_EQ(bus.r(0x10100), 0x00);

    bus.w(0xFFFE, 0x30);  // a command off 0xFFFF is ignored
    bus.w(0xFFFF, 0x30);
    bus.w(0x0000, 0x30);  // second cycle off 0xFFFF: dropped
    EXPECT_EQ(bus.cells()[0], 0x00);
    bus.w(0xFFFF, 0x30);
    bus.w(0xFFFF, 0x30);
    // The cells are already erased here while the part still reports busy.
    EXPECT_EQ(std::count(bus.cells().begin(), bus.cells().end(), 0xFF), 0x20000);
    EXPECT_TRUE(bus.busy());
    bus.waitUs(100000);
    EXPECT_FALSE(bus.busy());
}

TEST(IceFlashTest, DeadBlockTakesNoProgrammingButErases) {
    ChipModel model = ChipBus::lookup("ICE28LF010");
    model.deadBlock = 0x10085;  // the block 0x10080-0x100FF
    ChipBus bus(model);
    readSequence(bus, false);
    // Written straight into the array, because the dead block takes no program command; the erase
    // below then has something to clear.
    bus.cells()[0x10090] = 0x00;
    // The addresses are the two edge cells of the dead block and their neighbours outside it.
    for (uint32_t address : {0x1007Fu, 0x10080u, 0x100FFu, 0x10100u}) program(bus, address, 0x5A);
    EXPECT_EQ(bus.cells()[0x1007F], 0x5A);
    EXPECT_EQ(bus.cells()[0x10080], 0xFF);
    EXPECT_EQ(bus.cells()[0x100FF], 0xFF);
    EXPECT_EQ(bus.cells()[0x10100], 0x5A);

    bus.w(0xFFFF, 0x20);
    bus.w(0x10080, 0xD0);
    bus.waitUs(5000);
    EXPECT_EQ(bus.cells()[0x10090], 0xFF);
}

}  // namespace
}  // namespace veldrune::sim
