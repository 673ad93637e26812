/*
 * Checks page writes and boot-block locks by driving a simulated chip through ChipBus, whose clock
 * the tests read and set to land on exact points of the load window and the write cycle. pageWrite
 * sends the command and the bytes; query and unlock run the two-sequence protection commands and
 * start with 0xF0 to get back to read mode. Contents are compared in the cell array, which holds
 * the new page from the loads on, so timing is checked separately through busy() and status reads.
 */
#include "sim/page_write_flash.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/chip_bus.h"

namespace veldrune::sim {
namespace {

using testing::ChipBus;

// These must agree with the W29C040 model's load window and write time, as the busy checks land
// within 1 ns of their sum.
constexpr uint64_t kWindowNs = 150 * 1000;
constexpr uint64_t kCycleNs = 10 * 1000 * 1000;

// The tool's page write: 0xA0 sequence, then the bytes one bus cycle apart.
void pageWrite(ChipBus& bus, uint32_t address, const std::vector<uint8_t>& bytes) {
    bus.command(0xA0);
    for (std::size_t i = 0; i < bytes.size(); ++i) bus.w(address + static_cast<uint32_t>(i), bytes[i]);
}

// Works on a copy of the model that was looked up, so the lock does not reach other tests.
ChipModel lockedW29C040() {
    ChipModel model = *findChipModel("W29C040");
    model.bootBlocksLocked = true;
    return model;
}

TEST(PageWriteFlashTest, PageIsErasedAndWrittenWhenTheLoadWindowPasses) {
    ChipBus bus("W29C040");
    // Zeros make the page erase visible: bytes of the page that are not loaded turn 0xFF, while
    // the rest of the part stays 0x00.
    std::fill(bus.cells().begin(), bus.cells().end(), uint8_t{0x00});
    std::vector<uint8_t> bytes(128);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x80 + i);
    pageWrite(bus, 0x80200, bytes);  // 0x80000 beyond the part: the page at 0x200
    const uint64_t lastLoad = bus.now;

    // Busy from the loads on: DQ6 toggles, DQ7 is the complement of the last byte's bit 7.
    const uint8_t a = bus.r(0x2FF);
    const uint8_t b = bus.r(0x2FF);
    EXPECT_EQ(a ^ b, 0x40);
    EXPECT_EQ(a & 0x80, 0x00);  // last byte 0xFF
    bus.now = lastLoad + kWindowNs + kCycleNs / 2;
    EXPECT_EQ(bus.r(0x300) ^ bus.r(0x300), 0x40);

    // The end is exclusive: 150 us + 10 ms after the last load the part is ready, one nanosecond
    // earlier it is still busy.
    bus.now = lastLoad + kWindowNs + kCycleNs - 1;
    EXPECT_TRUE(bus.busy());
    bus.now += 1;
    EXPECT_FALSE(bus.busy());
    std::vector<uint8_t> expected(0x80000, 0x00);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + 0x200);
    std::fill(expected.begin() + 0x280, expected.begin() + 0x300, uint8_t{0xFF});  // not loaded
    EXPECT_TRUE(bus.cells() == expected);
    EXPECT_EQ(bus.r(0x200), 0x80);
}

TEST(PageWriteFlashTest, LoadsAfterTheWindowOrOutsideThePageAreLost) {
    ChipBus bus("AT29C010A");  // 128-byte pages
    bus.command(0xA0);
    bus.w(0x1000, 0x01);
    bus.w(0x1080, 0x02);  // next page
    bus.w(0x0FFF, 0x03);  // previous page
    bus.w(0x1001, 0x04);
    bus.waitUs(150);      // exactly the window: still a load
    // The write moves the clock by one bus cycle itself; taking that off first puts the load
    // exactly 150 us after the last one, which still counts.
    bus.now -= ChipBus::kCycleNs;
    bus.w(0x1002, 0x05);
    bus.waitUs(151);
    bus.w(0x1003, 0x06);  // the write cycle runs: ignored
    bus.waitUs(10000);
    EXPECT_FALSE(bus.busy());
    const auto& c = bus.cells();
    EXPECT_EQ(c[0x1000], 0x01);
    EXPECT_EQ(c[0x1001], 0x04);
    EXPECT_EQ(c[0x1002], 0x05);
    EXPECT_EQ(c[0x1003], 0xFF);
    EXPECT_EQ(c[0x1080], 0xFF);
    EXPECT_EQ(c[0x0FFF], 0xFF);
}

TEST(PageWriteFlashTest, NothingIsWrittenWithoutTheA0Sequence) {
    ChipBus bus("AT29C040A");
    bus.w(0x100, 0x00);
    bus.command(0x90);
    bus.command(0xA0);  // not in ID mode
    bus.w(0x100, 0x00);
    bus.waitUs(20000);
    EXPECT_EQ(bus.cells()[0x100], 0xFF);
    EXPECT_FALSE(bus.busy());
}

struct QueryReads {
    uint8_t low;
    uint8_t high;
};

QueryReads query(ChipBus& bus) {
    bus.command(0xF0);
    bus.command(0x80);
    bus.command(0x60);
    EXPECT_EQ(bus.r(0), 0xDA);
    EXPECT_EQ(bus.r(1), 0x46);
    EXPECT_EQ(bus.r(0x100), 0x00);
    QueryReads reads{bus.r(2), bus.r(0x7FFF2)};
    bus.command(0xF0);
    return reads;
}

void unlock(ChipBus& bus, uint32_t address) {
    bus.command(0xF0);
    bus.command(0x80);
    bus.command(0x40);
    bus.w(address, 0xAA);
}

TEST(PageWriteFlashTest, W29C040BootBlocksAnswerTheQueryAndUnlock) {
    ChipBus bus(lockedW29C040());
    // Address 2 is where the query mode shows the low lock, so 0x12 tells an array read from a
    // query answer of 0x00 or 0xFF.
    bus.cells()[2] = 0x12;
    QueryReads reads = query(bus);
    EXPECT_EQ(reads.low, 0xFF);
    EXPECT_EQ(reads.high, 0xFF);
    EXPECT_EQ(bus.r(2), 0x12);  // 0xF0: read mode again

    unlock(bus, 0x5555);  // the wrong address keeps them locked
    reads = query(bus);
    EXPECT_EQ(reads.low, 0xFF);
    EXPECT_EQ(reads.high, 0xFF);

    unlock(bus, 0x2AAA);
    EXPECT_EQ(bus.r(2), 0x12);
    reads = query(bus);
    EXPECT_EQ(reads.low, 0x00);
    EXPECT_EQ(reads.high, 0x00);
}

TEST(PageWriteFlashTest, LockedBootBlocksIgnorePageWrites) {
    // first 16 KB, last 16 KB, and the pages just inside them and outside
    struct Page {
        uint32_t address;
        bool locked;
    };
    // 0x7BF00 + 0x4000 = 0x7FF00 stays below the size of 0x80000 and is writable; 0x7C000 + 0x4000
    // reaches it and is locked.
    for (const Page& p : {Page{0x0000, true}, Page{0x3F00, true}, Page{0x4000, false},
                          Page{0x7BF00, false}, Page{0x7C000, true}, Page{0x7FF00, true}}) {
        SCOPED_TRACE(p.address);
        ChipBus bus(lockedW29C040());
        pageWrite(bus, p.address, {0x00, 0x01});
        bus.waitUs(150 + 10000);
        EXPECT_EQ(bus.cells()[p.address], p.locked ? 0xFF : 0x00);
        EXPECT_FALSE(bus.busy());
        unlock(bus, 0x2AAA);
        pageWrite(bus, p.address, {0x00, 0x01});
        bus.waitUs(150 + 10000);
        EXPECT_EQ(bus.cells()[p.address + 1], 0x01);
    }
}

TEST(PageWriteFlashTest, HighBootBlockLockedAloneUntilTheUnlock) {
    ChipModel model = *findChipModel("W29C040");
    model.highBootBlockLocked = true;
    ChipBus bus(model);
    QueryReads reads = query(bus);
    EXPECT_EQ(reads.low, 0x00);
    EXPECT_EQ(reads.high, 0xFF);
    // Both boot blocks get the same write; only the unlocked low one takes it.
    for (uint32_t address : {0x0000u, 0x7C000u}) {
        pageWrite(bus, address, {0x00});
        bus.waitUs(150 + 10000);
    }
    EXPECT_EQ(bus.cells()[0x0000], 0x00);
    EXPECT_EQ(bus.cells()[0x7C000], 0xFF);
    unlock(bus, 0x2AAA);
    EXPECT_EQ(query(bus).high, 0x00);
    pageWrite(bus, 0x7C000, {0x00});
    bus.waitUs(150 + 10000);
    EXPECT_EQ(bus.cells()[0x7C000], 0x00);
}

TEST(PageWriteFlashTest, PartsWithoutProtectionQueryIgnoreIt) {
    ChipBus bus("AT29C040A");
    bus.cells()[2] = 0x12;
    bus.command(0x80);
    bus.command(0x60);
    // 0x12 instead of 0x00 shows that the array answers, not the query mode.
    EXPECT_EQ(bus.r(2), 0x12);
    bus.command(0x80);
    bus.command(0x10);  // no chip erase either
    EXPECT_EQ(bus.cells()[2], 0x12);
}

}  // namespace
}  // namespace veldrune::sim
