/*
 * Reads flash back after a change and reports, bank by bank, what no longer matches. Both checks
 * print each differing bank and return a flag instead of ending the run, so a caller can run both
 * before handing the result to endWhenBanksDiffer.
 */
#include "commands/banks_not_named.h"

#include <algorithm>

#include "commands/chip_steps.h"
#include "flash/block_read.h"
#include "platform/console.h"

namespace veldrune::commands {

using image::BANK_SIZE;

bool writtenBanksDiffer(Run& run, const image::Image& image) {
    bool differs = false;
    for (const image::ImageBank& bank : image.banks) {
        uint32_t at = 0;
        if (compareWithImage(run, bank.address, image.bank(bank.address), at) == flash::ReadBack::Same) continue;
        platform::print(run.io, "\nbank %u differs from the image at %05X", static_cast<unsigned>(bank.address >> 16),
                        static_cast<unsigned>(at));
        differs = true;
    }
    return differs;
}

bool banksNotNamedDiffer(Run& run, const std::vector<uint8_t>& before, uint32_t namedStart, uint32_t namedEnd) {
    const uint32_t size = run.flash.type.flashSize;
    // The compare below indexes before by flash address up to size - 1, so a backup shorter than
    // the chip cannot be used.
    if (before.size() < size) return false;
    const base::RunSettings& s = run.settings;
    // Without the OPC skip both bounds are 0, and the opcStart < opcEnd tests below then never
    // apply.
    const uint32_t opcStart = s.skipOpc ? s.opcStart : 0;
    const uint32_t opcEnd = s.skipOpc ? s.opcStart + s.opcLength : 0;
    bool differs = false;
    for (uint32_t bank = 0; bank < size; bank += BANK_SIZE) {
        if (bank >= namedStart && bank < namedEnd) continue;
        // A byte of the OPC area is taken as it is: expected equals what is read.
        uint32_t at = 0;
        flash::ReadBack found = flash::ReadBack::Same;
        uint32_t from = bank;
        const uint32_t end = std::min(bank + BANK_SIZE, size);
        while (from < end && found == flash::ReadBack::Same) {
            // The stretch up to the OPC area, then the stretch after it.
            uint32_t stop = end;
            // With an OPC area of 1C000-1DFFF, bank 1 is compared from 10000 to 1BFFF, jumps to
            // 1E000, and is compared again up to 1FFFF.
            if (opcStart < opcEnd && from < opcStart && opcStart < end) stop = opcStart;
            if (opcStart < opcEnd && from >= opcStart && from < opcEnd) {
                // An area that runs past this bank is cut at its end; the next bank skips the
                // rest.
                from = std::min(opcEnd, end);
                continue;
            }
            found = flash::readBackCompare(run.link, run.flash, from, stop - from,
                                           [&before](uint32_t address) { return before[address]; }, at);
            from = stop;
        }
        if (found == flash::ReadBack::Differs) {
            platform::print(run.io, "\nbank %u differs from the backup at %05X", static_cast<unsigned>(bank >> 16),
                            static_cast<unsigned>(at));
            differs = true;
        }
    }
    return differs;
}

void endWhenBanksDiffer(Run& run, bool differs) {
    if (!differs) return;
    platform::print(run.io, "\nThe banks above do not hold what they should; the backup holds the flash as it was before.\n");
    base::fatalError(base::ERR_VERIFY);
}

}  // namespace veldrune::commands
