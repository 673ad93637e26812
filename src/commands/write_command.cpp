// W: identification, the checks that refuse a run before the chip is touched,
// the interrupts-off stretch with the OPC area kept, the erase, and the image
// files programmed bank after bank and block after block. A failed erase or
// block restarts the whole write from the erase, at most ten times.
#include "commands/write_command.h"

#include <algorithm>
#include <vector>

#include "commands/banks_not_named.h"
#include "commands/debug_entry.h"
#include "commands/differential_write.h"
#include "commands/chip_steps.h"
#include "commands/image_banks.h"
#include "commands/image_walk.h"
#include "commands/recovery/journal.h"
#include "commands/recovery/recovery.h"
#include "commands/opc_area.h"
#include "commands/opc_in_place.h"
#include "commands/plan.h"
#include "commands/usb_quiet.h"
#include "commands/write_progress.h"
#include "flash/block_read.h"
#include "flash/erase.h"
#include "flash/erase_units.h"
#include "flash/flash_commands.h"
#include "flash/program.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;

constexpr int MAX_RESTARTS = 10;

// Bytes read back per progress step of a bank's verify.
constexpr uint32_t VERIFY_STEP = 0x1000;
using image::BANK_SIZE;

// The erase of a JEDEC chip takes the whole chip unless /A names the banks
// and the chip can erase them by sectors.
bool eraseTakesWholeChip(const Run& run) {
    const flash::FlashState& f = run.flash;
    return f.writeAlgorithm == flash::WRT_JEDEC && (!run.settings.bankGiven || flash::alwaysChipErase(f));
}

// One pass of the write: the erase, then every image bank programmed.
class WritePass : public WalkSteps {
public:
    // image: the banks to write, the OPC area laid in (opc, when kept).
    WritePass(Run& run, const image::Image& image, const OpcArea* opc)
        : run_(run),
          image_(image),
          opc_(opc),
          firstStart_(run.settings.startAddress),
          files_(image.names),
          progress_(run.io, static_cast<uint32_t>(image.banks.size())) {
        erasesChip_ = eraseTakesWholeChip(run);
        erasesSectors_ = run.flash.writeAlgorithm == flash::WRT_JEDEC && !erasesChip_;
    }

    Pass run() {
        const uint32_t filesEnd = firstStart_ + static_cast<uint32_t>(files_) * BANK_SIZE;
        if (erasesChip_) run_.flashChange.erasing(0, run_.flash.type.flashSize);
        if (erasesSectors_) run_.flashChange.erasing(firstStart_, filesEnd);
        if (!flash::eraseFlash(run_.link, run_.flash, namedBanks(run_.settings, firstStart_, files_)))
            return Pass::EraseFailed;
        noteFlashStep(run_, erasedStepOfPass(filesEnd));
        erasedBanks_.assign((run_.flash.type.flashSize >> 16) + 1, false);
        if (erasesSectors_) {
            for (int k = 0; k < files_; ++k) markErased(firstStart_ + static_cast<uint32_t>(k) * BANK_SIZE);
        }
        dataSum_ = 0;
        opcLaid_ = false;
        platform::print(run_.io, "\rUpdating.....00%%");
        Pass result = forEachImageBank(image_, *this);
        // The last bank gets its line too, before whatever the run says next.
        if (result == Pass::Done && banksStarted_ > 0) bankWritten();
        if (result == Pass::Done) result = restoreUnwrittenOpcArea();
        return result;
    }

    // The journal's step for the start of a pass: what the erase took, or
    // that the chip is written page by page without one.
    std::string erasedStepOfPass(uint32_t filesEnd) const {
        const uint32_t size = run_.flash.type.flashSize;
        if (erasesChip_) return erasedStep(0, size, size);
        if (erasesSectors_) return erasedStep(firstStart_, filesEnd, size);
        return PAGE_BY_PAGE_STEP;
    }

    // Where the last verify found the flash different from the image.
    uint32_t differsAt() const { return differsAt_; }
    // /U: the controller never asked for a page.
    bool noAutoPage() const { return noAutoPage_; }
    // Where the pass failed: the page that could not be written, or the first
    // byte that did not read back as written.
    uint32_t failedAt() const { return failedAt_; }

    // The DataSum of the pass: the programmed bytes without the OPC area's.
    uint16_t dataSum() const {
        const uint16_t opcPart = opcLaid_ ? opc_->sum() : 0;
        return static_cast<uint16_t>(dataSum_ - opcPart);
    }

    // A file after another: the bank before it gets its line, and the
    // programming figure, which runs over all files, is drawn anew.
    Pass fileStart(const ImageBank& at) {
        if (banksStarted_ > 0) {
            bankWritten();
            const uint32_t percent = ((at.address - at.cursor) * 100) / (BANK_SIZE * static_cast<uint32_t>(files_));
            platform::print(run_.io, "\rUpdating.....%02d%%", static_cast<uint16_t>(percent));
        }
        return eraseBankOnce(at.address);
    }

    Pass bank(const ImageBank& at, std::span<const uint8_t> bank) {
        uint32_t address = at.address;
        lastBank_ = at.address >> 16;
        if (opc_ != nullptr && opc_->bank() == address >> 16) opcLaid_ = true;
        run_.flashChange.writing(address);
        const uint32_t bankAddress = address;
        const uint32_t pageSize = run_.flash.pageSize;
        progress_.startBank(banksStarted_++);
        for (uint32_t done = 0; done < BANK_SIZE; done += pageSize) {
            const flash::ProgramResult block = programBlock(bank.subspan(done, pageSize), address);
            if (!block.done) return Pass::ProgramFailed;
            address += pageSize;
            const uint32_t percent = ((address - at.cursor) * 100) / (BANK_SIZE * static_cast<uint32_t>(files_));
            platform::print(run_.io, "\b\b\b%02d%%", static_cast<uint16_t>(percent));
            progress_.programmed(done + pageSize);
            dataSum_ = static_cast<uint16_t>(dataSum_ + block.sum);
        }
        progress_.clear();
        const Pass verified = verifyBank(bankAddress, bank);
        progress_.clear();
        if (verified == Pass::Done) noteFlashStep(run_, "bank " + std::to_string(bankAddress >> 16) + " written");
        return verified;
    }

    Pass nextBank(const ImageBank& at) {
        const base::RunSettings& s = run_.settings;
        platform::print(run_.io, "\b\b\b\bBank%d Ok!", static_cast<int>((at.cursor >> 16) - 1));
        Pass step = Pass::Done;
        if (erasesSectors_ && !erased(at.address)) {
            step = eraseBankOnce(at.address);
        } else if (!erasesSectors_ && !erasesChip_ && !s.multiBankFile) {
            // A chip that needs no erase here: eraseFlash only shows its line.
            if (!flash::eraseFlash(run_.link, run_.flash, namedBanks(s, at.address, files_))) step = Pass::EraseFailed;
        } else {
            platform::print(run_.io, "\n");
        }
        if (step == Pass::Done) platform::print(run_.io, "\rUpdating.....00%% \b");
        return step;
    }

private:
    void bankWritten() { platform::print(run_.io, "\b\b\b\bBank%u Ok!\n", static_cast<unsigned>(lastBank_)); }

    // One page programmed; its retries count for the run.
    flash::ProgramResult programBlock(std::span<const uint8_t> page, uint32_t address) {
        const flash::ProgramResult block =
            flash::programFlashBlock(run_.link, run_.flash, flashOptions(run_.settings), page, address);
        run_.settings.retryCount += block.retries;
        noAutoPage_ = noAutoPage_ || block.noAutoPage;
        failedAt_ = !block.done && run_.flash.writeAlgorithm == flash::WRT_SERIAL ? block.failedAt : address;
        return block;
    }

    // A bank beyond the range that this pass has erased by sectors gets its
    // own sectors erased before it is programmed. A chip erase is never
    // repeated within a pass: it would take the banks already written.
    Pass eraseBankOnce(uint32_t address) {
        if (!erasesSectors_ || erased(address)) return Pass::Done;
        run_.flashChange.erasing(address, address + BANK_SIZE);
        if (!flash::eraseFlash(run_.link, run_.flash, flash::FlashRange{address, BANK_SIZE})) return Pass::EraseFailed;
        noteFlashStep(run_, alsoErasedStep(address, address + BANK_SIZE));
        markErased(address);
        return Pass::Done;
    }

    // The whole bank read back and compared with the image as it was
    // programmed (the OPC area laid in), whatever the programming mode
    // checked on its way: a cell that kept its old value, a page that a later
    // erase took, a byte skipped as 0xFF over a byte that was never erased.
    Pass verifyBank(uint32_t bankAddress, std::span<const uint8_t> bank) {
        const uint32_t length = BANK_SIZE;
        platform::print(run_.io, "\rVerifying....00%%");
        for (uint32_t offset = 0; offset < length; offset += VERIFY_STEP) {
            if (compareWithImage(run_, bankAddress + offset, bank.subspan(offset, VERIFY_STEP), differsAt_) !=
                flash::ReadBack::Same) {
                failedAt_ = differsAt_;
                return Pass::VerifyFailed;
            }
            platform::print(run_.io, "\b\b\b%02d%%", static_cast<uint16_t>(((offset + VERIFY_STEP) * 100) / length));
            progress_.verified(offset + VERIFY_STEP);
        }
        return Pass::Done;
    }

    bool erased(uint32_t bankAddress) const {
        const size_t index = bankAddress >> 16;
        return index < erasedBanks_.size() && erasedBanks_[index];
    }
    void markErased(uint32_t bankAddress) {
        const size_t index = bankAddress >> 16;
        if (index < erasedBanks_.size()) erasedBanks_[index] = true;
    }

    // An OPC area that this pass erased without an image bank over it gets its
    // saved bytes back: the pages that hold it are programmed from the image,
    // whose bank there is erased everywhere else.
    Pass restoreUnwrittenOpcArea() {
        if (opc_ == nullptr || opcLaid_ || opc_->bytes.empty()) return Pass::Done;
        const uint32_t bankAddress = opc_->start & ~(BANK_SIZE - 1);
        if (!erasesChip_ && !erased(bankAddress)) return Pass::Done;

        const std::span<const uint8_t> bank = image_.bank(bankAddress);
        const uint32_t pageSize = run_.flash.pageSize;
        const uint32_t first = opc_->start & 0xFFFF;
        const uint32_t end = first + static_cast<uint32_t>(opc_->bytes.size());
        for (uint32_t offset = first - first % pageSize; offset < end; offset += pageSize) {
            if (!programBlock(bank.subspan(offset, pageSize), bankAddress + offset).done) return Pass::ProgramFailed;
        }
        const OpcArea& area = *opc_;
        if (compareWithImage(run_, area.start, std::span(area.bytes), differsAt_) != flash::ReadBack::Same)
            return Pass::VerifyFailed;
        return Pass::Done;
    }

    Run& run_;
    const image::Image& image_;
    const OpcArea* opc_;
    uint32_t firstStart_;
    int files_;
    bool erasesChip_ = false;
    bool erasesSectors_ = false;
    std::vector<bool> erasedBanks_;  // banks erased by sectors in this pass
    uint16_t dataSum_ = 0;
    bool opcLaid_ = false;
    uint32_t differsAt_ = 0;
    bool noAutoPage_ = false;
    uint32_t failedAt_ = 0;
    WriteProgress progress_;
    uint32_t banksStarted_ = 0;
    uint32_t lastBank_ = 0;  // the bank being written, or the last one
};

// The serial part is not identified: the page (and so the sector each page
// erases) comes from /ST, and a wrong choice fails the same way every time.
// With /ST a 4 KB part erases only the first 4 KB of each 64 KB page: a block
// past them does not read back (or, where the old bytes allowed it, the bank
// does not). Without /ST each 4 KB page's erase takes the 64 KB sector, pages
// already written included: the blocks read back, the bank does not.
bool serialSectorsLikelyWrong(const Run& run, Pass result, uint32_t failedAt) {
    constexpr uint32_t SMALL_SECTOR = 0x1000;
    if (run.flash.writeAlgorithm != flash::WRT_SERIAL) return false;
    if (result == Pass::VerifyFailed) return true;
    return result == Pass::ProgramFailed && run.settings.stSerialFlash != 0 &&
           failedAt % run.flash.pageSize >= SMALL_SECTOR;
}

// Names the option, and the line to write again (and the journal's) takes
// the other choice.
void adviseSerialSectors(Run& run) {
    const bool st = run.settings.stSerialFlash != 0;
    platform::print(run.io, "%s\n",
                    st ? "a serial flash with 4 KB sectors is written without /ST"
                       : "a serial flash with 64 KB sectors (M25P40) needs /ST");
    noteFlashStep(run, st ? SERIAL_4K_STEP : SERIAL_64K_STEP);
    run.flashChange.again = repeatCommand(withSerialSectors(run.arguments, !st), run.flashChange.opcInFile);
}

// The erase and the programming, restarted from the erase after the JEDEC
// reset when either fails, at most ten times. Returns the DataSum.
uint16_t writeImages(Run& run, const image::Image& image, const OpcArea* opc) {
    for (int restarts = 0;; ++restarts) {
        WritePass pass(run, image, opc);
        const Pass result = pass.run();
        if (result == Pass::Done) return pass.dataSum();
        // A restart would meet the same controller: the run stops here.
        if (pass.noAutoPage())
            stopWithoutAutoPage(run, repeatCommand(withoutAutoPage(run.arguments), run.flashChange.opcInFile));
        if (result == Pass::VerifyFailed) reportDifference(run, pass.differsAt());
        if (restarts == MAX_RESTARTS) {
            if (serialSectorsLikelyWrong(run, result, pass.failedAt())) adviseSerialSectors(run);
            else if (result != Pass::EraseFailed) adviseBootBlockUnlock(run, pass.failedAt());
            if (result == Pass::VerifyFailed) fatalError(base::ERR_VERIFY);
            fatalError(result == Pass::EraseFailed ? base::ERR_ERASE_FLASH : base::ERR_WRITE_FLASH);
        }
        // Each restart numbered, with what failed (a difference has its line already).
        if (result == Pass::EraseFailed) platform::print(run.io, "\nThe erase did not take: restart");
        else if (result == Pass::ProgramFailed)
            platform::print(run.io, "\nProgramming failed in bank %u at %05X: restart", static_cast<unsigned>(run.flashChange.bank),
                            static_cast<unsigned>(pass.failedAt()));
        else platform::print(run.io, "Restart");
        platform::print(run.io, " %d of %d from the erase\n", restarts + 1, MAX_RESTARTS);
        flash::resetFlashChip(run.link, run.flash);
    }
}

// What W will do with this image.
Plan writePlan(const Run& run, const image::Image& image) {
    const base::RunSettings& s = run.settings;
    Plan plan;
    plan.chip = run.flash.type.chipName;
    plan.flashSize = run.flash.type.flashSize;
    plan.firstBank = image.firstBank;
    plan.bankCount = image.bankCount;
    plan.eraseFrom = eraseTakesWholeChip(run) ? 0 : image.firstBank * BANK_SIZE;
    plan.eraseTo = eraseTakesWholeChip(run) ? plan.flashSize : (image.firstBank + image.bankCount) * BANK_SIZE;
    plan.files = planFiles(s, image.names);
    if (s.skipOpc) plan.opc = s.opcFromFlash ? Plan::Opc::FromFlash : Plan::Opc::FromFile;
    plan.opcStart = s.opcStart;
    plan.opcLength = s.opcLength;
    plan.backup = s.backupBeforeErase;
    return plan;
}

}  // namespace

void writeCommand(Run& run) {
    const base::RunSettings& s = run.settings;
    refuseOpcFromFlashAfterCut(run);
    // Every image is read before the drive is touched.
    const std::vector<ImageFile> files = readImageFiles(run, ImageNames{s.fileCount, false});
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    identifyOrFail(run);
    // Nothing named to write: refused before the clip, which would blame the address.
    if (s.fileCount == 0) fatalError(base::ERR_OPEN_INPUT, NO_IMAGE_NAMED);
    clipBanksToFlash(run);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    if (s.checkAndUnlock && s.stopAfterCheck) return;
    refuseBanksOnWholeChipErase(run);
    refuseAutoPageWithoutController(run);

    // Everything that can refuse the run does so before the chip is touched.
    if (s.skipOpc) checkOpcArea(run);
    image::Image image = layOutImages(run, files, flashLimits(run));
    if (s.differentialWrite) {
        const std::vector<flash::FlashRange> units = flash::eraseUnits(run.flash);
        if (!units.empty()) return writeDifferences(run, image, writePlan(run, image), units);
        platform::print(run.io, "/D: the %s is erased only as a whole chip: the whole image is written.\n",
                        run.flash.type.chipName.c_str());
    }
    if (showPlan(run, writePlan(run, image))) return;
    const std::vector<uint8_t> before = backupBeforeChange(run);

    QuietStretch quiet(run.io, run.usb);
    OpcArea opc;
    if (s.skipOpc) {
        opc = prepareOpcArea(run);
        layInOpcArea(image, opc);
    }
    beginImageWrite(run, image.names);
    const uint16_t dataSum = writeImages(run, image, s.skipOpc ? &opc : nullptr);
    // An area that no bank written holds, nor a chip erase took, is put back
    // where it is; one that cannot be is said once the rest of the flash is
    // known to be as it should.
    const bool areaInPlace = s.skipOpc && !eraseTakesWholeChip(run) &&
                             std::none_of(image.banks.begin(), image.banks.end(), [&opc](const image::ImageBank& bank) {
                                 return bank.address >> 16 == opc.bank();
                             });
    const bool areaWritten = !areaInPlace || writeOpcAreaInPlace(run, opc);
    // The whole flash once more: a later bank's erase may have taken a bank
    // after its read-back, or a bank that was not named.
    bool differs = writtenBanksDiffer(run, image);
    if (!eraseTakesWholeChip(run)) {
        const uint32_t namedStart = std::min(s.startAddress, image.firstBank * BANK_SIZE);
        const uint32_t namedEnd = std::max((image.firstBank + image.bankCount) * BANK_SIZE,
                                           s.startAddress + static_cast<uint32_t>(image.names) * BANK_SIZE);
        differs = banksNotNamedDiffer(run, before, namedStart, namedEnd) || differs;
    }
    endWhenBanksDiffer(run, differs);
    if (!areaWritten) endWithOpcAreaNotWritten(run, opc);
    run.flashChange.finished();
    quiet.end();
    if (eraseTakesWholeChip(run))
        reportBanksLeftErased(run, image.firstBank + image.bankCount, run.flash.type.flashSize / BANK_SIZE);
    platform::print(run.io, "\b\b\b\bFinished! DataSum %04X, OPCSum %4X\n", dataSum, opc.sum());
    finishFlashChange(run);
}

}  // namespace veldrune::commands
