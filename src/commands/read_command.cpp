#include "commands/read_command.h"

#include <vector>

#include "commands/debug_entry.h"
#include "commands/chip_steps.h"
#include "commands/image_output.h"
#include "flash/block_read.h"
#include "flash/ice_chip.h"
#include "image/image_writer.h"
#include "image/image.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::ERR_ADDRESS;
using base::ERR_OPEN_OUTPUT;
using base::ERR_WRITE_OUTPUT;
using base::fatalError;

// Adds the OPC-area bytes of the block at address to the run's OPC sum.
void addOpcBytes(commands::Run& run, uint32_t address, const uint8_t* block, uint32_t blockSize) {
    const base::RunSettings& s = run.settings;
    uint32_t from;
    if (address > s.opcStart && address - s.opcStart < s.opcLength)
        from = 0;
    else if (address <= s.opcStart && s.opcStart - address < blockSize)
        from = s.opcStart - address;
    else
        return;
    for (uint32_t i = from; i < blockSize && run.opcCount < s.opcLength; ++i) {
        run.opcSum = static_cast<uint16_t>(run.opcSum + block[i]);
        ++run.opcCount;
    }
}

}  // namespace

void readCommand(commands::Run& run) {
    const base::RunSettings& s = run.settings;
    enterDebugModeOrFail(run.link, link::FLASH_KEY);

    // SR reads an ICE28LF010, which has no JEDEC identification to answer:
    // the chip is taken as given and only read.
    if (s.presetFlashSize != 0) flash::takeIceChip(run.flash);
    else identifyOrFail(run);

    const uint32_t flashSize = run.flash.type.flashSize;
    if (s.startAddress >= flashSize) fatalError(ERR_ADDRESS);
    // The files named, without those that would start past the flash.
    uint32_t files = s.fileCount;
    if (static_cast<uint32_t>(s.startAddress + s.fileCount * image::BANK_SIZE) > flashSize)
        files = static_cast<uint8_t>((flashSize - s.startAddress) >> 16);

    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    if (s.checkAndUnlock && s.stopAfterCheck) return;
    // No whole bank left after the clip: nothing to read, and no file is made.
    if (files == 0) fatalError(ERR_ADDRESS);

    const uint32_t blockSize = flash::readBlockSize(run.flash);
    uint32_t address = s.startAddress;
    // Where the bank being read starts; progress counts from it.
    uint32_t bankStart = s.startAddress;
    uint16_t dataSum = 0;
    std::vector<uint8_t> bank(image::BANK_SIZE);
    platform::print(run.io, "\nReading.....00%%");

    bool lastFile = false;
    for (uint32_t n = 0; n < files && !lastFile; ++n) {
        if (!run.output.open(s.fileNames[n], s.hexImages != 0)) fatalError(ERR_OPEN_OUTPUT, run.output.error());
        for (;;) {
            image::WriterSettings writer;
            writer.hexImages = s.hexImages != 0;
            writer.blockLength = image::blockLengthFor(run.flash.writeAlgorithm, false);
            writer.bankStart = bankStart;
            // Each block goes into the image file as soon as it is read.
            bool written = true;
            const uint32_t from = address;
            dataSum = static_cast<uint16_t>(
                dataSum + flash::readRange(run.link, run.flash, from, bank, [&](uint32_t done) {
                    const uint32_t at = from + done - blockSize;
                    const uint8_t* block = bank.data() + (done - blockSize);
                    written = image::writeImageBlock(run.output, block, writer, at);
                    if (!written) return false;
                    if (s.skipOpc) addOpcBytes(run, at, block, blockSize);
                    const uint32_t percent = ((at + blockSize - bankStart) * 100) / (files * image::BANK_SIZE);
                    platform::print(run.io, "\b\b\b%02d%%", static_cast<uint16_t>(percent));
                    return true;
                }));
            if (!written) fatalError(ERR_WRITE_OUTPUT);
            address += image::BANK_SIZE;
            if (!s.multiBankFile) break;
            if (address >= flashSize) {
                lastFile = true;
                break;
            }
            if (s.hexImages) writeRecord(run, image::BANK_END_RECORD);
            platform::print(run.io, "\rReading.....00%% \b");
            bankStart += image::BANK_SIZE;
        }
        if (s.hexImages) writeRecord(run, image::END_RECORD);
        // Data the stream still held must reach the file: a close that fails
        // means the image is incomplete.
        if (!run.output.close()) fatalError(ERR_WRITE_OUTPUT);
    }
    platform::print(run.io, "\b\b\b\bFinished! DataSum %04X, OPCSum %4X\n",
                    static_cast<uint16_t>(dataSum - run.opcSum), run.opcSum);
}

}  // namespace veldrune::commands
