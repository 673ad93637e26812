/*
 * Erases a flash chip over the link, and prints 100% only after the erased range has been read
 * back blank. For JEDEC chips eraseFlash picks the sector path or the chip path; both send the
 * setup command, then the erase command, and poll until the chip settles. The sector path shares
 * eraseSector and blankCheck with eraseUnit, which prints nothing. eraseByPages instead writes
 * pages of 0xFF through programFlashBlock. No state is kept between calls, so each call starts
 * with fresh retry counts.
 */
#include "flash/erase.h"

#include <algorithm>
#include <vector>

#include "flash/block_read.h"
#include "flash/flash_commands.h"
#include "flash/program.h"
#include "image/image.h"
#include "platform/console.h"

namespace veldrune::flash {

namespace {

// Counts the issues after the first one, so an erase is sent at most 1 + 10 = 11 times.
constexpr int ERASE_REISSUES = 10;
constexpr unsigned WAIT_BUDGET = 200;
constexpr uint16_t WAIT_STEP_MS = 100;
// The spinner polls without delay; past this many reads (far beyond any real
// chip erase) it leaves the chip to the 100 ms waits and their budget.
constexpr uint32_t SPINNER_READ_LIMIT = 0x400000;
constexpr uint32_t SPINNER_ESC_EVERY = 0x400;

// The carriage return restarts the progress line and the trailing spaces wipe leftovers of longer
// text such as "Chip Erase...". Print it through %s, because its own percent sign would be taken
// as a format.
const char* const ERASE_DONE = "\rErasing.....100%                                     ";

uint8_t sectorCommand(const FlashState& flash) {
    return flash.quirks.has(QUIRK_BLOCK_ERASE_COMMAND) ? FLASH_BLOCK_ERASE : FLASH_SECTOR_ERASE;
}

bool spinnerChip(const FlashState& flash) {
    return flash.alternateAddressSet && flash.quirks.has(QUIRK_ERASE_SPINNER);
}

// One sector: the window set for its bank, then up to 11 issues of the
// sector erase until the sector's byte at address reads with bit 7 set.
bool eraseSector(link::Link& link, const FlashState& flash, uint32_t address, uint8_t command) {
    link.out(link::REG_DEVICE, link.deviceSelect);
    // Address bits 17 to 19 select the window: 0x30000 >> 17 gives 1. The unlock cycles use 16-bit
    // addresses, so they land in the window chosen here.
    link.out(link::REG_FEATURES, static_cast<uint8_t>((address >> 17) & 7));
    for (int attempt = 0;; ++attempt) {
        sendFlashCommand(link, flash, FLASH_ERASE_SETUP);
        sendFlashCommandAt(link, flash, address, command);
        // A settled bit 6 only shows that the chip has stopped working; bit 7 must also read 1, as
        // it does in 0xFF. A leftover 0x80 would still pass, which is why the callers run
        // blankCheck afterwards.
        if (waitFlashReady(link, flash, address) && (link.readFlashByte(address) & 0x80) != 0) return true;
        if (attempt >= ERASE_REISSUES) return false;
    }
}

// Reads the range back; the sector of every byte that is not 0xFF is erased
// once more. A byte that stays programmed after that fails the range.
bool blankCheck(link::Link& link, const FlashState& flash, uint32_t start, uint32_t end, uint8_t command) {
    // end lies outside the range, so the first programmed byte found cannot match it and gets its
    // erase.
    uint32_t erasedAgainAt = end;
    for (uint32_t address = start; address < end;) {
        uint32_t at = end;
        const ReadBack found = readBackBlank(link, flash, address, end - address, at);
        if (found == ReadBack::Same) return true;
        if (at == erasedAgainAt || !eraseSector(link, flash, at, command)) return false;
        erasedAgainAt = at;
        // Everything below this byte has already read blank. With boot sectors of 0x4000, 0x2000,
        // 0x2000 and 0x8000, an erase at 0 leaves the other three programmed, and this loop then
        // erases at 0x4000, 0x6000 and 0x8000.
        address = at;
    }
    return true;
}

bool eraseSectors(link::Link& link, const FlashState& flash, FlashRange banks) {
    // The callers refuse an empty range; a sector size of 0 would never move on.
    if (banks.length == 0 || flash.type.sectorSize == 0) return false;
    const uint32_t start = banks.start;
    const uint32_t total = banks.length;
    const uint32_t end = start + total;
    const uint8_t command = sectorCommand(flash);
    uint32_t address = start;
    do {
        // Gives the share finished before this sector: with 16 sectors of 0x1000, the second
        // prints 4096 * 100 / 65536 = 06%.
        platform::print(link.io, "\b\b\b%02d%%", static_cast<uint16_t>(((address - start) * 100) / total));
        if (!eraseSector(link, flash, address, command)) return false;
        // Should this sum wrap past 32 bits, the address > start test ends the loop.
        address += flash.type.sectorSize;
    } while (address < end && address > start);
    if (!blankCheck(link, flash, start, end, command)) return false;
    platform::print(link.io, "%s", ERASE_DONE);
    return true;
}

bool eraseChip(link::Link& link, const FlashState& flash) {
    platform::print(link.io, "\b\b\bChip Erase...");
    int attempts = 0;
    // Not reset by a new issue: once 200 waits (20 seconds) are spent, each further failed poll
    // uses up one issue.
    unsigned waits = 0;
    uint32_t spins = 0;
    for (;;) {
        sendFlashCommand(link, flash, FLASH_ERASE_SETUP);
        sendFlashCommand(link, flash, FLASH_CHIP_ERASE);
        if (spinnerChip(flash)) {
            for (uint32_t reads = 0; reads < SPINNER_READ_LIMIT; ++reads) {
                if (reads % SPINNER_ESC_EVERY == 0) link::breakOnEsc(link);
                if ((link.readFlashByte(0) & 0x80) != 0) break;
                ++spins;
                // The low 11 bits repeat every 2048 reads. spins lives outside the issue loop, so
                // a new issue continues the figure where it stopped.
                switch (spins & 0x7FF) {
                case 0: platform::print(link.io, "\b\b\b(%c)", '/'); break;
                case 0x300: platform::print(link.io, "\b\b\b(%c)", '-'); break;
                case 0x600: platform::print(link.io, "\b\b\b(%c)", '\\'); break;
                default: break;
                }
            }
        }
        bool reissue = false;
        while (!reissue) {
            if (!waitFlashReady(link, flash, 0)) {
                ++waits;
                if (waits <= WAIT_BUDGET) {
                    link::breakOnEsc(link);
                    link.io.delayMs(WAIT_STEP_MS);
                    // Polls again without resending the command, as the chip may still be erasing.
                    continue;
                }
                if (attempts >= ERASE_REISSUES) return false;
                ++attempts;
                reissue = true;
                continue;
            }
            // The chip says it is done: every byte of it must read erased.
            uint32_t at = 0;
            // Byte 0 is tested first, which spares a full read-back when the erase plainly failed.
            if ((link.readFlashByte(0) & 0x80) != 0 &&
                readBackBlank(link, flash, 0, flash.type.flashSize, at) == ReadBack::Same) {
                platform::print(link.io, "%s", ERASE_DONE);
                return true;
            }
            if (attempts >= ERASE_REISSUES) {
                platform::print(link.io, "\b\b\bFailed!\n");
                return false;
            }
            ++attempts;
            reissue = true;
        }
    }
}

}  // namespace

bool alwaysChipErase(const FlashState& flash) { return flash.quirks.has(QUIRK_WHOLE_CHIP_ERASE); }

std::optional<FlashRange> namedBanks(bool bankGiven, uint32_t start, uint8_t count) {
    if (!bankGiven) return std::nullopt;
    // A count of 0 gives an empty range rather than no range, so sector mode refuses it instead of
    // falling through to a chip erase.
    return FlashRange{start, static_cast<uint32_t>(count) * image::BANK_SIZE};
}

bool eraseFlash(link::Link& link, const FlashState& flash, std::optional<FlashRange> banks) {
    // The later progress prints back up three characters, so "00%" must already be on the line.
    platform::print(link.io, "\nErasing.....00%%");
    if (flash.writeAlgorithm != WRT_JEDEC) return true;
    if (banks && !alwaysChipErase(flash)) return eraseSectors(link, flash, *banks);
    return eraseChip(link, flash);
}

bool eraseUnit(link::Link& link, const FlashState& flash, FlashRange unit) {
    if (flash.writeAlgorithm != WRT_JEDEC || unit.length == 0) return false;
    const uint8_t command = sectorCommand(flash);
    return eraseSector(link, flash, unit.start, command) &&
           blankCheck(link, flash, unit.start, unit.start + unit.length, command);
}

PagesErased eraseByPages(link::Link& link, const FlashState& flash, const FlashOptions& options,
                         std::optional<FlashRange> banks) {
    platform::print(link.io, "\nErasing.....00%%");
    const FlashRange range = banks.value_or(FlashRange{0, flash.type.flashSize});
    const uint32_t page = flash.pageSize;
    PagesErased result;
    // A page size of 0 would never advance the loop below.
    if (range.length == 0 || page == 0) return result;
    // A bank of erased bytes is the source of every page.
    const std::vector<uint8_t> erased(page, 0xFF);
    bool done = true;
    for (uint32_t offset = 0; done && offset < range.length; offset += page) {
        const ProgramResult block = programFlashBlock(link, flash, options, erased, range.start + offset);
        result.retries += block.retries;
        done = block.done;
        result.noAutoPage = block.noAutoPage;
        // Capped at 99 because the last page would reach 100, a fourth character that the three
        // backspaces do not cover.
        platform::print(link.io, "\b\b\b%02d%%",
                        static_cast<uint16_t>(std::min<uint64_t>(uint64_t{offset + page} * 100 / range.length, 99)));
    }
    uint32_t at = 0;
    if (!done || readBackBlank(link, flash, range.start, range.length, at) != ReadBack::Same) return result;
    platform::print(link.io, "%s", ERASE_DONE);
    result.erased = true;
    return result;
}

}  // namespace veldrune::flash
