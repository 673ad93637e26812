/*
 * Checks the catalogue of simulated flash chips against a separate table of codes and sizes, and
 * the part objects built from it. Lookups by name lead from a table row to its model, and
 * makeFlashPart leads from a model to a part whose class must fit the model's kind. Other tests
 * cover the spelling of names, the erase commands, and models whose sizes are zero.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/flash_part.h"
#include "sim/ice_flash.h"
#include "sim/jedec_flash.h"
#include "sim/page_write_flash.h"
#include "sim/serial_flash.h"

namespace veldrune::sim {
namespace {

// Expected values for one catalogue entry, written out here instead of taken from the catalogue,
// so that a changed code or size there makes a test fail.
struct Row {
    const char* name;
    ChipKind kind;
    uint8_t manufacturer;
    uint8_t device;
    uint32_t size;
    Decoding decoding;
    uint32_t sectorSize;  // erase unit; page size for page-write parts
};

constexpr ChipKind J = ChipKind::Jedec;
constexpr ChipKind P = ChipKind::PageWrite;
constexpr ChipKind S = ChipKind::Serial;
constexpr Decoding F = Decoding::Full;
constexpr Decoding A2 = Decoding::Mask2AA;
constexpr Decoding A3 = Decoding::MaskAAA;

// The parts of the drives, with their data-sheet codes.
const Row kRows[] = {
    {"SST39SF010A", J, 0xBF, 0xB5, 0x20000, F, 0x1000},
    {"SST39SF040", J, 0xBF, 0xB7, 0x80000, F, 0x1000},
    {"SST39VF080", J, 0xBF, 0xD8, 0x100000, F, 0x10000},
    {"W39F010", J, 0xDA, 0xA1, 0x20000, F, 0x1000},
    {"Am29F040B", J, 0x01, 0xA4, 0x80000, A2, 0x10000},
    {"Am29LV008BB", J, 0x01, 0x37, 0x100000, A2, 0x10000},
    {"MX29F040", J, 0xC2, 0xA4, 0x80000, A2, 0x10000},
    {"MX29F022B", J, 0xC2, 0x37, 0x40000, A2, 0x10000},
    {"A29040B", J, 0x37, 0x86, 0x80000, A2, 0x10000},
    {"AT49F040", J, 0x1F, 0x13, 0x80000, F, 0x10000},
    {"W49F002U", J, 0xDA, 0x0B, 0x40000, F, 0x10000},
    {"MBM29LV800BA", J, 0x04, 0x5B, 0x100000, A3, 0x10000},
    {"EN29F002T", J, 0x1C, 0x92, 0x40000, A3, 0x10000},
    {"F49B002UA", J, 0x8C, 0x00, 0x40000, F, 0x1000},
    {"F29C51002T", J, 0x40, 0x02, 0x40000, F, 0x200},
    {"W29C040", P, 0xDA, 0x46, 0x80000, F, 0x100},
    {"W29C020", P, 0xDA, 0x45, 0x40000, F, 0x80},
    {"AT29C040A", P, 0x1F, 0xA4, 0x80000, F, 0x100},
    {"AT29C010A", P, 0x1F, 0xD5, 0x20000, F, 0x80},
    {"SST25VF040", S, 0x00, 0x01, 0x80000, F, 0x1000},
    {"M25P40", S, 0x00, 0x02, 0x80000, F, 0x10000},
    {"ICE28LF010", ChipKind::Ice, 0x00, 0x00, 0x20000, F, 0x80},
};

TEST(ChipCatalogueTest, HoldsEveryPartWithItsCodesAndSizes) {
    // With equal counts and each differently named row found below, the catalogue can hold no part
    // that the table lacks.
    EXPECT_EQ(chipCatalogue().size(), std::size(kRows));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const ChipModel* model = findChipModel(row.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->name, row.name);
        EXPECT_EQ(model->kind, row.kind);
        EXPECT_EQ(model->manufacturer, row.manufacturer);
        EXPECT_EQ(model->device, row.device);
        EXPECT_EQ(model->size, row.size);
        // The serial and ICE entries are built without setting a decoding, so the Full in their
        // rows only fills the column and is not compared.
        if (row.kind == J || row.kind == P) {
            EXPECT_EQ(model->decoding, row.decoding);
        }
        EXPECT_EQ(model->sectorSize, row.sectorSize);
        // For page-write parts one column serves two fields: W29C020 must have 0x80 as both its
        // sector size and its page size.
        if (row.kind == P) {
            EXPECT_EQ(model->pageSize, row.sectorSize);
        }
        EXPECT_GT(model->programUs, 0u);
    }
}

TEST(ChipCatalogueTest, FindsNamesWhateverTheirCase) {
    // Compares addresses, not contents: both spellings must lead to the same entry of the one
    // static catalogue.
    EXPECT_EQ(findChipModel("sst39sf040"), findChipModel("SST39SF040"));
    EXPECT_EQ(findChipModel("am29f040b")->name, "Am29F040B");
    // One character short, then one too many: a name must match over its full length, so a common
    // prefix is not enough.
    EXPECT_EQ(findChipModel("SST39SF04"), nullptr);
    EXPECT_EQ(findChipModel("SST39SF0400"), nullptr);
    EXPECT_EQ(findChipModel(""), nullptr);
}

// The tool sends 0x50 to the parts 0xA1DA and 0xD8BF and 0x30 to the others,
// and erases the parts of its chip-erase list whole: the models must agree.
TEST(ChipCatalogueTest, EraseCommandsFitTheParts) {
    // Device code in the high byte, manufacturer in the low byte. The list also holds codes with
    // no catalogue entry, such as 0x041F; the loop goes over the models, so those are simply not
    // met.
    const uint16_t chipEraseOnly[] = {0x041F, 0x131F, 0x051F, 0x0BDA, 0x3EC2,
                                      0x37C2, 0xDAC2, 0x5BC2, 0x3E01, 0x3701};
    for (const ChipModel& model : chipCatalogue()) {
        // The page-write and serial entries are built without a chip erase time, so the checks
        // below hold for JEDEC parts alone.
        if (model.kind != ChipKind::Jedec) continue;
        SCOPED_TRACE(model.name);
        // AT49F040 has device 0x13 and manufacturer 0x1F, which gives 0x131F, a code in the list;
        // its sector erase command must therefore be 0.
        const uint16_t flashId = static_cast<uint16_t>(model.device << 8 | model.manufacturer);
        EXPECT_GT(model.chipEraseUs, 0u);
        if (std::ranges::find(chipEraseOnly, flashId) != std::end(chipEraseOnly)) {
            EXPECT_EQ(model.sectorEraseCommand, 0);
        } else {
            // W39F010 gives 0xA1DA and SST39VF080 gives 0xD8BF, the two that take 0x50.
            EXPECT_EQ(model.sectorEraseCommand, flashId == 0xA1DA || flashId == 0xD8BF ? 0x50 : 0x30);
            EXPECT_GT(model.sectorEraseUs, 0u);
        }
    }
}

TEST(ChipCatalogueTest, BuildsTheRightPartWithErasedCells) {
    for (const ChipModel& model : chipCatalogue()) {
        SCOPED_TRACE(model.name);
        const auto part = makeFlashPart(model);
        EXPECT_EQ(part->model().name, model.name);
        ASSERT_EQ(part->cells().size(), model.size);
        // Erased flash reads as all ones, and programming can only clear bits, so a new part has
        // to start at 0xFF throughout.
        EXPECT_TRUE(std::ranges::all_of(part->cells(), [](uint8_t b) { return b == 0xFF; }));
        FlashPart* p = part.get();
        switch (model.kind) {
        case ChipKind::Jedec:
            EXPECT_NE(dynamic_cast<JedecFlash*>(p), nullptr);
            // The cast above would also succeed for a class derived from JedecFlash, so this one
            // rules out a page-write part in its place.
            EXPECT_EQ(dynamic_cast<PageWriteFlash*>(p), nullptr);
            break;
        case ChipKind::PageWrite: EXPECT_NE(dynamic_cast<PageWriteFlash*>(p), nullptr); break;
        case ChipKind::Serial: EXPECT_NE(dynamic_cast<SerialFlash*>(p), nullptr); break;
        case ChipKind::Ice: EXPECT_NE(dynamic_cast<IceFlash*>(p), nullptr); break;
        }
    }
}

TEST(ChipCatalogueTest, ModelsWithoutUsableSizesStillDecodeEveryAddress) {
    // A copy, so that the zero sizes set below do not reach the shared catalogue.
    ChipModel odd = *findChipModel("W29C040");
    // Any address arithmetic that divides by the size or page size would now divide by zero, which
    // each of the four classes has to avoid.
    odd.size = 0;
    odd.pageSize = 0;
    for (ChipKind kind : {ChipKind::Jedec, ChipKind::PageWrite, ChipKind::Serial, ChipKind::Ice}) {
        odd.kind = kind;
        const auto part = makeFlashPart(odd);
        EXPECT_EQ(part->read(0x12345, 0), 0xFF);
        // The JEDEC unlock and byte-program sequence, followed by a data byte for 0x1234, takes a
        // part into its programming path although it has no cells to store to.
        part->write(0x5555, 0xAA, 1);
        part->write(0x2AAA, 0x55, 2);
        part->write(0x5555, 0xA0, 3);
        part->write(0x1234, 0x00, 4);
        // The highest 32-bit address. The result is not compared; the point is that the call
        // returns.
        part->read(0xFFFFFFFF, 1'000'000'000);
    }
}

}  // namespace
}  // namespace veldrune::sim
