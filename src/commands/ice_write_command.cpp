#include "commands/ice_write_command.h"

#include "commands/debug_entry.h"
#include "commands/flash_range.h"
#include "commands/image_banks.h"
#include "commands/recovery.h"
#include "flash/block_read.h"
#include "flash/ice_chip.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::ERR_ADDRESS;
using base::ERR_ERASE_FLASH;
using base::ERR_FORMAT;
using base::ERR_OPEN_INPUT;
using base::ERR_READ_INPUT;
using base::ERR_VERIFY;
using base::fatalError;
using flash::ICE_FLASH_SIZE;
using flash::progressPercent;

constexpr uint32_t BANK = 0x10000;

// The part decodes only 17 address lines: anything written at or beyond its
// end lands on banks 0 and 1.
void requireInsideChip(uint32_t end) {
    if (end > ICE_FLASH_SIZE) fatalError(ERR_ADDRESS);
}

bool openImage(Run& run, int index) {
    return run.input.open(run.settings.fileNames[static_cast<size_t>(index)], run.settings.hexImages != 0);
}

// Loads the next bank of the open image; true when another bank follows.
bool loadBank(Run& run, bool first) {
    const int result = image::loadImageBank(run.input, run.bank, run.imageReader, readerSettings(run), first);
    if (result == -2) fatalError(ERR_READ_INPUT);
    if (result == -1) fatalError(ERR_FORMAT);
    return result == 2;
}

// Reads every image as the write will, before the chip is touched (see
// checkImageBanks). Afterwards fileCount holds the names up to the last
// image: a single image is erased by blocks and leaves the other bank alone.
void checkImages(Run& run) {
    base::RunSettings& s = run.settings;
    if (s.fileCount == 0) fatalError(ERR_OPEN_INPUT);
    ImageBankLimits limits;
    limits.firstAddress = s.startAddress;
    limits.endAddress = ICE_FLASH_SIZE;
    limits.names = s.fileCount;
    checkImageBanks(run, limits);
}

// The erase of the banks from startAddress (the whole chip when the run has
// several files), read back blank; the chip reports nothing of its own.
void eraseAndCheck(Run& run) {
    const base::RunSettings& s = run.settings;
    const bool wholeChip = s.fileCount >= 2;
    const uint32_t from = wholeChip ? 0 : s.startAddress;
    const uint32_t to = wholeChip ? ICE_FLASH_SIZE : s.startAddress + BANK;
    run.flashChange.erasing(from, to);
    const std::optional<flash::FlashRange> blocks =
        wholeChip ? std::nullopt : std::optional{flash::FlashRange{s.startAddress, s.fileCount * BANK}};
    flash::eraseIceFlash(run.link, blocks);
    uint32_t at = 0;
    if (flash::readBackBlank(run.link, run.flash, from, to - from, at) != flash::ReadBack::Same) {
        platform::print(run.io, "\nthe flash at %05X is not erased\n", static_cast<unsigned>(at));
        fatalError(ERR_ERASE_FLASH);
    }
}

// The whole bank read back once it is written: a later block's program
// cycles must not have changed an earlier block.
void verifyBank(Run& run, uint32_t bankAddress) {
    uint32_t at = 0;
    if (compareWithBank(run, bankAddress, 0, run.bank.bankLength, at) == flash::ReadBack::Same) return;
    reportDifference(run, at);
    fatalError(ERR_VERIFY);
}

// Programs and verifies the loaded bank block by block from address, which
// is left at the end of the bank.
void writeBank(Run& run, uint32_t& address, uint16_t& dataSum) {
    const base::RunSettings& s = run.settings;
    image::BankBuffers& bank = run.bank;
    const uint32_t page = run.flash.pageSize;
    const uint32_t bankAddress = address;
    run.flashChange.writing(bankAddress);
    flash::BankPosition at;
    for (uint32_t written = 0; written < bank.bankLength; written += page) {
        requireInsideChip(address + page);
        const uint16_t blockSum = flash::programIceBlock(run.link, run.flash, bank, at, address);
        if (!flash::verifyFlashBlock(run.link, bank, at, address, static_cast<uint16_t>(page))) fatalError(ERR_VERIFY);
        address += page;
        at.offset += page;
        if (at.offset >= image::SLOT_SIZE) {
            at.offset = 0;
            ++at.slot;
        }
        platform::print(run.io, "\b\b\b%02d%%",
                        progressPercent(address - s.startAddress, bank.bankLength * s.fileCount));
        dataSum = static_cast<uint16_t>(dataSum + blockSum);
    }
    verifyBank(run, bankAddress);
}

}  // namespace

void iceWriteCommand(Run& run) {
    base::RunSettings& s = run.settings;
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    flash::takeIceChip(run.flash);
    if (s.startAddress >= ICE_FLASH_SIZE) fatalError(ERR_ADDRESS);
    checkImages(run);

    flash::iceReadSequence(run.link, false);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    run.flashChange.again = repeatCommand(run.arguments, false);
    beginFlashChange(run, false);
    eraseAndCheck(run);
    noteFlashStep(run, "erased");
    // A run of several files erases the whole chip at its start; the later
    // banks of a file are then blank already and are not erased again, which
    // would take the banks written before them as well.
    const bool chipErased = s.fileCount >= 2;

    uint16_t dataSum = 0;
    platform::print(run.io, "\rUpdating.....00%%");
    for (int f = 0; f < s.fileCount; ++f) {
        uint32_t address = s.startAddress + static_cast<uint32_t>(f) * BANK;
        if (!openImage(run, f)) {
            if (f == 0) fatalError(ERR_OPEN_INPUT);
            continue;
        }
        for (bool first = true;; first = false) {
            const bool more = loadBank(run, first);
            const uint32_t bankAddress = address;
            writeBank(run, address, dataSum);
            noteFlashStep(run, "bank " + std::to_string(bankAddress >> 16) + " written");
            run.bank.freeBankBuffers();
            if (!more) break;
            s.startAddress += BANK;
            platform::print(run.io, "\b\b\b\bBank%d Ok!", static_cast<int>(s.startAddress / BANK - 1));
            if (!chipErased) {
                requireInsideChip(s.startAddress + BANK);
                eraseAndCheck(run);
            }
            platform::print(run.io, "\rUpdating.....00%% \b");
        }
        run.input.close();
    }

    run.flashChange.finished();
    flash::iceReadSequence(run.link, true);
    platform::print(run.io, "\b\b\b\bFinished!(%04X)\n", dataSum);
    finishFlashChange(run);
}

}  // namespace veldrune::commands
