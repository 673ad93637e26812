// Erasing the flash chip: the whole chip, or the sectors of the run's banks.
#pragma once

#include <cstdint>
#include <optional>

#include "flash/flash_state.h"
#include "flash/program.h"
#include "link/link.h"

namespace veldrune::flash {

constexpr uint8_t FLASH_SECTOR_ERASE = 0x30;
constexpr uint8_t FLASH_BLOCK_ERASE = 0x50;

// True for the chips that are always erased whole, even with /A.
bool alwaysChipErase(const FlashState& flash);

// A stretch of flash addresses: [start, start + length).
struct FlashRange {
    uint32_t start = 0;
    uint32_t length = 0;
};

// The banks that a run names with /A: count banks from start. None without
// /A: the erase then takes the whole chip.
std::optional<FlashRange> namedBanks(bool bankGiven, uint32_t start, uint8_t count);

// Erases the flash of a WRT_JEDEC chip; other algorithms need no erase here
// and get true at once.
//   - Chip mode (no banks named, or a chip of the chip-erase list): the JEDEC
//     chip erase, up to 11 issues, with one budget of 200 waits of 100 ms;
//     once the chip reports the erase done the whole chip is read back, and a
//     byte that is not 0xFF issues the chip erase again.
//   - Sector mode (banks named, already clipped to the flash): every sector
//     from their start to their end, stepping by the type row's sector size,
//     each up to 11 issues; then the range is read back and any sector found
//     not blank is erased again (a row's one sector size cannot describe a
//     boot-block part), so that true always means the whole range reads 0xFF.
// Progress goes to the console of link.io ("\nErasing.....00%" first).
// Returns false when an erase sequence did not take, or for an empty range;
// never ends the run, except through Esc (ERR_USER_BREAK). The caller sends
// the JEDEC reset (0xF0) before it calls again.
bool eraseFlash(link::Link& link, const FlashState& flash, std::optional<FlashRange> banks);

// One sector of a WRT_JEDEC chip (a unit of eraseUnits): its sector erase,
// then the unit read back blank, a byte left programmed erasing its sector
// once more. No console output. False when the erase did not take.
bool eraseUnit(link::Link& link, const FlashState& flash, FlashRange unit);

// What eraseByPages did.
struct PagesErased {
    bool erased = false;
    // For the run's retry count, as programFlashBlock counts them.
    uint32_t retries = 0;
    // /U: the controller never asked for a page (ProgramResult::noAutoPage).
    bool noAutoPage = false;
};

// The erase of the chips that eraseFlash leaves alone (page-write parts and
// serial flash, which W erases page by page as it programs): the banks named
// (the whole chip without) are programmed with pages of 0xFF through
// programFlashBlock (a page write erases its page, a serial page begins with
// its sector erase), then read back blank. Progress as eraseFlash. Not erased
// when a page was refused or a byte does not read back erased.
PagesErased eraseByPages(link::Link& link, const FlashState& flash, const FlashOptions& options,
                         std::optional<FlashRange> banks);

}  // namespace veldrune::flash
