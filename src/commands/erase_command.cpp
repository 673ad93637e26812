// E: the whole chip, or with /A the banks from the start bank on. The run
// ends well only when every byte of the range reads back erased.
#include "commands/erase_command.h"

#include "base/exit_status.h"
#include "commands/banks_not_named.h"
#include "commands/debug_entry.h"
#include "commands/recovery/flash_change.h"
#include "commands/chip_steps.h"
#include "commands/plan.h"
#include "commands/recovery/recovery.h"
#include "flash/erase.h"
#include "flash/flash_commands.h"
#include "image/image.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

constexpr int ERASE_ATTEMPTS = 10;

}  // namespace

void eraseCommand(Run& run) {
    const base::RunSettings& s = run.settings;
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    identifyOrFail(run);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    // Without /A the whole chip is erased and the banks of the run do not count.
    const int banks = s.bankGiven ? clipBanksToFlash(run) : s.fileCount;
    refuseBanksOnWholeChipErase(run);
    refuseAutoPageWithoutController(run);

    const bool wholeChip = !s.bankGiven || (run.flash.writeAlgorithm == flash::WRT_JEDEC &&
                                            flash::alwaysChipErase(run.flash));
    Plan plan;
    plan.chip = run.flash.type.chipName;
    plan.flashSize = run.flash.type.flashSize;
    plan.eraseFrom = wholeChip ? 0 : s.startAddress;
    plan.eraseTo = wholeChip ? plan.flashSize : s.startAddress + static_cast<uint32_t>(banks) * image::BANK_SIZE;
    plan.backup = s.backupBeforeErase;
    if (showPlan(run, plan)) return;
    // The backup and the journal come first: a run that stops in them has
    // changed nothing, and must not say otherwise.
    const std::vector<uint8_t> before = backupBeforeChange(run);
    beginFlashChange(run, false, banks);
    if (wholeChip)
        run.flashChange.erasing(0, run.flash.type.flashSize);
    else
        run.flashChange.erasing(s.startAddress, s.startAddress + static_cast<uint32_t>(banks) * image::BANK_SIZE);
    run.flashChange.again = writeBackupCommand(run.arguments, run.firstBackup);

    for (int attempt = 0; attempt < ERASE_ATTEMPTS; ++attempt) {
        const std::optional<flash::FlashRange> range = namedBanks(s, s.startAddress, banks);
        bool erased = false;
        if (run.flash.writeAlgorithm == flash::WRT_JEDEC) {
            erased = flash::eraseFlash(run.link, run.flash, range);
        } else {
            const flash::PagesErased pages = flash::eraseByPages(run.link, run.flash, flashOptions(s), range);
            run.settings.retryCount += pages.retries;
            erased = pages.erased;
            // Another attempt would meet the same controller: the run stops here.
            if (pages.noAutoPage) stopWithoutAutoPage(run, writeBackupCommand(withoutAutoPage(run.arguments), run.firstBackup));
        }
        if (erased) {
            if (!wholeChip)
                endWhenBanksDiffer(run, banksNotNamedDiffer(run, before, s.startAddress,
                                                            s.startAddress + static_cast<uint32_t>(banks) *
                                                                                 image::BANK_SIZE));
            run.flashChange.finished();
            finishFlashChange(run);
            return;
        }
        flash::resetFlashChip(run.link, run.flash);
    }
    // The flash is not erased: the run must not end as if it were.
    base::fatalError(base::ERR_ERASE_FLASH);
}

}  // namespace veldrune::commands
