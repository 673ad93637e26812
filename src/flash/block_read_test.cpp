// Block read (serial flash, SATA style, IDE style) and block verify against
// the bank buffers, register by register.
#include "flash/block_read.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/link_support.h"
#include "support/sim_support.h"

namespace veldrune::flash {
namespace {

using link::REG_ADDRESS_HIGH;
using link::REG_ADDRESS_LOW;
using link::REG_COMMAND;
using link::REG_CONTROL;
using link::REG_DATA_BYTE;
using link::REG_DEVICE;
using link::REG_FEATURES;
using link::test::Bench;
using link::test::machineToml;
using sim::testing::MemoryFlash;
using sim::testing::useMemoryFlash;

// Nanoseconds in a millisecond, to match the times in the trace.
constexpr uint64_t MS = 1'000'000;

// Adds in 32 bits and cuts to 16 at the end. This equals wrapping after each byte, because 65,536
// divides the 32-bit range.
uint16_t sum16(const uint8_t* bytes, size_t count) {
    return static_cast<uint16_t>(std::accumulate(bytes, bytes + count, 0u));
}

// The writeAlgorithm field is the one that sends readFlashBlock down the serial path; the type
// codes play no part in that choice.
FlashState serialFlash() {
    FlashState flash;
    flash.type.manufacturerCode = 0x00;
    flash.type.deviceCode = 0x01;
    flash.type.algorithm = WRT_SERIAL;
    flash.writeAlgorithm = WRT_SERIAL;
    flash.pageSize = 4096;
    return flash;
}

// The serial block read: set-up, the control wait, then eight offset
// settings each followed by 256 reads of the data byte register.
link::test::Expect serialReadSteps(Bench& bench, uint32_t address, const std::vector<uint8_t>& cells) {
    link::test::Expect e = bench.expect();
    e.out(REG_CONTROL, 0x00).out(REG_CONTROL, 0x00).out(REG_ADDRESS_HIGH, 0x00).out(REG_ADDRESS_LOW, 0x00);
    e.out(REG_FEATURES, static_cast<uint8_t>(address >> 16))
        .out(REG_ADDRESS_HIGH, static_cast<uint8_t>(address >> 8))
        .out(REG_ADDRESS_LOW, static_cast<uint8_t>(address));
    // The wait is expected to follow the start code directly, as the delay between them touches no
    // port.
    e.out(REG_CONTROL, 0x01).waitControl(0x01, 1);
    e.out(REG_FEATURES, 0x00).out(REG_ADDRESS_HIGH, 0x00).out(REG_ADDRESS_LOW, 0x00);
    for (uint32_t j = 0; j < 2048; ++j) {
        if (j % 256 == 0) e.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(j >> 8)).out(REG_ADDRESS_LOW, 0x00);
        // The index is taken modulo the chip's size, so an address beyond the last cell is
        // expected to wrap to the start.
        e.in(REG_DATA_BYTE, cells[(address + j) % cells.size()]);
    }
    return e;
}

// Runs the same read on both link styles and expects the same registers in the same order, which
// shows that the style does not matter for a serial flash.
TEST(ReadFlashBlock, SerialFlashMovesTwoKilobytesThroughTheControllersBuffer) {
    for (uint8_t sataStyle : {0, 1}) {
        SCOPED_TRACE(int{sataStyle});
        Bench bench(machineToml(1, sataStyle ? "sata" : "ide", "SST25VF040", "serial_read_ns = 15000000\n"), 1,
                    sataStyle);
        std::vector<uint8_t>& cells = bench.drive().flash().cells();
        // i * 31 alone repeats every 256 bytes. Adding i >> 11, the number of the 2 KB block,
        // makes neighbouring blocks differ, so data from the block next door would fail. Offsets
        // within the block are covered by the register trace.
        for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
        bench.openFlashWindow();
        FlashState flash = serialFlash();
        std::vector<uint8_t> transfer(TRANSFER_SIZE, 0);
        // The address splits into 0x01 for features, 0x08 for address high and 0x00 for address
        // low.
        const uint16_t sum = readFlashBlock(bench.link, flash, 0x10800, transfer.data());
        EXPECT_TRUE(std::equal(transfer.begin(), transfer.end(), cells.begin() + 0x10800));
        EXPECT_EQ(sum, sum16(cells.data() + 0x10800, 2048));
        EXPECT_TRUE(bench.traceSince(0, serialReadSteps(bench, 0x10800, cells)));
        // 10 ms before the control wait, 10 ms after the last byte.
        const auto& t = bench.trace();
        // Seven set-up writes fill entries 0 to 6. Entry 7 is the control write of 0x01, and entry
        // 8 is the first read of the wait.
        EXPECT_GE(t[8].timeNs - t[7].timeNs, 10 * MS);
        // No port is touched after the last data byte, so the closing delay shows as the distance
        // between the clock and the last trace entry.
        EXPECT_GE(bench.machine().nowNs() - t.back().timeNs, 10 * MS);
    }
}

// Reads the last 2 KB of a 512 KB chip, 0x80000 - 0x800 = 0x7F800, with every cell erased.
TEST(ReadFlashBlock, ErasedSerialBlockSumWraps) {
    Bench bench(machineToml(1, "ide", "M25P40", "serial_read_ns = 15000000\n"));
    bench.openFlashWindow();
    FlashState flash = serialFlash();
    flash.type.deviceCode = 0x02;
    std::vector<uint8_t> transfer(TRANSFER_SIZE, 0);
    const uint16_t sum = readFlashBlock(bench.link, flash, 0x7F800, transfer.data());
    // 2,048 bytes of 0xFF add up to 0x7F800, of which the low 16 bits remain.
    EXPECT_EQ(sum, 0xF800);
    EXPECT_EQ(transfer, std::vector<uint8_t>(TRANSFER_SIZE, 0xFF));
    EXPECT_TRUE(bench.traceSince(0, serialReadSteps(bench, 0x7F800, bench.drive().flash().cells())));
}

TEST(ReadFlashBlock, IdeStyleSetsTheBankOnceThenReadsInline) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    MemoryFlash& chip = useMemoryFlash(bench.machine(), 1);
    bench.openFlashWindow();
    FlashState flash;
    flash.writeAlgorithm = WRT_JEDEC;
    std::vector<uint8_t> transfer(TRANSFER_SIZE, 0);
    const uint16_t sum = readFlashBlock(bench.link, flash, 0x3FF00, transfer.data());
    link::test::Expect e = bench.expect();
    // Address 0x3FF00 has 3 above its low 16 bits. Bits 17 to 19 are therefore 1, the value for
    // features, and bit 16 travels with each read. Both writes come once, before the loop.
    e.out(REG_DEVICE, 0xA0).out(REG_FEATURES, 0x01);
    std::vector<uint32_t> addresses;
    for (uint32_t i = 0; i < 256; ++i) {
        // The block runs from 0x3FF00 to 0x3FFFF, so the high byte stays 0xFF and the low byte
        // counts up.
        e.out(REG_CONTROL, 0x95).out(REG_ADDRESS_HIGH, 0xFF).out(REG_ADDRESS_LOW, static_cast<uint8_t>(i));
        e.waitReady().out(REG_CONTROL, 0xA0).out(REG_CONTROL, 0x88).in(REG_DATA_BYTE, chip.cells()[0x3FF00 + i]);
        addresses.push_back(0x3FF00 + i);
    }
    EXPECT_TRUE(bench.traceSince(0, e));
    // The chip's own list of addresses checks the bank decoding separately from the register
    // values.
    EXPECT_EQ(chip.reads, addresses);
    // The comparison ends at 256 bytes because a parallel block fills no more of the 2,048-byte
    // buffer.
    EXPECT_TRUE(std::equal(transfer.begin(), transfer.begin() + 256, chip.cells().begin() + 0x3FF00));
    EXPECT_EQ(sum, sum16(chip.cells().data() + 0x3FF00, 256));
}

TEST(ReadFlashBlock, SataStyleReadsByteByByteAndSums) {
    struct Case {
        bool erased;
        uint32_t address;
    };
    for (const Case& c : {Case{true, 0x5FF00}, Case{false, 0xF0200}}) {
        SCOPED_TRACE(c.address);
        // Position 2 is a slave drive, so the device register values start from 0xB0 here, not
        // from 0xA0.
        Bench bench(machineToml(2, "sata", "SST39SF040"), 2, 1);
        MemoryFlash& chip = useMemoryFlash(bench.machine(), 2);
        if (c.erased) std::fill(chip.cells().begin(), chip.cells().end(), uint8_t{0xFF});
        bench.openFlashWindow();
        FlashState flash;
        flash.writeAlgorithm = WRT_JEDEC;
        std::vector<uint8_t> transfer(TRANSFER_SIZE, 0);
        const uint16_t sum = readFlashBlock(bench.link, flash, c.address, transfer.data());
        link::test::Expect e = bench.expect();
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t a = c.address + i;
            // The whole address is written again for each byte. Bits 16 to 19 are added to the
            // device value: 0x5FF00 gives 0xB5 and 0xF0200 gives 0xBF.
            e.out(REG_ADDRESS_LOW, static_cast<uint8_t>(a))
                .out(REG_ADDRESS_HIGH, static_cast<uint8_t>(a >> 8))
                .out(REG_DEVICE, static_cast<uint8_t>(0xB0 + (a >> 16)))
                .out(REG_COMMAND, 0x00)
                .waitReady()
                .in(REG_DATA_BYTE, chip.cells()[a]);
        }
        EXPECT_TRUE(bench.traceSince(0, e));
        EXPECT_TRUE(std::equal(transfer.begin(), transfer.begin() + 256, chip.cells().begin() + c.address));
        // 256 erased bytes add up to 256 * 0xFF = 0xFF00, which just fits 16 bits.
        EXPECT_EQ(sum, c.erased ? 0xFF00 : sum16(chip.cells().data() + c.address, 256));
    }
}

// The image in slot 1 from offset 0x40 holds the flash bytes from A on.
class VerifyBlock : public ::testing::Test {
protected:
    static constexpr uint32_t A = 0x20100;
    static constexpr uint32_t OFFSET = 0x40;

    // Copies 256 flash bytes into the image, at OFFSET past 0x8000 in the bank buffer. With
    // another flashFrom the image holds bytes from elsewhere than A, which the bank selection test
    // relies on.
    void prepare(Bench& bench, MemoryFlash& chip, uint32_t flashFrom = A) {
        std::copy_n(chip.cells().begin() + flashFrom, 256, bank.begin() + 0x8000 + OFFSET);
        bench.openFlashWindow();
    }
    // A view into bank, not a copy: a byte changed in bank after prepare() is seen by the verify.
    std::span<const uint8_t> at(uint32_t count) const { return std::span(bank).subspan(0x8000 + OFFSET, count); }
    std::vector<uint8_t> bank = std::vector<uint8_t>(0x10000, 0xFF);
};

TEST_F(VerifyBlock, StopsAtTheFirstDifference) {
    struct Case {
        uint8_t sataStyle;
        uint16_t count;
        int differAt;  // -1: none
        bool result;
        // Number of flash reads expected: the position of the difference plus one, or the full
        // count when nothing differs. A difference at 127 takes 128 reads, one at 0 takes a single
        // read.
        size_t reads;
    };
    const Case cases[] = {
        {0, 128, 127, false, 128}, {1, 128, 127, false, 128}, {0, 128, 0, false, 1},
        {1, 128, -1, true, 128},   {0, 256, -1, true, 256},   {1, 1, -1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.sataStyle} << " count " << c.count << " differ " << c.differAt);
        Bench bench(machineToml(1, c.sataStyle ? "sata" : "ide", "SST39SF040"), 1, c.sataStyle);
        MemoryFlash& chip = useMemoryFlash(bench.machine(), 1);
        prepare(bench, chip);
        // The image is changed, not the chip. Flipping one bit guarantees a difference whatever
        // the cell holds.
        if (c.differAt >= 0) bank[0x8000 + OFFSET + c.differAt] ^= 0x01;
        // IDE style: the caller has set bits 17-19 for the bank.
        if (c.sataStyle == 0) bench.link.out(REG_FEATURES, 0x01);
        chip.reads.clear();
        EXPECT_EQ(verifyFlashBlock(bench.link, at(c.count), A), c.result);
        // Stops the test on a wrong count, since the loop below would otherwise index past the end
        // of the list.
        ASSERT_EQ(chip.reads.size(), c.reads);
        for (size_t i = 0; i < c.reads; ++i) EXPECT_EQ(chip.reads[i], A + i);
    }
}

TEST_F(VerifyBlock, IdeStyleReadsFromTheBankThatTheFeaturesRegisterSelects) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    MemoryFlash& chip = useMemoryFlash(bench.machine(), 1);
    prepare(bench, chip, 0x51000);  // the image holds bank 5's bytes
    bench.link.out(REG_FEATURES, 0x02);  // bits 17-19 = 2: banks 4 and 5
    // Marked after the features write, so that the trace compared below holds just what the verify
    // does.
    const size_t from = bench.mark();
    chip.reads.clear();
    // The address asks for bank 1, but just its bit 16 and low 16 bits count. With features at 2
    // the read lands at 2 * 0x20000 + 0x10000 + 0x1000 = 0x51000, where the image was taken from.
    EXPECT_TRUE(verifyFlashBlock(bench.link, at(64), 0x11000));
    link::test::Expect e = bench.expect();
    for (uint32_t i = 0; i < 64; ++i) {
        e.out(REG_CONTROL, 0x95).out(REG_ADDRESS_HIGH, 0x10).out(REG_ADDRESS_LOW, static_cast<uint8_t>(i));
        e.waitReady().out(REG_CONTROL, 0xA0).out(REG_CONTROL, 0x88).in(REG_DATA_BYTE, chip.cells()[0x51000 + i]);
    }
    EXPECT_TRUE(bench.traceSince(from, e)) << "neither the device nor the features register is written";
    ASSERT_EQ(chip.reads.size(), 64u);
    EXPECT_EQ(chip.reads.front(), 0x51000u);
}

// An empty span must count as equal on both link styles and leave the ports alone.
TEST_F(VerifyBlock, NothingToCompareReadsNothing) {
    for (uint8_t sataStyle : {0, 1}) {
        Bench bench(machineToml(1, sataStyle ? "sata" : "ide", "SST39SF040"), 1, sataStyle);
        MemoryFlash& chip = useMemoryFlash(bench.machine(), 1);
        bench.openFlashWindow();
        const size_t from = bench.mark();
        EXPECT_TRUE(verifyFlashBlock(bench.link, {}, 0));
        EXPECT_EQ(chip.reads.size(), 0u);
        EXPECT_EQ(bench.mark(), from) << "no port access";
    }
}

// A range is read in blocks from its start: the last block whole on the
// port, only its part inside the range kept; the caller may stop after any block.
TEST(ReadRange, ReadsBlocksFromItsStartAndKeepsOnlyTheRange) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    MemoryFlash& chip = useMemoryFlash(bench.machine(), 1);
    bench.openFlashWindow();
    FlashState flash;
    flash.writeAlgorithm = WRT_JEDEC;
    // 0x250 bytes are two blocks of 256 and 80 bytes more, so the third block is kept in part.
    std::vector<uint8_t> into(0x250, 0);
    chip.reads.clear();
    // The start is not a multiple of 256. Blocks count from the start itself, so the first read is
    // at 0x1F080 and not at 0x1F000.
    const uint16_t sum = readRange(bench.link, flash, 0x1F080, into);
    EXPECT_TRUE(std::equal(into.begin(), into.end(), chip.cells().begin() + 0x1F080));
    EXPECT_EQ(sum, sum16(chip.cells().data() + 0x1F080, 0x250));
    ASSERT_EQ(chip.reads.size(), 3u * 256) << "three whole blocks";
    EXPECT_EQ(chip.reads.front(), 0x1F080u);

    std::vector<uint32_t> dones;
    chip.reads.clear();
    // The callback returns true at 0x100 and false at 0x200, which leaves the third block of the
    // same buffer unread.
    readRange(bench.link, flash, 0x20000, into, [&dones](uint32_t done) {
        dones.push_back(done);
        return done < 0x200;
    });
    EXPECT_EQ(dones, (std::vector<uint32_t>{0x100, 0x200}));
    EXPECT_EQ(chip.reads.size(), 0x200u) << "no block read after the stop";
}

}  // namespace
}  // namespace veldrune::flash
