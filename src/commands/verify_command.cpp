/*
 * Compares the flash of an identified chip with the image files, bank by bank. The files are read
 * before debug mode is entered; the banks are clipped and the image laid out only once the chip is
 * known, since both depend on its size. The walk then hands each image bank to a comparison
 * object, which reads the same range of flash, prints the bank's line and counts the banks that
 * differ. That count alone decides how the run ends.
 */
#include "commands/verify_command.h"

#include <vector>

#include "commands/debug_entry.h"
#include "commands/recovery/flash_change.h"
#include "commands/chip_steps.h"
#include "commands/image_banks.h"
#include "commands/image_walk.h"
#include "flash/block_read.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

// Compares each image bank with the flash, read as R reads it.
class BankComparison : public WalkSteps {
public:
    explicit BankComparison(Run& run) : run_(run), flash_(image::BANK_SIZE) {}

    Pass bank(const ImageBank& at, std::span<const uint8_t> bank) {
        const uint32_t address = at.address;
        const base::RunSettings& s = run_.settings;
        flash::readRange(run_.link, run_.flash, address, flash_);
        uint32_t differing = 0;
        uint32_t firstAt = 0;
        for (uint32_t i = 0; i < bank.size(); ++i) {
            const uint32_t where = address + i;
            // The subtraction is unsigned, so one test covers both ends of the area: an address
            // below opcStart wraps to a huge value and is compared. With start 0x3F00 and length
            // 0x100, 0x3F00 to 0x3FFF give 0 to 0xFF and are skipped, while 0x4000 gives 0x100 and
            // is compared.
            if (s.skipOpc && where - s.opcStart < s.opcLength) continue;
            if (flash_[i] == bank[i]) continue;
            if (differing++ == 0) firstAt = where;
        }
        const int number = static_cast<int>(address >> 16);
        if (differing == 0) {
            platform::print(run_.io, "Bank%d OK\n", number);
        } else {
            platform::print(run_.io, "Bank%d differs: %u bytes, the first at %05X\n", number, differing, firstAt);
            ++differingBanks_;
        }
        // Done even for a bank that differs: a difference is counted, not returned as a failed
        // step.
        return Pass::Done;
    }

    int differingBanks() const { return differingBanks_; }

private:
    Run& run_;
    std::vector<uint8_t> flash_;
    int differingBanks_ = 0;
};

}  // namespace

void verifyCommand(Run& run) {
    const base::RunSettings& s = run.settings;
    // The images are read, and refused, exactly as W reads and refuses them.
    const std::vector<ImageFile> files = readImageFiles(run, ImageNames{s.fileCount, false});
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    // An ICE28LF010 answers no identification, and V does not take a chip
    // as given: SR reads it, and its copy is compared outside.
    if (!identifyChip(run)) {
        platform::print(run.io,
                        "\nV compares only a chip that answers the identification. An ICE28LF010 does not:\n"
                        "read it with %s and compare copy.bin with a binary image (cmp).\n",
                        otherCommand(run.arguments, "V", {"sr", "/B", "/M", "copy.bin"}).c_str());
        base::fatalError(base::ERR_IDENTIFY);
    }
    // Refused before the clip, which would blame the address instead of the missing file name.
    if (s.fileCount == 0) base::fatalError(base::ERR_OPEN_INPUT, NO_IMAGE_NAMED);
    clipBanksToFlash(run);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    if (s.skipOpc) checkOpcArea(run);
    const image::Image image = layOutImages(run, files, flashLimits(run));

    BankComparison comparison(run);
    forEachImageBank(image, comparison);
    // Tested after the walk, so the bank lines are printed before the error ends the run.
    if (comparison.differingBanks() != 0) base::fatalError(base::ERR_VERIFY);
    platform::print(run.io, "Verified: the flash holds the image\n");
}

}  // namespace veldrune::commands
