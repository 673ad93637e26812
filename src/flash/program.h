// Programming one block of the image into the flash chip.
#pragma once

#include <cstdint>

#include "base/settings.h"
#include "flash/flash_state.h"
#include "image/bank_buffers.h"
#include "link/link.h"

namespace veldrune::flash {

// Vendor command of the controller's auto page write (/U): the page follows
// through the data register.
constexpr uint8_t CMD_AUTO_PAGE_WRITE = 0x82;
// Most whole-block retries (and tolerated byte failures) per call.
constexpr int PROGRAM_RETRIES = 10;

// Writes flash.pageSize bytes of the image, taken from the cursor of bank
// (current slot, current offset), to the flash from address on, and checks
// them where the mode checks. The mode follows from flash.writeAlgorithm, the
// drive's access method (link.sataStyle), flash.type.manufacturerCode and
// settings.autoPageWrite:
//   WRT_ATMEL   auto page write (/U), or page write SATA-style / IDE-style;
//   WRT_JEDEC   byte program with page verify (SATA-style, or manufacturer
//               0x37), else byte program with byte verify;
//   WRT_SERIAL  sector erase, then 2,048-byte blocks through the
//               controller's buffer, each read back.
// Effects besides the result:
//   - flash.blockSum: the 16-bit sum of the block's bytes (0xFF bytes too);
//   - settings.retryCount: +1 per failed byte verify and per failed serial
//     read-back;
//   - "www fail %d \n" on link.io for each whole-block retry after a failed
//     page verify;
//   - bank.currentOffset: advanced past the block for WRT_JEDEC only (the
//     caller advances it for the other algorithms); a serial page above
//     0x8000 bytes moves bank.currentSlot on by one.
// Returns false when the block could not be written, when a register
// sequence was refused, or when the block does not lie in the bank buffers.
// Never ends the run, except through Esc in a wait (ERR_USER_BREAK).
bool programFlashBlock(link::Link& link, FlashState& flash, image::BankBuffers& bank, base::RunSettings& settings,
                       uint32_t address);

}  // namespace veldrune::flash
