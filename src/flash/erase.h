// Erasing the flash chip: the whole chip, or the sectors of the run's banks.
#pragma once

#include <cstdint>

#include "base/settings.h"
#include "flash/flash_state.h"
#include "image/bank_buffers.h"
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
//     erase, up to 11 issues, with one budget of 200 waits of 100 ms; once
//     the chip reports the erase done the whole chip is read back, and a
//     byte that is not 0xFF issues the chip erase again.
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

// The erase of the chips that eraseFlash leaves alone (page-write parts and
// serial flash, which W erases page by page as it programs): the range of
// settings (the whole chip without /A, else fileCount banks from
// startAddress) is programmed with pages of 0xFF through programFlashBlock
// (a page write erases its page, a serial page begins with its sector
// erase), then read back blank. Progress as eraseFlash. bank is used as the
// page source and left empty. False when a page was refused or a byte does
// not read back erased.
bool eraseByPages(link::Link& link, FlashState& flash, image::BankBuffers& bank, base::RunSettings& settings);

}  // namespace veldrune::flash
