// Programming one block of the image into the flash chip.
#pragma once

#include <cstdint>

#include "flash/block_read.h"
#include "flash/flash_state.h"
#include <span>
#include "link/link.h"

namespace veldrune::flash {

// Vendor command of the controller's auto page write (/U): the page follows
// through the data register.
constexpr uint8_t CMD_AUTO_PAGE_WRITE = 0x82;
// Most whole-block retries (and tolerated byte failures) per call.
constexpr int PROGRAM_RETRIES = 10;

// The values of the command line that programming looks at.
struct FlashOptions {
    bool autoPageWrite = false;  // /U: the controller's auto page write for WRT_ATMEL chips
};

// What programFlashBlock did.
struct ProgramResult {
    bool done = false;
    // The 16-bit sum of the block's bytes (0xFF bytes too).
    uint16_t sum = 0;
    // For the run's retry count: failed byte verifies and failed serial read-backs.
    uint32_t retries = 0;
    // /U: the controller never asked for the page (no DRQ after the auto page
    // write command). It will not next time either: the caller stops, and
    // advises the run without /U, with no further write to the chip (no
    // reset: its cycles would be taken as page loads).
    bool noAutoPage = false;
    // Serial flash, not done: the first address whose read-back differed.
    uint32_t failedAt = 0;
};

// Writes the page (flash.pageSize bytes of the image) to the flash from
// address on, and checks them where the
// mode checks. The mode follows from flash.writeAlgorithm, the drive's access
// method (link.sataStyle), the chip and options.autoPageWrite:
//   WRT_ATMEL   auto page write (/U), or page write SATA-style / IDE-style;
//   WRT_JEDEC   byte program with page verify (SATA-style, or a chip with
//               QUIRK_PAGE_VERIFY), else byte program with byte verify;
//   WRT_SERIAL  sector erase, then 2,048-byte blocks through the
//               controller's buffer, each read back.
// A whole-block retry after a failed page verify prints "www fail %d \n" on
// link.io. Not done when the block could not be written or the page is not
// flash.pageSize bytes long. Never ends the run, except through Esc in a wait
// (ERR_USER_BREAK).
ProgramResult programFlashBlock(link::Link& link, const FlashState& flash, const FlashOptions& options,
                                std::span<const uint8_t> page, uint32_t address);

}  // namespace veldrune::flash
