#include "commands/ice_write_command.h"

#include "commands/flash_change.h"

#include "commands/debug_entry.h"
#include "commands/ice_chip.h"
#include "flash/block_read.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::ERR_ADDRESS;
using base::ERR_ERASE_FLASH;
using base::ERR_FORMAT;
using base::ERR_OPEN_INPUT;
using base::ERR_READ_INPUT;
using base::ERR_VERIFY;
using base::ERR_WRITE_FLASH;
using base::fatalError;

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
    const base::RunSettings& s = run.settings;
    image::ReaderSettings reader;
    reader.hexImages = s.hexImages != 0;
    reader.perBankFiles = s.perBankFiles != 0;
    reader.flashSize = run.flash.type.flashSize;
    const int result = image::loadImageBank(run.input, run.bank, run.binaryImage, reader, first);
    if (result == -2) fatalError(ERR_READ_INPUT);
    if (result == -1) fatalError(ERR_FORMAT);
    return result == 2;
}

// Reads every image as the write will, bank by bank, before the chip is
// touched: a missing first file, a malformed image or a bank that would land
// beyond the chip ends the run while the flash still holds what it held.
// Afterwards the reader starts the write from the same state, so it gives the
// same banks again.
void checkImages(Run& run) {
    base::RunSettings& s = run.settings;
    if (s.fileCount == 0) fatalError(ERR_OPEN_INPUT);
    const image::BinaryImageState readerState = run.binaryImage;
    uint32_t start = s.startAddress;
    for (int f = 0; f < s.fileCount; ++f) {
        if (!openImage(run, f)) {
            if (f == 0) fatalError(ERR_OPEN_INPUT);
            continue;
        }
        const uint32_t base = start + static_cast<uint32_t>(f) * BANK;
        uint32_t banks = 0;
        for (bool more = true, first = true; more; first = false) {
            more = loadBank(run, first);
            run.bank.freeBankBuffers();
            ++banks;
            requireInsideChip(base + banks * BANK);
        }
        run.input.close();
        start += (banks - 1) * BANK;
    }
    run.binaryImage = readerState;
    // Names past the chip are known to be missing now; without them the
    // erase and the progress take only the banks that the chip has.
    const uint32_t fit = (ICE_FLASH_SIZE - s.startAddress) / BANK;
    if (s.fileCount > fit) s.fileCount = static_cast<uint8_t>(fit);
}

// Programs and verifies the loaded bank block by block from address, which
// is left at the end of the bank.
void writeBank(Run& run, uint32_t& address, uint16_t& dataSum) {
    const base::RunSettings& s = run.settings;
    image::BankBuffers& bank = run.bank;
    const uint32_t page = run.flash.pageSize;
    bank.currentSlot = 0;
    bank.currentOffset = 0;
    for (uint32_t written = 0; written < bank.bankLength; written += page) {
        requireInsideChip(address + page);
        if (!programIceBlock(run, address)) fatalError(ERR_WRITE_FLASH);
        if (!flash::verifyFlashBlock(run.link, bank, address, static_cast<uint16_t>(page))) fatalError(ERR_VERIFY);
        address += page;
        bank.currentOffset += page;
        if (bank.currentOffset >= image::SLOT_SIZE) {
            bank.currentOffset = 0;
            ++bank.currentSlot;
        }
        platform::print(run.io, "\b\b\b%02d%%",
                        progressPercent(address - s.startAddress, bank.bankLength * s.fileCount));
        dataSum = static_cast<uint16_t>(dataSum + run.flash.blockSum);
    }
}

}  // namespace

void iceWriteCommand(Run& run) {
    base::RunSettings& s = run.settings;
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    takeIceChip(run.flash);
    if (s.startAddress >= ICE_FLASH_SIZE) fatalError(ERR_ADDRESS);
    checkImages(run);

    iceReadSequence(run, false);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    beginFlashChange(run, false);
    if (!eraseIceFlash(run)) fatalError(ERR_ERASE_FLASH);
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
                if (!eraseIceFlash(run)) fatalError(ERR_ERASE_FLASH);
            }
            platform::print(run.io, "\rUpdating.....00%% \b");
        }
        run.input.close();
    }

    iceReadSequence(run, true);
    platform::print(run.io, "\b\b\b\bFinished!(%04X)\n", dataSum);
    finishFlashChange(run);
}

}  // namespace veldrune::commands
