// The chip as the commands that work on the flash use it: identification,
// the clip of the run's banks to the flash, the refusals made before the
// chip is touched, and the read-back of a stretch against the image.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "commands/run.h"
#include "flash/block_read.h"
#include "flash/erase.h"
#include "flash/program.h"

namespace veldrune::commands {

// identifyFlash with the run's options; false when no chip is found (a
// flash-type file that cannot be used ends the run).
bool identifyChip(Run& run);
// The same; ERR_IDENTIFY when no chip is found.
void identifyOrFail(Run& run);

// The run's banks (fileCount from startAddress) that lie in the flash: a
// start bank at or beyond the flash size ends the run (ERR_ADDRESS); banks
// past the end are dropped from the count returned. A run left with no whole
// bank (a flash smaller than 64 KB, or a start bank inside a last partial
// bank) also ends with ERR_ADDRESS: nothing may be read, erased or written
// for it.
int clipBanksToFlash(const Run& run);

// The values of the command line that programming and erasing look at.
flash::FlashOptions flashOptions(const base::RunSettings& settings);
// The banks [start, start + banks) when the run names banks with /A; none
// (the whole chip) without.
std::optional<flash::FlashRange> namedBanks(const base::RunSettings& settings, uint32_t start, int banks);

// /A on a chip that is only ever erased whole (the chip-erase list): the
// erase would take the banks that the run does not name, so the run is
// refused with a line that says so (ERR_ADDRESS), before the chip is touched.
void refuseBanksOnWholeChipErase(Run& run);

// /U on a page-write chip reached the SATA way: that way has no auto page
// write, and what the controller would do with it is not the page. Refused
// (STATUS_REFUSED) with a line that says so, before the chip is touched.
void refuseAutoPageWithoutController(Run& run);

// /U where the controller never raised DRQ for the page: it will not next
// time either. Says so, notes it in the journal (NO_AUTO_PAGE_STEP), sets the advice without /U
// (again) and ends the run (ERR_WRITE_FLASH).
[[noreturn]] void stopWithoutAutoPage(Run& run, std::string again);

// A chip whose boot blocks can be locked, failed at address in one of them
// without /C: a locked block takes no write, and /C unlocks it. Says so, and
// the line to write again gets /C. Nothing for other chips and addresses.
void adviseBootBlockUnlock(Run& run, uint32_t address);

// Reads expected.size() bytes of the flash from address back and compares
// them with expected; at gets the first differing address.
flash::ReadBack compareWithImage(Run& run, uint32_t address, std::span<const uint8_t> expected, uint32_t& at);

// The line before ERR_VERIFY (or before a write is tried again): the bank and
// the first address at which the flash differs from the image.
void reportDifference(Run& run, uint32_t at);

}  // namespace veldrune::commands
