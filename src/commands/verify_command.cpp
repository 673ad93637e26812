#include "commands/verify_command.h"

#include "commands/debug_entry.h"
#include "commands/flash_range.h"
#include "commands/image_walk.h"
#include "flash/block_read.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

// Compares each image bank with the flash, block by block as R reads them.
class BankComparison {
public:
    explicit BankComparison(Run& run) : run_(run) {}

    Pass fileStart(uint32_t) { return Pass::Done; }
    Pass nextBank(uint32_t) { return Pass::Done; }

    Pass bank(uint32_t address) {
        const base::RunSettings& s = run_.settings;
        const image::BankBuffers& bank = run_.bank;
        const uint32_t blockSize = flash::readBlockSize(run_.flash);
        uint32_t differing = 0;
        uint32_t firstAt = 0;
        for (uint32_t offset = 0; offset < bank.bankLength; offset += blockSize) {
            readBlock(address + offset);
            const uint8_t* block = run_.transfer.get();
            for (uint32_t i = 0; i < blockSize && offset + i < bank.bankLength; ++i) {
                const uint32_t at = address + offset + i;
                if (s.skipOpc && at - s.opcStart < s.opcLength) continue;
                const uint32_t inBank = offset + i;
                const uint8_t expected = bank.slot(static_cast<int>(inBank / image::SLOT_SIZE))[inBank % image::SLOT_SIZE];
                if (block[i] == expected) continue;
                if (differing++ == 0) firstAt = at;
            }
        }
        const int number = static_cast<int>(address >> 16);
        if (differing == 0) {
            platform::print(run_.io, "Bank%d OK\n", number);
        } else {
            platform::print(run_.io, "Bank%d differs: %u bytes, the first at %05X\n", number, differing, firstAt);
            ++differingBanks_;
        }
        return Pass::Done;
    }

    int differingBanks() const { return differingBanks_; }

private:
    void readBlock(uint32_t address) {
        if (!flash::readFlashBlockRetried(run_.link, run_.flash, address, run_.transfer.get()).done)
            base::fatalError(base::ERR_READ_FLASH);
    }

    Run& run_;
    int differingBanks_ = 0;
};

}  // namespace

void verifyCommand(Run& run) {
    base::RunSettings& s = run.settings;
    run.obtainTransfer(flash::TRANSFER_SIZE);
    enterDebugModeOrFail(run.link, link::FLASH_KEY);
    identifyOrFail(run);
    if (s.fileCount == 0) base::fatalError(base::ERR_OPEN_INPUT);
    clipBanksToFlash(run);
    platform::print(run.io, "\nFlash Type : %s\n", run.flash.type.chipName.c_str());
    if (s.skipOpc) checkOpcArea(run);

    BankComparison comparison(run);
    const uint32_t start = s.startAddress;
    walkImageBanks(run, comparison);
    s.startAddress = start;
    if (comparison.differingBanks() != 0) base::fatalError(base::ERR_VERIFY);
    platform::print(run.io, "Verified: the flash holds the image\n");
}

}  // namespace veldrune::commands
