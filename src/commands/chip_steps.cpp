/*
 * Ties the chip's properties to the run's options before and after flash work. Identification
 * comes first, because the clip, the refusals and the boot-block advice read the size, write
 * algorithm or quirks from run.flash. The refusals return silently when they do not apply and
 * otherwise end the run.
 */
#include "commands/chip_steps.h"

#include <utility>

#include "base/exit_status.h"
#include "commands/recovery/journal.h"
#include "commands/recovery/recovery.h"
#include "flash/erase.h"
#include "flash/identify.h"
#include "image/image.h"
#include "platform/console.h"

namespace veldrune::commands {

bool identifyChip(Run& run) {
    const base::RunSettings& s = run.settings;
    flash::IdentifyOptions options;
    options.checkAndUnlock = s.checkAndUnlock != 0;
    options.stSerialFlash = s.stSerialFlash != 0;
    options.typeFilePath = run.typeFilePath;
    const base::Status identified = flash::identifyFlash(run.link, run.flash, options);
    // Trouble with the type file ends the run here; every other failure returns false, which
    // leaves the caller to decide.
    switch (identified.kind()) {
        case base::Status::Kind::Ok: return true;
        // The run's closing steps name the places the file was looked for.
        case base::Status::Kind::CannotOpen: base::fatalError(base::ERR_TYPE_FILE);
        case base::Status::Kind::Unusable:
            platform::print(run.io, "\n%s\n", identified.detail().c_str());
            base::fatalError(base::ERR_TYPE_FILE);
        default: return false;
    }
}

void identifyOrFail(Run& run) {
    if (!identifyChip(run)) base::fatalError(base::ERR_IDENTIFY);
}

int clipBanksToFlash(const Run& run) {
    const base::RunSettings& s = run.settings;
    const uint32_t flashSize = run.flash.type.flashSize;
    // This must precede the subtraction below, which is unsigned and would wrap for a start beyond
    // the flash.
    if (s.startAddress >= flashSize) base::fatalError(base::ERR_ADDRESS);
    int banks = s.fileCount;
    // Four banks from 30000 on a 40000 flash would end at 70000, so the count becomes (40000 -
    // 30000) >> 16 = 1.
    if (static_cast<uint32_t>(s.startAddress + s.fileCount * image::BANK_SIZE) > flashSize)
        banks = static_cast<uint8_t>((flashSize - s.startAddress) >> 16);
    // A start of 10000 on an 18000 flash leaves 8000 bytes, which shifts down to 0; a fileCount of
    // 0 ends here too.
    if (banks == 0) base::fatalError(base::ERR_ADDRESS);
    return banks;
}

flash::FlashOptions flashOptions(const base::RunSettings& settings) {
    flash::FlashOptions options;
    options.autoPageWrite = settings.autoPageWrite != 0;
    return options;
}

// The count is narrowed to eight bits, so banks must not exceed 255.
std::optional<flash::FlashRange> namedBanks(const base::RunSettings& settings, uint32_t start, int banks) {
    return flash::namedBanks(settings.bankGiven != 0, start, static_cast<uint8_t>(banks));
}

void refuseBanksOnWholeChipErase(Run& run) {
    const flash::FlashState& f = run.flash;
    if (!run.settings.bankGiven || f.writeAlgorithm != flash::WRT_JEDEC || !flash::alwaysChipErase(f))
        return;
    platform::print(run.io,
                    "\n%s is erased only as a whole chip: /A would erase the banks not named as well. "
                    "Run without /A.\n",
                    f.type.chipName.c_str());
    base::fatalError(base::ERR_ADDRESS);
}

void refuseAutoPageWithoutController(Run& run) {
    if (run.settings.autoPageWrite == 0 || run.flash.writeAlgorithm != flash::WRT_ATMEL || run.link.sataStyle == 0)
        return;
    platform::print(run.io, "\nThe SATA way to the flash has no auto page write: /U cannot be used. Run without /U.\n");
    throw base::RunExit(base::STATUS_REFUSED);
}

// The journal step and the command to repeat are set before fatalError, since nothing after it
// runs.
void stopWithoutAutoPage(Run& run, std::string again) {
    platform::print(run.io, "\nthe controller does not take the auto page write: run without /U\n");
    noteFlashStep(run, NO_AUTO_PAGE_STEP);
    run.flashChange.again = std::move(again);
    base::fatalError(base::ERR_WRITE_FLASH);
}

void adviseBootBlockUnlock(Run& run, uint32_t address) {
    constexpr uint32_t BOOT_BLOCK = 0x4000;
    const flash::FlashState& f = run.flash;
    if (!f.quirks.has(flash::QUIRK_BOOT_BLOCK_LOCK) || run.settings.checkAndUnlock) return;
    // The first and last 4000 bytes count as boot blocks: on a 40000 flash, 3FFF and 3C000 get the
    // advice, while 4000 and 3BFFF do not.
    if (address >= BOOT_BLOCK && address + BOOT_BLOCK < f.type.flashSize) return;
    platform::print(run.io,
                    "\nThe boot block of %s at %05X may be locked, and a locked block takes no write: "
                    "/C unlocks it.\n",
                    f.type.chipName.c_str(), static_cast<unsigned>(address));
    // This replaces whatever command was set to be repeated, so a caller that wants the unlock
    // advice to stand must not set another one afterwards.
    run.flashChange.again = repeatCommand(withUnlock(run.arguments), run.flashChange.opcInFile);
}

flash::ReadBack compareWithImage(Run& run, uint32_t address, std::span<const uint8_t> expected, uint32_t& at) {
    // The read-back asks by flash address while expected starts at 0: with address 20000, flash
    // byte 20010 is compared with expected[10].
    auto imageByte = [expected, address](uint32_t a) { return expected[a - address]; };
    return flash::readBackCompare(run.link, run.flash, address, static_cast<uint32_t>(expected.size()), imageByte, at);
}

// The bank is taken from the address itself, so at must be a whole flash address, not an offset:
// 2A123 gives bank 2.
void reportDifference(Run& run, uint32_t at) {
    platform::print(run.io, "\nbank %u differs from the image at %05X\n", static_cast<unsigned>(at >> 16),
                    static_cast<unsigned>(at));
}

}  // namespace veldrune::commands
