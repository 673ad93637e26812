// The two byte access methods, register by register, and the flash address
// that each one reaches.
#include <gtest/gtest.h>

#include "link/link.h"
#include "support/link_support.h"
#include "support/sim_support.h"

namespace veldrune::link {
namespace {

using sim::testing::MemoryFlash;
using sim::testing::useMemoryFlash;
using test::Bench;
using test::machineToml;

// Makes single-byte reads and writes through Link and checks two records of them: the port trace,
// which fixes registers, values and order, and the accesses noted by MemoryFlash, which fix the
// address that arrived. The memory flash is put in and the flash window opened before the access;
// opening it adds nothing to the trace, so comparisons start at entry 0. The dialect in the
// machine text and the sataStyle given to Bench have to agree, or controller and method pair would
// speak different protocols.
TEST(ByteAccess, SataStyleReadSendsTheBankInTheSelectByte) {
    Bench bench(machineToml(1, "sata", "SST39SF040"), 1, 1);
    MemoryFlash& flash = useMemoryFlash(bench.machine(), 1);
    flash.cells()[0x7FFF2] = 0x3C;
    bench.openFlashWindow();
    EXPECT_EQ(bench.link.readFlashByte(0x7FFF2), 0x3C);
    // 0x7FFF2 splits into low word 0xFFF2 and bank 7, and the bank is added to the master's select
    // byte: 0xA0 + 7 = 0xA7.
    EXPECT_TRUE(bench.traceSince(0, bench.expect()
                                        .out(REG_ADDRESS_LOW, 0xF2)
                                        .out(REG_ADDRESS_HIGH, 0xFF)
                                        .out(REG_DEVICE, 0xA7)
                                        .out(REG_COMMAND, 0x00)
                                        .waitReady()
                                        .in(REG_DATA_BYTE, 0x3C)));
    EXPECT_EQ(flash.reads, std::vector<uint32_t>{0x7FFF2});
}

// The slave's select byte is 0xB0, so bank 15 gives 0xB0 + 0x0F = 0xBF. The data byte goes out
// first because the write command comes last and has to find it in place.
TEST(ByteAccess, SataStyleWriteOnASlaveInBank15) {
    Bench bench(machineToml(2, "sata", "SST39SF040"), 2, 1);
    MemoryFlash& flash = useMemoryFlash(bench.machine(), 2);
    bench.openFlashWindow();
    bench.link.writeFlashByte(0xF1234, 0x5A);
    EXPECT_TRUE(bench.traceSince(0, bench.expect()
                                        .out(REG_DATA_BYTE, 0x5A)
                                        .out(REG_ADDRESS_LOW, 0x34)
                                        .out(REG_ADDRESS_HIGH, 0x12)
                                        .out(REG_DEVICE, 0xBF)
                                        .out(REG_COMMAND, 0x01)
                                        .waitReady()));
    ASSERT_EQ(flash.writes.size(), 1u);
    EXPECT_EQ(flash.writes[0], std::make_pair(0xF1234u, uint8_t{0x5A}));
}

// Bit 16 of 0x1F000 becomes 0x80 and is ORed into the strobes: 0x15, 0x20 and 0x08 turn into 0x95,
// 0xA0 and 0x88. The address registers carry the remaining 0xF000.
TEST(ByteAccess, IdeStyleReadCarriesBit16InTheStrobes) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    MemoryFlash& flash = useMemoryFlash(bench.machine(), 1);
    flash.cells()[0x1F000] = 0xE1;
    bench.openFlashWindow();
    EXPECT_EQ(bench.link.readFlashByte(0x1F000), 0xE1);
    EXPECT_TRUE(bench.traceSince(0, bench.expect()
                                        .out(REG_CONTROL, 0x95)
                                        .out(REG_ADDRESS_HIGH, 0xF0)
                                        .out(REG_ADDRESS_LOW, 0x00)
                                        .waitReady()
                                        .out(REG_CONTROL, 0xA0)
                                        .out(REG_CONTROL, 0x88)
                                        .in(REG_DATA_BYTE, 0xE1)));
    EXPECT_EQ(flash.reads, std::vector<uint32_t>{0x1F000});
}

// The one status wait sits between the address latch and the data byte; the four strobes after it
// follow without a poll, and the flash has the byte when writeFlashByte returns.
TEST(ByteAccess, IdeStyleWriteEndsWithTheWriteStrobeAndNoWait) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    MemoryFlash& flash = useMemoryFlash(bench.machine(), 1);
    bench.openFlashWindow();
    bench.link.writeFlashByte(0x2AAA, 0x55);
    EXPECT_TRUE(bench.traceSince(0, bench.expect()
                                        .out(REG_CONTROL, 0x15)
                                        .out(REG_ADDRESS_HIGH, 0x2A)
                                        .out(REG_ADDRESS_LOW, 0xAA)
                                        .waitReady()
                                        .out(REG_DATA_BYTE, 0x55)
                                        .out(REG_CONTROL, 0x20)
                                        .out(REG_CONTROL, 0x40)
                                        .out(REG_CONTROL, 0x42)
                                        .out(REG_CONTROL, 0x01)));
    ASSERT_EQ(flash.writes.size(), 1u);
    EXPECT_EQ(flash.writes[0], std::make_pair(0x2AAAu, uint8_t{0x55}));
}

TEST(ByteAccess, IdeStyleTakesBits17To19FromTheFeaturesRegister) {
    struct Case {
        uint8_t features;
        uint32_t reached;
    };
    // The request stays 0x7FFF2, but the IDE-style pair passes on just its low 17 bits, 0x1FFF2.
    // The features value supplies the rest: 3 << 17 = 0x60000 gives 0x7FFF2, and 7 << 17 = 0xE0000
    // gives 0xFFFF2.
    for (const Case& c : {Case{0, 0x1FFF2}, Case{3, 0x7FFF2}, Case{7, 0xFFFF2}}) {
        SCOPED_TRACE(c.features);
        Bench bench(machineToml(3, "ide", "SST39SF040"), 3);
        MemoryFlash& flash = useMemoryFlash(bench.machine(), 3);
        bench.openFlashWindow();
        bench.link.out(REG_FEATURES, c.features);
        const uint8_t read = bench.link.readFlashByte(0x7FFF2);
        EXPECT_EQ(flash.reads, std::vector<uint32_t>{c.reached});
        EXPECT_EQ(read, flash.cells()[c.reached]);
        bench.link.writeFlashByte(0x7FFF2, 0x11);
        ASSERT_EQ(flash.writes.size(), 1u);
        EXPECT_EQ(flash.writes[0].first, c.reached);
    }
}

// A controller that is slow to answer: every pass of the wait puts the plain
// select byte (no bank bits) back into the device register.
TEST(ByteAccess, EveryPassOfANotReadyWaitRewritesThePlainSelectByte) {
    struct Case {
        const char* dialect;
        uint8_t sataStyle;
    };
    for (const Case& c : {Case{"ide", 0}, Case{"sata", 1}}) {
        SCOPED_TRACE(c.dialect);
        Bench bench(machineToml(2, c.dialect, "SST39SF040", "latency_ns = 20000\nnot_ready_status = 0xD0\n"), 2,
                    c.sataStyle);
        MemoryFlash& flash = useMemoryFlash(bench.machine(), 2);
        bench.openFlashWindow();
        // Bank 7 still arrives in the SATA case although the waiting passes write 0xB0 over 0xB7:
        // it has to be in place when the command is written, not afterwards. The IDE case keeps
        // bit 16 of 0x71234 and lands on 0x11234.
        EXPECT_EQ(bench.link.readFlashByte(0x71234), flash.cells()[c.sataStyle ? 0x71234 : 0x11234]);
        test::Expect e = bench.expect();
        if (c.sataStyle) {
            e.out(REG_ADDRESS_LOW, 0x34).out(REG_ADDRESS_HIGH, 0x12).out(REG_DEVICE, 0xB7).out(REG_COMMAND, 0x00);
            e.waitReady(5).in(REG_DATA_BYTE);
        } else {
            e.out(REG_CONTROL, 0x95).out(REG_ADDRESS_HIGH, 0x12).out(REG_ADDRESS_LOW, 0x34);
            e.waitReady(5).out(REG_CONTROL, 0xA0).out(REG_CONTROL, 0x88).in(REG_DATA_BYTE);
        }
        EXPECT_TRUE(bench.traceSince(0, e));
    }
}

// Address 0x20304 has bit 17 set and bit 16 clear, so the pairs end at different cells: SATA style
// keeps bank 2, IDE style reads 0x00304. Style 0x80 shows that the choice is a test against zero,
// not against 1.
TEST(ByteAccess, AnyNonZeroSataStyleChoosesTheSataPair) {
    for (uint8_t style : {0, 1, 0x80}) {
        SCOPED_TRACE(int{style});
        Bench bench(machineToml(1, style ? "sata" : "ide", "SST39SF040"), 1, style);
        MemoryFlash& flash = useMemoryFlash(bench.machine(), 1);
        bench.openFlashWindow();
        bench.link.readFlashByte(0x20304);
        EXPECT_EQ(flash.reads, std::vector<uint32_t>{style ? 0x20304u : 0x00304u});
        ASSERT_FALSE(bench.trace().empty());
        EXPECT_EQ(bench.trace()[0].port, style ? 0x1F4 : 0x1F2);
    }
}

}  // namespace
}  // namespace veldrune::link
