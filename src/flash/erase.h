// Erasing the flash chip: the whole chip, or the sectors of the run's banks.
#pragma once

#include <cstdint>

#include "base/settings.h"
#include "flash/flash_state.h"
#include "link/link.h"

namespace veldrune::flash {

constexpr uint8_t FLASH_SECTOR_ERASE = 0x30;
constexpr uint8_t FLASH_BLOCK_ERASE = 0x50;

// True for the chips that are always erased whole, even with /A.
bool alwaysChipErase(uint16_t flashId);

// Erases the flash of a WRT_JEDEC chip; other algorithms need no erase here
// and get true at once. Reads settings.bankGiven, settings.startAddress and
// settings.fileCount (the banks of the run, already clipped to the flash).
//   - Chip mode (no /A, or a chip of the chip-erase list): the JEDEC chip
//     erase, up to 11 issues, with one budget of 200 waits of 100 ms.
//   - Sector mode (/A): every sector from startAddress to the end of the last
//     bank, stepping by the type row's sector size, each up to 11 issues;
//     then the range is read back and any sector found not blank is erased
//     again (a row's one sector size cannot describe a boot-block part), so
//     that true always means the whole range reads 0xFF.
// Progress goes to the console of link.io ("\nErasing.....00%" first).
// Returns false when an erase sequence was refused or did not take; never
// ends the run, except through Esc (ERR_USER_BREAK). The caller sends the
// JEDEC reset (0xF0) before it calls again.
bool eraseFlash(link::Link& link, FlashState& flash, const base::RunSettings& settings);

}  // namespace veldrune::flash
