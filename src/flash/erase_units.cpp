#include "flash/erase_units.h"

#include <array>

#include "flash/ice_chip.h"

namespace veldrune::flash {

namespace {

// The boot-block parts: their sectors in address order from 0, as their data
// sheets give them; the type row's one sector size cannot describe them.
struct BootBlockMap {
    uint8_t manufacturer;
    uint8_t device;
    std::vector<uint32_t> sectors;
};

std::vector<uint32_t> repeated(std::vector<uint32_t> head, uint32_t size, int count) {
    head.insert(head.end(), static_cast<size_t>(count), size);
    return head;
}

const std::vector<BootBlockMap>& bootBlockMaps() {
    static const std::vector<BootBlockMap> maps = {
        // MBM29LV800BA, bottom boot block.
        {0x04, 0x5B, repeated({0x4000, 0x2000, 0x2000, 0x8000}, 0x10000, 15)},
        // EN29F002T, top boot block.
        {0x1C, 0x92, {0x10000, 0x10000, 0x10000, 0x8000, 0x2000, 0x2000, 0x4000}},
    };
    return maps;
}

std::vector<FlashRange> evenUnits(uint32_t size, uint32_t unit) {
    std::vector<FlashRange> units;
    if (unit == 0 || size % unit != 0) return units;
    for (uint32_t start = 0; start < size; start += unit) units.push_back({start, unit});
    return units;
}

}  // namespace

std::vector<FlashRange> eraseUnits(const FlashState& flash) {
    const uint32_t size = flash.type.flashSize;
    if (flash.type.chipName == ICE_CHIP_NAME) return evenUnits(size, ICE_ERASE_BLOCK);
    if (flash.writeAlgorithm != WRT_JEDEC) return evenUnits(size, flash.pageSize);
    if (alwaysChipErase(flash)) return {};
    for (const BootBlockMap& map : bootBlockMaps()) {
        if (map.manufacturer != flash.type.manufacturerCode || map.device != flash.type.deviceCode) continue;
        std::vector<FlashRange> units;
        uint32_t start = 0;
        for (uint32_t length : map.sectors) {
            units.push_back({start, length});
            start += length;
        }
        // A map that does not cover the chip the row describes is not used.
        if (start != size) return {};
        return units;
    }
    return evenUnits(size, flash.type.sectorSize);
}

}  // namespace veldrune::flash
