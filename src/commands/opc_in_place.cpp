/*
 * Puts the OPC area into the flash without an erase, or ends the run with a line that says it is
 * not there. The area is compared with the flash first, and a match needs no write. Otherwise the
 * whole pages around it are read, checked against what the chip can do without erasing, overlaid
 * with the area, programmed page by page and compared again. A false result comes before the first
 * page is programmed, so the caller can still choose how to end the run.
 */
#include "commands/opc_in_place.h"

#include <algorithm>
#include <span>
#include <vector>

#include "commands/chip_steps.h"
#include "commands/recovery/recovery.h"
#include "flash/block_read.h"
#include "flash/program.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

// Whether the pages can take the area without an erase: a page write rewrites
// a whole page; a byte program only clears bits.
bool writableInPlace(const flash::FlashState& flash, const std::vector<uint8_t>& now, uint32_t offset,
                     const OpcArea& area) {
    if (flash.writeAlgorithm == flash::WRT_ATMEL) return true;
    if (flash.writeAlgorithm != flash::WRT_JEDEC) return false;
    // With 0xF0 in the flash, 0x30 can be programmed, as it only clears bits. With 0x30 there,
    // 0xF0 cannot: the AND gives 0x30, so bits would have to go from 0 to 1.
    for (size_t i = 0; i < area.bytes.size(); ++i)
        if ((now[offset + i] & area.bytes[i]) != area.bytes[i]) return false;
    return true;
}

}  // namespace

bool writeOpcAreaInPlace(Run& run, const OpcArea& area) {
    // An empty area has no last byte, and the end - 1 printed below would lie before its start.
    if (area.bytes.empty()) return true;
    const uint32_t end = area.start + static_cast<uint32_t>(area.bytes.size());
    uint32_t at = 0;
    if (compareWithImage(run, area.start, std::span(area.bytes), at) == flash::ReadBack::Same) return true;

    // At least 1, because the page size is a divisor in the two roundings below.
    const uint32_t pageSize = std::max<uint32_t>(run.flash.pageSize, 1);
    const uint32_t first = area.start - area.start % pageSize;
    // Rounds the end up to a page: with 0x100-byte pages, 0x1F080 becomes 0x1F100. The outer
    // remainder keeps an end already on a page boundary where it is.
    const uint32_t last = std::min(end + (pageSize - end % pageSize) % pageSize, run.flash.type.flashSize);
    std::vector<uint8_t> pages(last - first);
    flash::readRange(run.link, run.flash, first, pages);
    const uint32_t offset = area.start - first;
    if (!writableInPlace(run.flash, pages, offset, area)) return false;
    // The other bytes of the pages keep the values just read, so programming them again does not
    // change them.
    std::copy(area.bytes.begin(), area.bytes.end(), pages.begin() + offset);
    for (uint32_t page = 0; page + pageSize <= pages.size(); page += pageSize) {
        const flash::ProgramResult block = flash::programFlashBlock(
            run.link, run.flash, flashOptions(run.settings), std::span(pages).subspan(page, pageSize), first + page);
        run.settings.retryCount += block.retries;
        if (!block.done) base::fatalError(base::ERR_WRITE_FLASH);
    }
    if (compareWithImage(run, area.start, std::span(area.bytes), at) != flash::ReadBack::Same) {
        reportDifference(run, at);
        base::fatalError(base::ERR_VERIFY);
    }
    platform::print(run.io, "\nOPC area %05X-%05X written\n", static_cast<unsigned>(area.start),
                    static_cast<unsigned>(end - 1));
    return true;
}

void endWithOpcAreaNotWritten(Run& run, const OpcArea& area) {
    // The images are in and read back: that job is done, the area is not.
    run.flashChange.finished();
    // The change is closed before the fatal error below, which does not return.
    finishFlashChange(run);
    platform::print(run.io,
                    "\nThe images are written and read back. The OPC area %05X-%05X is not in the flash: no bank"
                    " written holds it, and %s cannot write it without erasing bytes outside it. Write its bank as"
                    " well to put the area back from pwrcur.bin.\n",
                    static_cast<unsigned>(area.start), static_cast<unsigned>(area.start + area.bytes.size() - 1),
                    run.flash.type.chipName.c_str());
    base::fatalError(base::ERR_VERIFY);
}

}  // namespace veldrune::commands
