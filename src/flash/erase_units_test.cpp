// The erase units of the catalogue chips, checked against the simulated
// parts' own sector maps, and the erase of one unit of a boot-block part.
#include "flash/erase_units.h"

#include <gtest/gtest.h>

#include "sim/flash_part.h"
#include "support/flash_support.h"
#include "support/link_support.h"

namespace veldrune::flash {
namespace {

using link::test::Bench;
using link::test::machineToml;
using test::identified;

struct UnitCase {
    const char* name;
    const char* chip;
    uint16_t algorithm;
    // Sets the unit size only for the page-write and serial rows; eraseUnits does not read it for
    // a JEDEC chip.
    uint32_t pageSize;
    uint32_t rowSector;  // the type row's sector column
    size_t count;        // units; 0: erased only whole
    FlashRange second;   // the second unit
};

class EraseUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(EraseUnits, CoverTheChipAsItErases) {
    const UnitCase& c = GetParam();
    const FlashState flash = identified(c.chip, c.algorithm, c.pageSize, c.rowSector);
    const std::vector<FlashRange> units = eraseUnits(flash);
    // Must stop the test on a mismatch, since units[1] is read below.
    ASSERT_EQ(units.size(), c.count);
    if (c.count == 0) return;
    EXPECT_EQ(units[1].start, c.second.start);
    EXPECT_EQ(units[1].length, c.second.length);
    // Each unit must start where the one before it ended, which rules out gaps and overlaps. For
    // the top boot block the sum is 3 * 0x10000 + 0x8000 + 2 * 0x2000 + 0x4000 = 0x40000.
    uint32_t next = 0;
    for (const FlashRange& unit : units) {
        EXPECT_EQ(unit.start, next);
        next += unit.length;
    }
    EXPECT_EQ(next, flash.type.flashSize);
    // A JEDEC chip's units are the simulated part's sectors, one for one.
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    if (c.algorithm != WRT_JEDEC || model->sectorSizes.empty()) return;
    ASSERT_EQ(units.size(), model->sectorSizes.size());
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].length, model->sectorSizes[i]) << i;
}

// The bottom boot block has 4 small sectors and 15 of 64 KB, hence 19. In the last row 0x80000
// leaves a remainder of 0x2000 when divided by 0x3000, so no units are given.
INSTANTIATE_TEST_SUITE_P(
    Chips, EraseUnits,
    ::testing::Values(UnitCase{"SmallSectors", "SST39SF040", WRT_JEDEC, 128, 0x1000, 128, {0x1000, 0x1000}},
                      UnitCase{"BottomBootBlock", "MBM29LV800BA", WRT_JEDEC, 128, 0x10000, 19, {0x4000, 0x2000}},
                      UnitCase{"TopBootBlock", "EN29F002T", WRT_JEDEC, 128, 0x10000, 7, {0x10000, 0x10000}},
                      UnitCase{"ErasedOnlyWhole", "AT49F040", WRT_JEDEC, 128, 0x10000, 0, {}},
                      UnitCase{"PageWritePages", "W29C040", WRT_ATMEL, 0x100, 0x100, 2048, {0x100, 0x100}},
                      UnitCase{"SerialPages", "SST25VF040", WRT_SERIAL, 0x1000, 0x1000, 128, {0x1000, 0x1000}},
                      UnitCase{"RowThatDoesNotDivideTheChip", "SST39SF040", WRT_JEDEC, 128, 0x3000, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EraseUnit, TakesOneBootSectorAndNothingBeside) {
    Bench bench(machineToml(1, "ide", "MBM29LV800BA", "", "sector_erase_us = 20000\n"));
    bench.openFlashWindow();
    std::vector<uint8_t>& cells = bench.drive().flash().cells();
    // 0x12 has bit 7 clear, so a sector that was not erased cannot pass the bit 7 check in
    // eraseSector.
    std::fill(cells.begin(), cells.end(), 0x12);
    FlashState flash = identified("MBM29LV800BA", WRT_JEDEC);
    flash.alternateAddressSet = true;
    ASSERT_TRUE(eraseUnit(bench.link, flash, FlashRange{0x4000, 0x2000}));
    // These 64 KB hold all four boot sectors, so the neighbours on both sides, ending at 0x4000
    // and starting at 0x6000, are checked too.
    for (uint32_t i = 0; i < 0x10000; ++i)
        ASSERT_EQ(cells[i], i >= 0x4000 && i < 0x6000 ? 0xFF : 0x12) << std::hex << i;
    EXPECT_EQ(bench.machine().console(), "");
}

}  // namespace
}  // namespace veldrune::flash
