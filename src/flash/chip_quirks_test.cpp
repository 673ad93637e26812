// The quirk table: a chip gets its own row and its manufacturer's together,
// and nothing from a row of another chip.
#include "flash/chip_quirks.h"

#include <gtest/gtest.h>

namespace veldrune::flash {
namespace {

// A chip's codes and the complete set of flags expected for it.
struct QuirkCase {
    const char* name;
    uint8_t manufacturer;
    uint8_t device;
    uint16_t flags;
};

class ChipQuirkRows : public ::testing::TestWithParam<QuirkCase> {};

// Compares the whole flag word, so a flag too many fails just as a missing one does.
TEST_P(ChipQuirkRows, MergeTheChipsRowWithItsManufacturers) {
    const QuirkCase& c = GetParam();
    EXPECT_EQ(chipQuirks(c.manufacturer, c.device).flags, c.flags);
}

// The cases cover no match, a manufacturer's row alone, a chip's row alone and both together.
// Device 0x5B has rows under 0xC2 and 0x04, and manufacturer 0x20 has one for 0xEF, so the pair
// 0x20, 0x5B shows that both codes must fit the same row. The two serial chips share manufacturer
// code 0x00 and differ in the device code, so a match on the manufacturer alone would wrongly give
// the second one a flag. Each name becomes part of a test name and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Chips, ChipQuirkRows,
    ::testing::Values(QuirkCase{"Sst39sf040HasNone", 0xBF, 0xB7, 0},
                      QuirkCase{"UnknownChipHasNone", 0xFF, 0xFF, 0},
                      QuirkCase{"Am29F040bTakesTheManufacturersPollRead", 0x01, 0xA4, QUIRK_EXTRA_POLL_READ},
                      QuirkCase{"Am29lv008bbAddsWholeChipErase", 0x01, 0x37,
                                QUIRK_EXTRA_POLL_READ | QUIRK_WHOLE_CHIP_ERASE},
                      QuirkCase{"Mx29f022bComplementsAndErasesWhole", 0xC2, 0x37,
                                QUIRK_COMPLEMENT_ADDRESS | QUIRK_WHOLE_CHIP_ERASE},
                      QuirkCase{"A29040bVerifiesPages", 0x37, 0x86, QUIRK_PAGE_VERIFY},
                      QuirkCase{"Amic34AlsoPollsOnceMore", 0x37, 0x34, QUIRK_PAGE_VERIFY | QUIRK_EXTRA_POLL_READ},
                      QuirkCase{"Sst39vf080BlockEraseAndComplement", 0xBF, 0xD8,
                                QUIRK_BLOCK_ERASE_COMMAND | QUIRK_COMPLEMENT_ADDRESS},
                      QuirkCase{"DeviceCodeOfAnotherMakerTakesNothing", 0x20, 0x5B, 0},
                      QuirkCase{"SerialSstSetsUp", 0x00, 0x01, QUIRK_SERIAL_SETUP},
                      QuirkCase{"SerialStDoesNot", 0x00, 0x02, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veldrune::flash
