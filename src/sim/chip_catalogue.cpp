// The catalogue of simulated flash chips. Codes, sizes, erase units and times
// follow the parts' data sheets; where a data sheet gives no figure the value
// is a sound one for the model. Every JEDEC part has a chip erase; the parts
// that are only ever chip-erased have no sector erase (sectorEraseCommand 0).
#include <algorithm>
#include <cctype>

#include "sim/flash_part.h"
#include "sim/ice_flash.h"
#include "sim/jedec_flash.h"
#include "sim/page_write_flash.h"
#include "sim/serial_flash.h"

namespace veldrune::sim {

namespace {

constexpr uint32_t kMs = 1000;     // in microseconds
constexpr uint32_t kS = 1000000;

ChipModel jedec(const char* name, uint8_t manufacturer, uint8_t device, uint32_t size,
                Decoding decoding, uint32_t sectorSize, uint8_t sectorEraseCommand,
                uint32_t sectorEraseUs, uint32_t chipEraseUs, uint32_t programUs) {
    ChipModel m;
    m.name = name;
    m.kind = ChipKind::Jedec;
    m.manufacturer = manufacturer;
    m.device = device;
    m.size = size;
    m.decoding = decoding;
    m.sectorSize = sectorSize;
    m.sectorEraseCommand = sectorEraseCommand;
    m.sectorEraseUs = sectorEraseUs;
    m.chipEraseUs = chipEraseUs;
    m.programUs = programUs;
    return m;
}

// A page-write part: no separate erase; programUs is the page write cycle.
ChipModel pageWrite(const char* name, uint8_t manufacturer, uint8_t device, uint32_t size,
                    uint32_t pageSize) {
    ChipModel m;
    m.name = name;
    m.kind = ChipKind::PageWrite;
    m.manufacturer = manufacturer;
    m.device = device;
    m.size = size;
    m.decoding = Decoding::Full;
    m.sectorSize = pageSize;
    m.sectorEraseCommand = 0;
    m.programUs = 10 * kMs;
    m.pageSize = pageSize;
    m.byteLoadWindowUs = 150;
    return m;
}

ChipModel serial(const char* name, uint8_t device, uint32_t sectorSize, uint32_t sectorEraseUs,
                 uint32_t programUs) {
    ChipModel m;
    m.name = name;
    m.kind = ChipKind::Serial;
    m.manufacturer = 0x00;
    m.device = device;
    m.size = 0x80000;
    m.sectorSize = sectorSize;
    m.sectorEraseCommand = 0;
    m.sectorEraseUs = sectorEraseUs;
    m.programUs = programUs;  // per 256-byte page
    return m;
}

std::vector<ChipModel> buildCatalogue() {
    using enum Decoding;
    std::vector<ChipModel> c;
    c.push_back(jedec("SST39SF010A", 0xBF, 0xB5, 0x20000, Full, 0x1000, 0x30, 18 * kMs, 70 * kMs, 14));
    c.push_back(jedec("SST39SF040", 0xBF, 0xB7, 0x80000, Full, 0x1000, 0x30, 18 * kMs, 70 * kMs, 14));
    c.push_back(jedec("SST39VF080", 0xBF, 0xD8, 0x100000, Full, 0x10000, 0x50, 18 * kMs, 70 * kMs, 14));
    c.push_back(jedec("W39F010", 0xDA, 0xA1, 0x20000, Full, 0x1000, 0x50, 25 * kMs, 100 * kMs, 20));
    c.push_back(jedec("Am29F040B", 0x01, 0xA4, 0x80000, Mask2AA, 0x10000, 0x30, 700 * kMs, 11 * kS, 9));
    c.push_back(jedec("Am29LV008BB", 0x01, 0x37, 0x100000, Mask2AA, 0x10000, 0, 0, 11 * kS, 9));
    c.push_back(jedec("MX29F040", 0xC2, 0xA4, 0x80000, Mask2AA, 0x10000, 0x30, 1 * kS, 8 * kS, 9));
    c.push_back(jedec("MX29F022B", 0xC2, 0x37, 0x40000, Mask2AA, 0x10000, 0, 0, 4 * kS, 9));
    c.push_back(jedec("A29040B", 0x37, 0x86, 0x80000, Mask2AA, 0x10000, 0x30, 1 * kS, 8 * kS, 9));
    c.push_back(jedec("AT49F040", 0x1F, 0x13, 0x80000, Full, 0x10000, 0, 0, 10 * kS, 30));
    c.push_back(jedec("W49F002U", 0xDA, 0x0B, 0x40000, Full, 0x10000, 0, 0, 4 * kS, 30));

    // Bottom boot block: 16K, 8K, 8K, 32K, then 64K sectors.
    ChipModel mbm = jedec("MBM29LV800BA", 0x04, 0x5B, 0x100000, MaskAAA, 0x10000, 0x30, 1 * kS, 15 * kS, 9);
    mbm.deviceAtTwo = true;
    mbm.sectorSizes = {0x4000, 0x2000, 0x2000, 0x8000};
    mbm.sectorSizes.insert(mbm.sectorSizes.end(), 15, 0x10000);
    c.push_back(mbm);

    // Continuation code: ID mode gives 0x7F at 0 and 1, the codes at 0x100/0x101.
    // Top boot block: 64K sectors, then 32K, 8K, 8K, 16K.
    ChipModel en = jedec("EN29F002T", 0x1C, 0x92, 0x40000, MaskAAA, 0x10000, 0x30, 1 * kS, 4 * kS, 9);
    en.continuation = true;
    en.sectorSizes = {0x10000, 0x10000, 0x10000, 0x8000, 0x2000, 0x2000, 0x4000};
    c.push_back(en);

    ChipModel f49 = jedec("F49B002UA", 0x8C, 0x00, 0x40000, Full, 0x1000, 0x30, 25 * kMs, 2 * kS, 20);
    f49.extraIdBytes = {{4, 0x7F}, {8, 0x7F}, {12, 0x8C}};
    c.push_back(f49);

    // idByte2 bit 0 is the protection flag; the part comes unprotected.
    c.push_back(jedec("F29C51002T", 0x40, 0x02, 0x40000, Full, 0x200, 0x30, 10 * kMs, 2 * kS, 20));

    ChipModel w29 = pageWrite("W29C040", 0xDA, 0x46, 0x80000, 0x100);
    w29.protectionQuery = true;
    c.push_back(w29);
    c.push_back(pageWrite("W29C020", 0xDA, 0x45, 0x40000, 0x80));
    c.push_back(pageWrite("AT29C040A", 0x1F, 0xA4, 0x80000, 0x100));
    c.push_back(pageWrite("AT29C010A", 0x1F, 0xD5, 0x20000, 0x80));

    c.push_back(serial("SST25VF040", 0x01, 0x1000, 25 * kMs, 1 * kMs));
    c.push_back(serial("M25P40", 0x02, 0x10000, 600 * kMs, 1500));

    ChipModel ice;
    ice.name = "ICE28LF010";
    ice.kind = ChipKind::Ice;
    ice.size = 0x20000;
    ice.sectorSize = 128;
    ice.sectorEraseCommand = 0;
    ice.sectorEraseUs = 5 * kMs;
    ice.chipEraseUs = 100 * kMs;
    ice.programUs = 50;
    c.push_back(ice);
    return c;
}

}  // namespace

SectorSpan sectorOf(const ChipModel& model, uint32_t index) {
    uint32_t start = 0;
    for (uint32_t length : model.sectorSizes) {
        if (index - start < length) return {start, std::min(length, model.size - start)};
        start += length;
    }
    if (model.sectorSize == 0) return {0, model.size};
    // Past a map that does not cover the part, sectors of sectorSize go on.
    const uint32_t first = start + (index - start) / model.sectorSize * model.sectorSize;
    return {first, std::min(model.sectorSize, model.size - first)};
}

const std::vector<ChipModel>& chipCatalogue() {
    static const std::vector<ChipModel> catalogue = buildCatalogue();
    return catalogue;
}

const ChipModel* findChipModel(std::string_view name) {
    const auto lower = [](char ch) { return std::tolower(static_cast<unsigned char>(ch)); };
    for (const ChipModel& model : chipCatalogue()) {
        if (std::ranges::equal(model.name, name, {}, lower, lower)) return &model;
    }
    return nullptr;
}

std::unique_ptr<FlashPart> makeFlashPart(const ChipModel& model) {
    switch (model.kind) {
    case ChipKind::PageWrite: return std::make_unique<PageWriteFlash>(model);
    case ChipKind::Serial: return std::make_unique<SerialFlash>(model);
    case ChipKind::Ice: return std::make_unique<IceFlash>(model);
    case ChipKind::Jedec: break;
    }
    return std::make_unique<JedecFlash>(model);
}

}  // namespace veldrune::sim
