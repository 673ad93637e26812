#include "sim/jedec_flash.h"

#include <gtest/gtest.h>

#include <string>

#include <algorithm>

#include "support/chip_bus.h"

namespace veldrune::sim {
namespace {

using testing::ChipBus;

// Enters ID mode with raw cycles; true when address 0 then reads an ID byte
// instead of the cell's 0x5A.
bool answersId(ChipBus& bus, uint32_t c1, uint32_t c2) {
    bus.cells()[0] = 0x5A;
    bus.w(c1, 0xAA);
    bus.w(c2, 0x55);
    bus.w(c1, 0x90);
    return bus.r(0) != 0x5A;
}

struct DecodingCase {
    const char* chip;
    uint32_t c1;
    uint32_t c2;
    bool answers;
};

class DecodingTest : public ::testing::TestWithParam<DecodingCase> {};

TEST_P(DecodingTest, AnswersOnlyItsOwnCommandAddresses) {
    const DecodingCase& c = GetParam();
    ChipBus bus(c.chip);
    EXPECT_EQ(answersId(bus, c.c1, c.c2), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DecodingTest,
    ::testing::Values(
        // full decoding (15 bits)
        DecodingCase{"SST39SF040", 0x5555, 0x2AAA, true},
        DecodingCase{"SST39SF040", 0xAAAA, 0x5555, false},
        DecodingCase{"SST39SF040", 0x555, 0x2AA, false},
        DecodingCase{"SST39SF040", 0x35555, 0x7AAAA, true},  // higher address bits are not decoded
        // 11 bits: 0x555 / 0x2AA
        DecodingCase{"Am29F040B", 0x5555, 0x2AAA, true},
        DecodingCase{"Am29F040B", 0x555, 0x2AA, true},
        DecodingCase{"Am29F040B", 0xAAAA, 0x5555, false},
        // 12 bits: 0xAAA / 0x555 (byte-mode 16-bit part)
        DecodingCase{"MBM29LV800BA", 0x5555, 0x2AAA, false},
        DecodingCase{"MBM29LV800BA", 0xAAAA, 0x5555, true},
        DecodingCase{"MBM29LV800BA", 0xAAA, 0x555, true},
        DecodingCase{"EN29F002T", 0x5555, 0x2AAA, false},
        DecodingCase{"EN29F002T", 0xAAAA, 0x5555, true}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(JedecFlashTest, BrokenSequenceIsDroppedAndKeepsTheMode) {
    struct Broken {
        uint32_t address;
        uint8_t value;
    };
    // Each replaces the second cycle of a 0x90 sequence.
    for (const Broken& b : {Broken{0x2AAA, 0x54}, Broken{0x2AAB, 0x55}, Broken{0x5555, 0x55}}) {
        SCOPED_TRACE(b.address);
        ChipBus bus("SST39SF040");
        bus.cells()[1] = 0x11;
        bus.w(0x5555, 0xAA);
        bus.w(b.address, b.value);
        bus.w(0x5555, 0x90);
        EXPECT_EQ(bus.r(1), 0x11);
        // A whole sequence after it is taken.
        bus.command(0x90);
        EXPECT_EQ(bus.r(1), 0xB7);
        // In ID mode a broken one leaves the part there.
        bus.w(0x5555, 0xAA);
        bus.w(b.address, b.value);
        bus.w(0x5555, 0xF1);
        EXPECT_EQ(bus.r(1), 0xB7);
    }
}

TEST(JedecFlashTest, ResetLeavesIdModeBySequenceOrByALoneF0Anywhere) {
    ChipBus bus("SST39SF040");
    bus.cells()[0] = 0x42;
    bus.command(0x90);
    ASSERT_EQ(bus.r(0), 0xBF);
    bus.command(0xF0);
    EXPECT_EQ(bus.r(0), 0x42);
    bus.command(0x90);
    bus.w(0x12345, 0xF0);
    EXPECT_EQ(bus.r(0), 0x42);
    // A 0xF0 that breaks a sequence resets as well.
    bus.command(0x90);
    bus.w(0x5555, 0xAA);
    bus.w(0x2AAA, 0xF0);
    EXPECT_EQ(bus.r(0), 0x42);
}

TEST(JedecFlashTest, EveryCatalogueChipGivesItsCodesWhereTheToolReadsThem) {
    for (const ChipModel& model : chipCatalogue()) {
        if (model.kind != ChipKind::Jedec && model.kind != ChipKind::PageWrite) continue;
        SCOPED_TRACE(model.name);
        ChipBus bus(model);
        std::fill(bus.cells().begin(), bus.cells().end(), uint8_t{0x33});
        const bool alternate = model.decoding == Decoding::MaskAAA;
        bus.command(0xF0, alternate);
        bus.command(0x90, alternate);
        uint8_t m = bus.r(0);
        uint8_t d = bus.r(alternate ? 2 : 1);
        if (m == 0x7F) {  // continuation code: the second ID location
            m = bus.r(0x100);
            d = bus.r(0x101);
        }
        EXPECT_EQ(m, model.manufacturer);
        EXPECT_EQ(d, model.device);
        bus.command(0xF0, alternate);
        EXPECT_EQ(bus.r(0), 0x33);
    }
}

struct IdByteCase {
    const char* chip;
    uint32_t address;
    uint8_t value;
};

class IdMapTest : public ::testing::TestWithParam<IdByteCase> {};

TEST_P(IdMapTest, AnswersInIdMode) {
    const IdByteCase& c = GetParam();
    ChipBus bus(c.chip);
    std::fill(bus.cells().begin(), bus.cells().end(), uint8_t{0x33});
    bus.command(0x90, bus.part->model().decoding == Decoding::MaskAAA);
    EXPECT_EQ(bus.r(c.address), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, IdMapTest,
    ::testing::Values(IdByteCase{"SST39SF040", 1, 0xB7},
                      IdByteCase{"SST39SF040", 0x80001, 0xB7},    // modulo the size
                      IdByteCase{"SST39SF040", 0x7FFF2, 0x00},    // any other address
                      IdByteCase{"MBM29LV800BA", 0, 0x04},
                      IdByteCase{"MBM29LV800BA", 1, 0x00},
                      IdByteCase{"MBM29LV800BA", 2, 0x5B},
                      IdByteCase{"EN29F002T", 1, 0x7F},
                      IdByteCase{"EN29F002T", 2, 0x00},
                      IdByteCase{"EN29F002T", 0x40100, 0x1C},     // 256 KB part
                      IdByteCase{"F49B002UA", 4, 0x7F},
                      IdByteCase{"F49B002UA", 8, 0x7F},
                      IdByteCase{"F49B002UA", 12, 0x8C},
                      IdByteCase{"F29C51002T", 2, 0x00},          // unprotected
                      IdByteCase{"F29C51002T", 0x7FFF2, 0x00}),
    [](const auto& info) { return std::to_string(info.index); });  // 0x3FFF2 on this part

TEST(JedecFlashTest, ProgramClearsBitsOnlyAndShowsStatusUntilItsEndTime) {
    ChipBus bus("SST39SF040");  // 14 us byte program
    bus.cells()[0x1234] = 0xF0;
    bus.command(0xA0);
    bus.w(0x1234, 0x3C);
    const uint64_t start = bus.now;
    EXPECT_EQ(bus.cells()[0x1234], 0x30);
    EXPECT_TRUE(bus.busy());

    const uint8_t first = bus.r(0x1234);
    const uint8_t second = bus.r(0x1234);
    const uint8_t third = bus.r(0);
    EXPECT_EQ(first ^ second, 0x40);  // DQ6 flips on every read
    EXPECT_EQ(second ^ third, 0x40);
    EXPECT_EQ(first & 0xBF, 0x80);    // DQ7: complement of bit 7 of 0x3C

    bus.command(0x90);  // ignored while busy
    bus.now = start + 14 * 1000 - 1;
    EXPECT_TRUE(bus.part->busy(bus.now));
    EXPECT_EQ(bus.part->read(0x1234, bus.now) & 0x80, 0x80);
    bus.now = start + 14 * 1000;
    EXPECT_FALSE(bus.part->busy(bus.now));
    EXPECT_EQ(bus.part->read(0x1234, bus.now), 0x30);
    EXPECT_EQ(bus.r(0x1234), 0x30);  // read mode: the 0x90 was not taken

    // Programming 0xC3 over 0x30 cannot set bits; DQ7 shows 0 for a byte with bit 7 set.
    bus.command(0xA0);
    bus.w(0x81234, 0xC3);  // 0x80000 beyond a 512 KB part is cell 0
    EXPECT_EQ(bus.r(0x1234) & 0x80, 0x00);
    EXPECT_EQ(bus.cells()[0x1234], 0x00);
}

TEST(JedecFlashTest, NoProgramWithoutTheA0SequenceOrInIdMode) {
    ChipBus bus("SST39SF040");
    bus.w(0x100, 0x00);
    bus.command(0x90);
    bus.command(0xA0);
    bus.w(0x100, 0x00);
    bus.command(0xF0);
    bus.command(0x80);  // a set-up in read mode is not a program either
    bus.w(0x100, 0x00);
    EXPECT_EQ(bus.cells()[0x100], 0xFF);
    EXPECT_FALSE(bus.busy());
}

struct EraseCase {
    const char* chip;
    uint8_t command;     // 0x10: chip erase at the command address
    uint32_t address;    // sector address
    uint32_t from;       // erased range [from, to)
    uint32_t to;
    uint32_t durationUs;
};

class EraseTest : public ::testing::TestWithParam<EraseCase> {};

TEST_P(EraseTest, ErasesItsUnitOnly) {
    const EraseCase& c = GetParam();
    ChipBus bus(c.chip);
    const bool alternate = bus.part->model().decoding == Decoding::MaskAAA;
    std::fill(bus.cells().begin(), bus.cells().end(), uint8_t{0x00});
    bus.command(0x80, alternate);
    if (c.command == 0x10) bus.command(0x10, alternate);
    else bus.commandAt(c.address, c.command, alternate);
    const uint64_t start = bus.now;

    std::vector<uint8_t> expected(bus.cells().size(), 0x00);
    std::fill(expected.begin() + c.from, expected.begin() + c.to, uint8_t{0xFF});
    EXPECT_TRUE(bus.cells() == expected);
    if (c.durationUs == 0) {
        EXPECT_FALSE(bus.busy());
        return;
    }
    const uint8_t a = bus.r(c.address);
    const uint8_t b = bus.r(c.address);
    EXPECT_EQ(a ^ b, 0x40);
    EXPECT_EQ(a & 0x80, 0x00);  // DQ7 is 0 during an erase
    bus.now = start + uint64_t{c.durationUs} * 1000 - 1;
    EXPECT_TRUE(bus.busy());
    EXPECT_EQ(bus.r(c.address), 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    Units, EraseTest,
    ::testing::Values(
        EraseCase{"SST39SF040", 0x30, 0x12345, 0x12000, 0x13000, 18000},
        EraseCase{"SST39SF040", 0x30, 0x81000, 0x01000, 0x02000, 18000},  // modulo the size
        EraseCase{"SST39SF040", 0x50, 0x12345, 0, 0, 0},                  // not its command
        EraseCase{"SST39SF040", 0x10, 0, 0, 0x80000, 70000},
        EraseCase{"SST39VF080", 0x50, 0x34567, 0x30000, 0x40000, 18000},  // 64 KB blocks
        EraseCase{"SST39VF080", 0x30, 0x34567, 0, 0, 0},
        EraseCase{"W39F010", 0x50, 0x1FFFF, 0x1F000, 0x20000, 25000},
        EraseCase{"Am29F040B", 0x30, 0x7FFFF, 0x70000, 0x80000, 700000},
        EraseCase{"AT49F040", 0x30, 0x10000, 0, 0, 0},                    // chip erase only
        EraseCase{"AT49F040", 0x10, 0, 0, 0x80000, 10000000},
        EraseCase{"MBM29LV800BA", 0x30, 0x10000, 0x10000, 0x20000, 1000000},
        EraseCase{"F29C51002T", 0x30, 0x3FFFF, 0x3FE00, 0x40000, 10000}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(JedecFlashTest, EraseSetUpNeedsItsSecondUnlock) {
    ChipBus bus("SST39SF040");
    std::fill(bus.cells().begin(), bus.cells().end(), uint8_t{0x00});
    bus.command(0x80);
    bus.w(0x1000, 0x30);  // the sector byte without the second unlock
    bus.command(0x80);
    bus.w(0x5555, 0xAA);
    bus.w(0x2AAA, 0x55);
    bus.w(0x2AAA, 0x10);  // chip erase on the wrong address
    EXPECT_EQ(std::count(bus.cells().begin(), bus.cells().end(), 0xFF), 0);
    EXPECT_FALSE(bus.busy());
}

}  // namespace
}  // namespace veldrune::sim
