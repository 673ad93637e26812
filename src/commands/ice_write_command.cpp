#include "commands/ice_write_command.h"

#include "commands/debug_entry.h"
#include "commands/differential_write.h"
#include "commands/plan.h"
#include "commands/chip_steps.h"
#include "commands/image_banks.h"
#include "commands/image_walk.h"
#include "commands/recovery/journal.h"
#include "commands/recovery/recovery.h"
#include "flash/block_read.h"
#include "flash/erase_units.h"
#include "flash/ice_chip.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::ERR_ADDRESS;
using base::ERR_ERASE_FLASH;
using base::ERR_OPEN_INPUT;
using base::ERR_VERIFY;
using base::fatalError;
using flash::ICE_FLASH_SIZE;
using flash::progressPercent;

// The part decodes only 17 address lines: anything written at or beyond its
// end lands on banks 0 and 1.
void requireInsideChip(uint32_t end) {
    if (end > ICE_FLASH_SIZE) fatalError(ERR_ADDRESS);
}

// The erase of the bank at start (the whole chip when the run has several
// files), read back blank; the chip reports nothing of its own.
void eraseAndCheck(Run& run, uint32_t start, int files) {
    const bool wholeChip = files >= 2;
    const uint32_t from = wholeChip ? 0 : start;
    const uint32_t to = wholeChip ? ICE_FLASH_SIZE : start + image::BANK_SIZE;
    run.flashChange.erasing(from, to);
    const std::optional<flash::FlashRange> blocks =
        wholeChip ? std::nullopt : std::optional{flash::FlashRange{start, static_cast<uint32_t>(files) * image::BANK_SIZE}};
    flash::eraseIceFlash(run.link, blocks);
    uint32_t at = 0;
    if (flash::readBackBlank(run.link, run.flash, from, to - from, at) != flash::ReadBack::Same) {
        platform::print(run.io, "\nthe flash at %05X is not erased\n", static_cast<unsigned>(at));
        fatalError(ERR_ERASE_FLASH);
    }
}

// The whole bank read back once it is written: a later block's program
// cycles must not have changed an earlier block.
void verifyBank(Run& run, uint32_t bankAddress, std::span<const uint8_t> bank) {
    uint32_t at = 0;
    if (compareWithImage(run, bankAddress, bank, at) == flash::ReadBack::Same) return;
    reportDifference(run, at);
    fatalError(ERR_VERIFY);
}

// The write's steps: each loaded bank programmed and verified block by
// block; between two banks of one file the next bank erased, unless the
// whole chip was erased at the start.
class IceWrite : public WalkSteps {
public:
    IceWrite(Run& run, int files) : run_(run), files_(files) {}

    Pass bank(const ImageBank& at, std::span<const uint8_t> bank) {
        writeBank(at, bank);
        noteFlashStep(run_, "bank " + std::to_string(at.address >> 16) + " written");
        return Pass::Done;
    }

    Pass nextBank(const ImageBank& at) {
        platform::print(run_.io, "\b\b\b\bBank%d Ok!", static_cast<int>(at.cursor / image::BANK_SIZE - 1));
        // A run of several files erases the whole chip at its start; the later
        // banks of a file are then blank already and are not erased again, which
        // would take the banks written before them as well.
        if (files_ < 2) {
            requireInsideChip(at.cursor + image::BANK_SIZE);
            eraseAndCheck(run_, at.cursor, files_);
        }
        platform::print(run_.io, "\rUpdating.....00%% \b");
        return Pass::Done;
    }

    uint16_t dataSum() const { return dataSum_; }

private:
    // Programs and verifies the bank block by block.
    void writeBank(const ImageBank& at, std::span<const uint8_t> bank) {
        const uint32_t page = run_.flash.pageSize;
        uint32_t address = at.address;
        run_.flashChange.writing(at.address);
        for (uint32_t written = 0; written < image::BANK_SIZE; written += page) {
            requireInsideChip(address + page);
            const std::span<const uint8_t> block = bank.subspan(written, page);
            const uint16_t blockSum = flash::programIceBlock(run_.link, block, address);
            if (!flash::verifyFlashBlock(run_.link, block, address)) fatalError(ERR_VERIFY);
            address += page;
            platform::print(run_.io, "\b\b\b%02d%%",
                            progressPercent(address - at.cursor, image::BANK_SIZE * static_cast<uint32_t>(files_)));
            dataSum_ = static_cast<uint16_t>(dataSum_ + blockSum);
        }
        verifyBank(run_, at.address, bank);
    }

    Run& run_;
    int files_;
    uint16_t dataSum_ = 0;
};

}  // namespace

void iceWriteCommand(Run& run) {
    const base::RunSettings& s = run.settings;
    // Every image is read before the drive is touched, and laid out as the
    // write takes it before the chip is (see layOutImages).
    if (s.fileCount == 0) fatalError(ERR_OPEN_INPUT, NO_IMAGE_NAMED);
    const std::vector<ImageFile> files = readImageFiles(run, ImageNames{s.fileCount, false});
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    flash::takeIceChip(run.flash);
    if (s.startAddress >= ICE_FLASH_SIZE) fatalError(ERR_ADDRESS);
    // A single image is erased by blocks and leaves the other bank alone.
    image::Image image = layOutImages(run, files, ImageLimits{s.startAddress, ICE_FLASH_SIZE});
    const int names = image.names;

    flash::iceReadSequence(run.link, false);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    Plan plan;
    plan.chip = run.flash.type.chipName;
    plan.flashSize = ICE_FLASH_SIZE;
    plan.firstBank = image.firstBank;
    plan.bankCount = image.bankCount;
    plan.eraseFrom = names >= 2 ? 0 : image.firstBank * image::BANK_SIZE;
    plan.eraseTo = names >= 2 ? ICE_FLASH_SIZE : (image.firstBank + image.bankCount) * image::BANK_SIZE;
    plan.files = planFiles(s, names);
    plan.opcApplies = false;
    plan.backup = s.backupBeforeErase;
    // /D: only the blocks that differ.
    if (s.differentialWrite) return writeDifferences(run, image, plan, flash::eraseUnits(run.flash));
    if (showPlan(run, plan)) {
        flash::iceReadSequence(run.link, true);
        return;
    }
    run.flashChange.again = repeatCommand(run.arguments, false);
    beginFlashChange(run, false, names);
    eraseAndCheck(run, s.startAddress, names);
    noteFlashStep(run, erasedStep(plan.eraseFrom, plan.eraseTo, ICE_FLASH_SIZE));

    platform::print(run.io, "\rUpdating.....00%%");
    IceWrite write(run, names);
    forEachImageBank(image, write);

    run.flashChange.finished();
    flash::iceReadSequence(run.link, true);
    platform::print(run.io, "\b\b\b\bFinished!(%04X)\n", write.dataSum());
    finishFlashChange(run);
}

}  // namespace veldrune::commands
