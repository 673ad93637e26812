// What the run knows about its flash chip, and the flash layer's run-wide values.
#pragma once

#include <cstdint>
#include <string>

#include "flash/chip_quirks.h"

namespace veldrune::flash {

enum WriteAlgorithm : uint16_t {
    WRT_ATMEL = 0,
    WRT_JEDEC = 1,
    WRT_SERIAL = 2,
};

struct FlashType {
    uint8_t manufacturerCode = 0;
    uint8_t deviceCode = 0;
    uint16_t algorithm = 0;
    uint32_t flashSize = 0;
    uint32_t sectorSize = 0;
    std::string chipName;  // up to 39 characters

    // The two codes as one word: device code x 256 + manufacturer code.
    uint16_t flashId() const { return static_cast<uint16_t>(deviceCode << 8 | manufacturerCode); }
};

struct FlashState {
    FlashType type;
    uint16_t writeAlgorithm = WRT_ATMEL;
    uint32_t pageSize = 128;
    bool alternateAddressSet = false;
    bool secondIdTried = false;
    // What the identified chip needs beyond the common sequences.
    ChipQuirks quirks;
};

}  // namespace veldrune::flash
