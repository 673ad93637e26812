// W: identification, the checks that refuse a run before the chip is touched,
// the interrupts-off stretch with the OPC area kept, the erase, and the image
// files programmed bank after bank and block after block. A failed erase or
// block restarts the whole write from the erase, at most ten times.
#include "commands/write_command.h"

#include <vector>

#include "commands/debug_entry.h"
#include "commands/flash_range.h"
#include "commands/opc_area.h"
#include "discovery/usb_quiet.h"
#include "flash/block_read.h"
#include "flash/erase.h"
#include "flash/flash_commands.h"
#include "flash/program.h"
#include "image/image_reader.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;

constexpr uint32_t BANK = 0x10000;
constexpr int MAX_RESTARTS = 10;

enum class Pass { Done, EraseFailed, ProgramFailed };

image::ReaderSettings readerSettings(const Run& run) {
    image::ReaderSettings reader;
    reader.hexImages = run.settings.hexImages != 0;
    reader.perBankFiles = run.settings.perBankFiles != 0;
    reader.flashSize = run.flash.type.flashSize;
    return reader;
}

// A whole bank from address on lies inside the flash: the chip decodes an
// address beyond its end as one near its start.
bool bankInFlash(const Run& run, uint32_t address) {
    return uint64_t{address} + BANK <= run.flash.type.flashSize;
}

// The run's image banks in the order the write takes them: file after file,
// bank after bank, the address of file j being startAddress + j banks with
// startAddress moved on by the further banks of a file. A later file that
// cannot be opened is skipped (its bank stays as the erase left it); banks
// that would lie beyond the flash are left out. The walker's steps:
//   fileStart(address)  before the first bank of each file;
//   bank(address)       with the bank loaded into run.bank;
//   nextBank(address)   between two banks of one file (startAddress moved on).
template <class Steps>
Pass walkImageBanks(Run& run, Steps& steps) {
    base::RunSettings& s = run.settings;
    const image::ReaderSettings reader = readerSettings(run);
    for (int j = 0; j < s.fileCount; ++j) {
        uint32_t address = s.startAddress + static_cast<uint32_t>(j) * BANK;
        if (!bankInFlash(run, address)) break;
        if (!run.input.open(s.fileNames[j], s.hexImages != 0)) {
            if (j == 0) fatalError(base::ERR_OPEN_INPUT);
            continue;
        }
        Pass step = steps.fileStart(address);
        if (step != Pass::Done) return step;
        for (bool first = true;; first = false) {
            const int loaded = image::loadImageBank(run.input, run.bank, run.binaryImage, reader, first);
            if (loaded == -2) fatalError(base::ERR_READ_INPUT);
            if (loaded == -1) fatalError(base::ERR_FORMAT);
            step = steps.bank(address);
            run.bank.freeBankBuffers();
            if (step != Pass::Done) return step;
            address += BANK;
            if (loaded != 2 || !bankInFlash(run, address)) break;
            s.startAddress += BANK;
            step = steps.nextBank(address);
            if (step != Pass::Done) return step;
        }
        run.input.close();
    }
    return Pass::Done;
}

// Reads every bank of every image as the write will, so that a missing first
// file or a broken image ends the run before anything is erased.
struct ImageCheck {
    Pass fileStart(uint32_t) { return Pass::Done; }
    Pass bank(uint32_t) { return Pass::Done; }
    Pass nextBank(uint32_t) { return Pass::Done; }
};

void checkImages(Run& run) {
    const uint32_t start = run.settings.startAddress;
    ImageCheck check;
    walkImageBanks(run, check);
    run.settings.startAddress = start;
}

// One pass of the write: the erase, then every image bank programmed.
class WritePass {
public:
    WritePass(Run& run, const OpcArea* opc, uint32_t firstStart) : run_(run), opc_(opc), firstStart_(firstStart) {
        const base::RunSettings& s = run.settings;
        const flash::FlashState& f = run.flash;
        erasesChip_ = f.writeAlgorithm == flash::WRT_JEDEC &&
                      (!s.bankGiven || flash::alwaysChipErase(f.type.flashId()));
        erasesSectors_ = f.writeAlgorithm == flash::WRT_JEDEC && !erasesChip_;
    }

    Pass run() {
        base::RunSettings& s = run_.settings;
        if (!flash::eraseFlash(run_.link, run_.flash, s)) return Pass::EraseFailed;
        erasedBanks_.assign((run_.flash.type.flashSize >> 16) + 1, false);
        if (erasesSectors_) {
            for (int k = 0; k < s.fileCount; ++k) markErased(firstStart_ + static_cast<uint32_t>(k) * BANK);
        }
        dataSum_ = 0;
        opcLaid_ = false;
        platform::print(run_.io, "\rUpdating.....00%%");
        Pass result = walkImageBanks(run_, *this);
        if (result == Pass::Done) result = restoreUnwrittenOpcArea();
        return result;
    }

    // The DataSum of the pass: the programmed bytes without the OPC area's.
    uint16_t dataSum() const {
        const uint16_t opcPart = opcLaid_ ? opc_->sum() : 0;
        return static_cast<uint16_t>(dataSum_ - opcPart);
    }

    Pass fileStart(uint32_t address) { return eraseBankOnce(address); }

    Pass bank(uint32_t address) {
        const base::RunSettings& s = run_.settings;
        image::BankBuffers& bank = run_.bank;
        if (opc_ != nullptr && overlayOpcArea(bank, address, *opc_)) opcLaid_ = true;
        bank.currentSlot = 0;
        bank.currentOffset = 0;
        const uint32_t pageSize = run_.flash.pageSize;
        for (uint32_t done = 0; done < bank.bankLength; done += pageSize) {
            if (!flash::programFlashBlock(run_.link, run_.flash, bank, run_.settings, address))
                return Pass::ProgramFailed;
            if (run_.flash.writeAlgorithm != flash::WRT_JEDEC) bank.currentOffset += pageSize;
            address += pageSize;
            if (bank.currentOffset >= image::SLOT_SIZE) {
                bank.currentOffset = 0;
                ++bank.currentSlot;
            }
            const uint32_t percent =
                ((address - s.startAddress) * 100) / (bank.bankLength * static_cast<uint32_t>(s.fileCount));
            platform::print(run_.io, "\b\b\b%02d%%", static_cast<uint16_t>(percent));
            dataSum_ = static_cast<uint16_t>(dataSum_ + run_.flash.blockSum);
        }
        return Pass::Done;
    }

    Pass nextBank(uint32_t address) {
        const base::RunSettings& s = run_.settings;
        platform::print(run_.io, "\b\b\b\bBank%d Ok!", static_cast<int>((s.startAddress >> 16) - 1));
        Pass step = Pass::Done;
        if (erasesSectors_ && !erased(address)) {
            step = eraseBankOnce(address);
        } else if (!erasesSectors_ && !erasesChip_ && !s.multiBankFile) {
            // A chip that needs no erase here: eraseFlash only shows its line.
            if (!flash::eraseFlash(run_.link, run_.flash, s)) step = Pass::EraseFailed;
        } else {
            platform::print(run_.io, "\n");
        }
        if (step == Pass::Done) platform::print(run_.io, "\rUpdating.....00%% \b");
        return step;
    }

private:
    // A bank beyond the range that this pass has erased by sectors gets its
    // own sectors erased before it is programmed. A chip erase is never
    // repeated within a pass: it would take the banks already written.
    Pass eraseBankOnce(uint32_t address) {
        if (!erasesSectors_ || erased(address)) return Pass::Done;
        base::RunSettings oneBank = run_.settings;
        oneBank.startAddress = address;
        oneBank.fileCount = 1;
        if (!flash::eraseFlash(run_.link, run_.flash, oneBank)) return Pass::EraseFailed;
        markErased(address);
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
    // saved bytes back: the blocks that hold it are programmed from a bank
    // that is erased everywhere else.
    Pass restoreUnwrittenOpcArea() {
        if (opc_ == nullptr || opcLaid_ || opc_->bytes.empty()) return Pass::Done;
        const uint32_t bankAddress = opc_->start & ~(BANK - 1);
        if (!erasesChip_ && !erased(bankAddress)) return Pass::Done;

        image::BankBuffers& bank = run_.bank;
        bank.allocBankBuffer(0);
        bank.allocBankBuffer(1);
        overlayOpcArea(bank, bankAddress, *opc_);
        const uint32_t pageSize = run_.flash.pageSize;
        const uint32_t first = opc_->start & 0xFFFF;
        const uint32_t end = first + static_cast<uint32_t>(opc_->bytes.size());
        Pass result = Pass::Done;
        for (uint32_t offset = first - first % pageSize; offset < end; offset += pageSize) {
            bank.currentSlot = static_cast<uint8_t>(offset >> 15);
            bank.currentOffset = offset & (image::SLOT_SIZE - 1);
            if (!flash::programFlashBlock(run_.link, run_.flash, bank, run_.settings, bankAddress + offset)) {
                result = Pass::ProgramFailed;
                break;
            }
        }
        bank.freeBankBuffers();
        return result;
    }

    Run& run_;
    const OpcArea* opc_;
    uint32_t firstStart_;
    bool erasesChip_ = false;
    bool erasesSectors_ = false;
    std::vector<bool> erasedBanks_;  // banks erased by sectors in this pass
    uint16_t dataSum_ = 0;
    bool opcLaid_ = false;
};

// The erase and the programming, restarted from the erase after the JEDEC
// reset when either fails, at most ten times. Returns the DataSum.
uint16_t writeImages(Run& run, const OpcArea* opc) {
    base::RunSettings& s = run.settings;
    const uint32_t firstStart = s.startAddress;
    for (int restarts = 0;; ++restarts) {
        s.startAddress = firstStart;
        run.input.close();
        run.bank.freeBankBuffers();
        // The first image must still be there before the flash is erased.
        if (!run.input.open(s.fileNames[0], s.hexImages != 0)) fatalError(base::ERR_OPEN_INPUT);
        run.input.close();

        WritePass pass(run, opc, firstStart);
        const Pass result = pass.run();
        if (result == Pass::Done) return pass.dataSum();
        if (restarts == MAX_RESTARTS)
            fatalError(result == Pass::EraseFailed ? base::ERR_ERASE_FLASH : base::ERR_WRITE_FLASH);
        flash::sendFlashCommand(run.link, run.flash, flash::FLASH_RESET);
    }
}

// The OPC area must lie in one bank of the flash, so that one image bank
// takes it whole.
void checkOpcArea(Run& run) {
    const base::RunSettings& s = run.settings;
    if (opcAreaFits(s.opcStart, s.opcLength, run.flash.type.flashSize)) return;
    platform::print(run.io, "\nOPC area %X-%X does not lie in one bank of the flash\n", s.opcStart,
                    s.opcStart + s.opcLength - 1);
    fatalError(base::ERR_ADDRESS);
}

}  // namespace

void writeCommand(Run& run) {
    base::RunSettings& s = run.settings;
    run.obtainTransfer(flash::TRANSFER_SIZE);
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    identifyOrFail(run);
    // Nothing named to write: refused before the clip, which would blame the address.
    if (s.fileCount == 0) fatalError(base::ERR_OPEN_INPUT);
    clipBanksToFlash(run);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    if (s.checkAndUnlock && s.stopAfterCheck) return;

    // Everything that can refuse the run does so before the chip is touched.
    if (s.skipOpc) checkOpcArea(run);
    checkImages(run);

    discovery::QuietStretch quiet(run.io, run.usb);
    OpcArea opc;
    if (s.skipOpc) opc = prepareOpcArea(run);
    if (s.showTiming) {
        s.startTime = static_cast<int32_t>(run.io.calendarTime());
        platform::print(run.io, "START Date and Time:\t\t\t%s", platform::localTimeText(run.io, s.startTime).c_str());
    }
    const uint16_t dataSum = writeImages(run, s.skipOpc ? &opc : nullptr);
    quiet.end();
    platform::print(run.io, "\b\b\b\bFinished! DataSum %04X, OPCSum %4X\n", dataSum, opc.sum());
}

}  // namespace veldrune::commands
