/*
 * Fits a run to the chip found: identification fills run.flash, and the two checks after it read
 * the chip's size and erase method from there, so it must come first. Each ends the run when it
 * cannot go on.
 */
#include "commands/flash_range.h"

#include "flash/erase.h"
#include "flash/identify.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

constexpr uint32_t BANK = 0x10000;

}  // namespace

void identifyOrFail(Run& run) {
    const base::RunSettings& s = run.settings;
    flash::IdentifyOptions options;
    options.checkAndUnlock = s.checkAndUnlock != 0;
    options.stSerialFlash = s.stSerialFlash != 0;
    options.typeFilePath = run.typeFilePath;
    if (!flash::identifyFlash(run.link, run.flash, options)) base::fatalError(base::ERR_IDENTIFY);
}

void clipBanksToFlash(Run& run) {
    base::RunSettings& s = run.settings;
    const uint32_t flashSize = run.flash.type.flashSize;
    // Also keeps the subtraction below from wrapping under zero.
    if (s.startAddress >= flashSize) base::fatalError(base::ERR_ADDRESS);
    // Banks past the end are dropped: four from 0x30000 on a 0x40000 flash become one.
    if (static_cast<uint32_t>(s.startAddress + s.fileCount * BANK) > flashSize)
        s.fileCount = static_cast<uint8_t>((flashSize - s.startAddress) >> 16);
    // Zero also results when less than one whole bank is left after the start address.
    if (s.fileCount == 0) base::fatalError(base::ERR_ADDRESS);
}

void refuseBanksOnWholeChipErase(Run& run) {
    const flash::FlashState& f = run.flash;
    if (!run.settings.bankGiven || f.writeAlgorithm != flash::WRT_JEDEC || !flash::alwaysChipErase(f.type.flashId()))
        return;
    platform::print(run.io,
                    "\n%s is erased only as a whole chip: /A would erase the banks not named as well. "
                    "Run without /A.\n",
                    f.type.chipName.c_str());
    base::fatalError(base::ERR_ADDRESS);
}

}  // namespace veldrune::commands
