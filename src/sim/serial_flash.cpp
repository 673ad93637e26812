/*
 * Runs sector erase and page program on an in-memory cell array, with the time passed in by the
 * caller. Both refuse while an earlier operation lasts, then set the busy end, note the change and
 * alter the cells at once, so the cells show the result before the busy time is over.
 */
#include "sim/serial_flash.h"

#include <algorithm>

namespace veldrune::sim {

SerialFlash::SerialFlash(const ChipModel& model) : model_(model) {
    // The modulo in cellIndex and the clamp in eraseSector both need a size of at least 1.
    if (model_.size == 0) model_.size = 1;
    cells_.assign(model_.size, 0xFF);
}

uint8_t SerialFlash::read(uint32_t address, uint64_t /*nowNs*/) {
    return cells_[cellIndex(address)];
}

void SerialFlash::write(uint32_t /*address*/, uint8_t /*value*/, uint64_t /*nowNs*/) {}

bool SerialFlash::eraseSector(uint32_t address, uint64_t nowNs) {
    if (busy(nowNs)) return false;
    const uint32_t sector = std::clamp<uint32_t>(model_.sectorSize, 1, model_.size);
    const uint32_t index = cellIndex(address);
    const uint32_t start = index - index % sector;
    const uint32_t length = std::min(sector, model_.size - start);
    busyUntilNs_ = operationEnd(nowNs, uint64_t{model_.sectorEraseUs} * 1000);
    noteChange(ChangeKind::Erase, start, length, nowNs, busyUntilNs_);
    // A failed erase still takes its busy time and returns true; only the cells show it.
    if (!eraseFails()) std::fill_n(cells_.begin() + start, length, uint8_t{0xFF});
    return true;
}

bool SerialFlash::program(uint32_t address, std::span<const uint8_t> data, uint64_t nowNs) {
    if (busy(nowNs)) return false;
    const uint32_t index = cellIndex(address);
    const uint32_t pageStart = index - index % kPageSize;
    uint32_t offset = index - pageStart;
    if (data.size() > kPageSize) {
        // The page latch wraps: earlier bytes are overwritten by later ones.
        const std::size_t skipped = data.size() - kPageSize;
        // 258 bytes from offset 0 skip 2: the remaining 256 start at offset 2 and end at offset 1.
        offset = static_cast<uint32_t>((offset + skipped) % kPageSize);
        data = data.last(kPageSize);
    }
    busyUntilNs_ = operationEnd(nowNs, uint64_t{model_.programUs} * 1000);
    noteChange(ChangeKind::Program, pageStart, kPageSize, nowNs, busyUntilNs_);
    for (const uint8_t value : data) {
        const uint32_t cell = pageStart + offset;
        // The last page may reach past a size that is no multiple of 256.
        if (cell < model_.size && !programFails(cell)) cells_[cell] &= value;
        offset = (offset + 1) % kPageSize;
    }
    return true;
}

}  // namespace veldrune::sim
