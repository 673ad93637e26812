#include "commands/erase_command.h"

#include "commands/debug_entry.h"
#include "commands/flash_change.h"
#include "commands/flash_range.h"
#include "flash/erase.h"
#include "flash/flash_commands.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

constexpr int ERASE_ATTEMPTS = 10;

}  // namespace

void eraseCommand(Run& run) {
    base::RunSettings& s = run.settings;
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    identifyOrFail(run);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    // Without /A the whole chip is erased and the banks of the run do not count.
    if (s.bankGiven) clipBanksToFlash(run);

    beginFlashChange(run, false);
    for (int attempt = 0; attempt < ERASE_ATTEMPTS; ++attempt) {
        if (flash::eraseFlash(run.link, run.flash, s)) {
            finishFlashChange(run);
            return;
        }
        flash::sendFlashCommand(run.link, run.flash, flash::FLASH_RESET);
    }
    // The flash is not erased: the run must not end as if it were.
    base::fatalError(base::ERR_ERASE_FLASH);
}

}  // namespace veldrune::commands
